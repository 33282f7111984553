#include "core/support/paths.h"

#include "core/support/text.h"
#include "platform/platform.h"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace brantock {

std::string joinPath(std::string_view a, std::string_view b) {
    return platform::fromPath((platform::toPath(a) / platform::toPath(b)).lexically_normal());
}

std::string joinPath(std::string_view a, std::string_view b, std::string_view c) {
    return platform::fromPath((platform::toPath(a) / platform::toPath(b) / platform::toPath(c)).lexically_normal());
}

std::string parentPath(std::string_view path) {
    return platform::fromPath(platform::toPath(path).parent_path());
}

bool makeDirs(const std::string& path) {
    std::error_code ec;
    fs::path p = platform::toPath(path).lexically_normal();
    std::vector<fs::path> missing;
    for (fs::path q = p; !q.empty() && !fs::exists(q, ec); q = q.parent_path()) {
        missing.push_back(q);
        if (q == q.parent_path())
            break;
    }
    // Created from the top down, each with 0755 whatever the umask says.
    for (auto it = missing.rbegin(); it != missing.rend(); ++it)
        if (fs::create_directory(*it, ec))
            fs::permissions(*it, fs::perms(0755), ec);
    // Two tasks creating the same folder at once both succeed.
    return fs::is_directory(p, ec);
}

bool staysInFolder(const std::string& baseFolder, const std::string& path) {
    std::error_code ec;
    fs::path base = fs::canonical(platform::toPath(baseFolder), ec);
    if (ec)
        return false;
    fs::path folder = fs::weakly_canonical(platform::toPath(path).parent_path(), ec);
    if (ec)
        return false;
    auto [b, f] = std::mismatch(base.begin(), base.end(), folder.begin(), folder.end());
    return b == base.end();
}

bool makeOwnFolder(const std::string& base, const std::string& path) {
    std::error_code ec;
    fs::path p = platform::toPath(path);
    if (fs::is_symlink(fs::symlink_status(p, ec)))
        fs::remove(p, ec);
    if (!staysInFolder(base, path))
        return false;
    return makeDirs(path) && !fs::is_symlink(fs::symlink_status(p, ec));
}

Result<bool> clearOwnFilePlace(const std::string& path) {
    std::error_code ec;
    fs::path p = platform::toPath(path);
    fs::file_type type = fs::symlink_status(p, ec).type();
    if (ec || type == fs::file_type::regular || type == fs::file_type::not_found || type == fs::file_type::none)
        return false;
    fs::remove_all(p, ec);
    if (ec)
        return Error{ec.message()};
    return true;
}

Result<platform::File> openOwnFile(const std::string& path, platform::File::Mode mode, unsigned permissions,
                                   const std::string& base) {
    if (!staysInFolder(base, path))
        return Error{"open " + path + ": its folder leads out of the game folder"};
    std::error_code ec;
    fs::path p = platform::toPath(path);
    if (fs::is_symlink(fs::symlink_status(p, ec)))
        fs::remove(p, ec);
    std::string error;
    if (auto f = platform::File::open(path, mode, permissions, &error))
        return std::move(*f);
    return Error{error};
}

bool fileExists(const std::string& path) {
    std::error_code ec;
    auto st = fs::status(platform::toPath(path), ec);
    return !ec && fs::exists(st) && !fs::is_directory(st);
}

namespace {

// On Windows these names open a device, whatever folder or extension they come with.
// Windows also takes "nul .mpq" (blanks before the dot), "CONIN$" and "CONOUT$", and
// "COM" and "LPT" with a superscript digit, for the device.
bool isDeviceName(std::string_view segment) {
    std::string base = toLower(segment.substr(0, segment.find('.')));
    while (!base.empty() && base.back() == ' ')
        base.pop_back();
    static const char* const devices[] = {"con", "prn", "aux", "nul", "conin$", "conout$"};
    for (const char* d : devices)
        if (base == d)
            return true;
    if (base.rfind("com", 0) != 0 && base.rfind("lpt", 0) != 0)
        return false;
    std::string_view digit = std::string_view(base).substr(3);
    if (digit.size() == 1 && digit[0] >= '1' && digit[0] <= '9')
        return true;
    // Superscript one, two and three in UTF-8.
    return digit == "\xC2\xB9" || digit == "\xC2\xB2" || digit == "\xC2\xB3";
}

// Characters, not bytes: a UTF-8 continuation byte is part of the character before it.
size_t characterCount(std::string_view s) {
    return static_cast<size_t>(
        std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// The shape of a short 8.3 name, "^[^~.]{1,6}~[0-9]+(\.[^.]{0,3})?$" in any case: on a
// volume that keeps short names it may be the alias of any long name, such as the
// launcher's own "brantock-launcher.exe" ("BRANTO~1.EXE").
bool looksLikeShortName(std::string_view segment) {
    size_t tilde = segment.find('~');
    if (tilde == std::string_view::npos || segment.substr(0, tilde).find('.') != std::string_view::npos)
        return false;
    size_t stem = characterCount(segment.substr(0, tilde));
    if (stem < 1 || stem > 6)
        return false;
    size_t i = tilde + 1;
    while (i < segment.size() && segment[i] >= '0' && segment[i] <= '9')
        ++i;
    if (i == tilde + 1)
        return false;
    if (i == segment.size())
        return true;
    std::string_view extension = segment.substr(i + 1);
    return segment[i] == '.' && extension.find('.') == std::string_view::npos && characterCount(extension) <= 3;
}

// One letter in the case Windows does not tell apart from its other case. Two-byte
// UTF-8 only: every letter folded here lies below U+0800.
char32_t foldLetter(char32_t c) {
    if (c >= 'A' && c <= 'Z')
        return c + 0x20;
    if (c >= 0xC0 && c <= 0xDE && c != 0xD7) // Latin-1 capitals, without the multiplication sign
        return c + 0x20;
    if (c == 0xB5) // the micro sign is upcased to the Greek capital mu
        return 0x3BC;
    if (c == 0x178) // Y with diaeresis, whose small letter is in Latin-1
        return 0xFF;
    if (c >= 0x100 && c <= 0x17E) {
        // Latin Extended-A comes in pairs, capital first. The dotted and dotless i, kra
        // and the n preceded by an apostrophe have no partner.
        if (c == 0x130 || c == 0x131 || c == 0x138 || c == 0x149)
            return c;
        bool capitalEven = c <= 0x137 || (c >= 0x14A && c <= 0x177);
        return (c % 2 == 0) == capitalEven ? c + 1 : c;
    }
    if (c == 0x386)
        return 0x3AC;
    if (c >= 0x388 && c <= 0x38A)
        return c + 0x25;
    if (c == 0x38C)
        return 0x3CC;
    if (c == 0x38E || c == 0x38F)
        return c + 0x3F;
    if ((c >= 0x391 && c <= 0x3A1) || (c >= 0x3A3 && c <= 0x3AB))
        return c + 0x20;
    if (c == 0x3C2) // final sigma and sigma share the capital
        return 0x3C3;
    if (c >= 0x400 && c <= 0x40F)
        return c + 0x50;
    if (c >= 0x410 && c <= 0x42F)
        return c + 0x20;
    return c;
}

void appendFolded(std::string& out, std::string_view segment) {
    for (size_t i = 0; i < segment.size(); ++i) {
        auto c = static_cast<unsigned char>(segment[i]);
        auto next = i + 1 < segment.size() ? static_cast<unsigned char>(segment[i + 1]) : 0;
        if (c < 0x80) {
            out += static_cast<char>(foldLetter(c));
        } else if ((c & 0xE0) == 0xC0 && c >= 0xC2 && (next & 0xC0) == 0x80) {
            char32_t folded = foldLetter(char32_t(c & 0x1F) << 6 | (next & 0x3F));
            out += static_cast<char>(0xC0 | (folded >> 6));
            out += static_cast<char>(0x80 | (folded & 0x3F));
            ++i;
        } else {
            out += static_cast<char>(c); // longer or broken sequences stay as they are
        }
    }
}

} // namespace

std::string windowsMeaning(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    size_t start = 0;
    while (start <= name.size()) {
        size_t end = name.find_first_of("/\\", start);
        if (end == std::string_view::npos)
            end = name.size();
        std::string_view segment = name.substr(start, end - start);
        while (!segment.empty() && (segment.back() == '.' || segment.back() == ' '))
            segment.remove_suffix(1);
        appendFolded(out, segment);
        if (end < name.size())
            out += '/';
        start = end + 1;
    }
    return out;
}

bool isSafeName(std::string_view name) {
    if (name.empty() || name.front() == '/' || name.front() == '\\')
        return false;
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7f || c == ':')
            return false;
    size_t start = 0;
    while (start <= name.size()) {
        size_t end = name.find_first_of("/\\", start);
        if (end == std::string_view::npos)
            end = name.size();
        std::string_view segment = name.substr(start, end - start);
        // "." or an empty part would name a folder (the game folder itself for ".").
        if (segment.empty() || segment == "." || segment == ".." || isDeviceName(segment))
            return false;
        // Windows would open another file than the name says: "Wow.exe." is "Wow.exe".
        if (segment.back() == '.' || segment.back() == ' ' || looksLikeShortName(segment))
            return false;
        start = end + 1;
    }
    return true;
}

std::optional<std::string> safeJoin(std::string_view base, std::string_view name) {
    if (!isSafeName(name))
        return std::nullopt;
    return joinPath(base, slashes(name));
}

} // namespace brantock
