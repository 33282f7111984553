/*
 * Reads the register's document for one file name and derives what a download compares against: an
 * identity string, digests, a size in bytes and a range of acceptable lengths. The lookups prefer
 * the name's own entry when that entry lists no files, and otherwise search the places where the
 * name occurs. Nothing is stored here; each lookup takes the document anew.
 */
#include "core/download/listed_file.h"

#include "core/register/patch_register.h"
#include "core/support/text.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace brantock {

// The string is compared whole with the one saved beside kept bytes, so changing its format makes
// bytes kept under the old format unusable. Digests are lowered so that a register that only
// changes their case keeps the same identity.
std::string contentIdentity(const PatchRegisterClient& pr, const std::string& name) {
    auto doc = pr.document();
    if (auto it = doc->patches.find(name); it != doc->patches.end() && it->second.files.empty()) {
        const PatchEntry& e = it->second;
        return strf("entry v%lld size %.6f sha256 %s md5 %s", static_cast<long long>(e.version), e.sizeMB,
                    toLower(e.sha256).c_str(), toLower(e.checksum).c_str());
    }
    // The first place decides, since both branches return. A place without a member must hold a
    // delta, which is dereferenced unchecked.
    for (const auto& place : doc->placesOf(name)) {
        const std::string& key = place.key;
        if (const auto& member = place.member)
            return strf("member of %s v%lld size %.6f sha256 %s md5 %s", key.c_str(),
                        static_cast<long long>(place.version), member->sizeMB, toLower(member->sha256).c_str(),
                        toLower(member->checksum).c_str());
        const DeltaRef& delta = *place.delta;
        return strf("delta of %s v%lld from %s size %lld sha256 %s", key.c_str(), static_cast<long long>(place.version),
                    delta.fromSha256.c_str(), static_cast<long long>(delta.size), delta.sha256.c_str());
    }
    return "";
}

// Deltas are skipped, as they describe other content than the file. A name found nowhere gives
// size 0 and empty digests, which callers read as nothing to check.
ListedFile listedFile(const PatchRegisterClient& pr, const std::string& name) {
    auto doc = pr.document();
    if (auto it = doc->patches.find(name); it != doc->patches.end() && it->second.files.empty())
        return ListedFile{it->second.sizeMB, toLower(it->second.checksum), toLower(it->second.sha256)};
    for (const auto& place : doc->placesOf(name))
        if (const auto& member = place.member)
            return ListedFile{member->sizeMB, toLower(member->checksum), toLower(member->sha256)};
    return {};
}

int64_t registerSize(const PatchRegisterClient& pr, const std::string& name) {
    auto doc = pr.document();
    double mb = 0;
    if (auto it = doc->patches.find(name); it != doc->patches.end() && it->second.files.empty())
        mb = it->second.sizeMB;
    else
        for (const auto& place : doc->placesOf(name))
            if (place.member)
                mb = place.member->sizeMB;
    // Rounds to the nearest byte, so 1.5 MB gives 1572864. Zero, negative and NaN sizes fail the
    // comparison and give -1.
    return mb > 0 ? static_cast<int64_t>(mb * 1048576.0 + 0.5) : -1;
}

// Takes the precision from the number's shortest decimal text. For 1.5 the text has one decimal,
// the slack is 0.05, and the range runs from 1.45 to 1.55 MB, that is 1520435 to 1625293 bytes.
std::optional<ByteRange> allowedSize(double sizeMB) {
    if (!std::isfinite(sizeMB) || sizeMB <= 0)
        return std::nullopt;
    char text[64];
    auto [end, ec] = std::to_chars(text, text + sizeof text, sizeMB);
    if (ec != std::errc())
        return std::nullopt;
    std::string_view shown(text, static_cast<size_t>(end - text));
    // The place of the last digit shown: decimals after the point, less the exponent.
    int exponent = 0;
    // Small sizes may be written with an exponent: 1e-05 has no decimals shown and exponent -5, so
    // it counts as five decimals. The plus sign goes first because from_chars does not accept one.
    if (size_t e = shown.find('e'); e != std::string_view::npos) {
        std::string_view power = shown.substr(e + 1);
        if (!power.empty() && power.front() == '+')
            power.remove_prefix(1);
        std::from_chars(power.data(), power.data() + power.size(), exponent);
        shown = shown.substr(0, e);
    }
    size_t dot = shown.find('.');
    int decimals = (dot == std::string_view::npos ? 0 : static_cast<int>(shown.size() - dot - 1)) - exponent;
    double slack = std::max(0.5 * std::pow(10.0, -decimals), 0.005);
    // Rounded outwards, so a length on the edge is never refused for the arithmetic.
    double low = std::floor((sizeMB - slack) * 1048576.0), high = std::ceil((sizeMB + slack) * 1048576.0);
    constexpr double largest = 9.0e18; // below INT64_MAX, so the conversion is defined
    ByteRange r;
    // For a tiny size the slack exceeds the size itself: 0.003 MB less 0.005 is negative, so the
    // minimum becomes 0.
    r.min = low <= 0 ? 0 : static_cast<int64_t>(std::min(low, largest));
    r.max = static_cast<int64_t>(std::min(high, largest));
    return r;
}

} // namespace brantock
