/*
 * Keeps the sums behind the progress line and bar, and turns them into text. A name waits in
 * `expected` until `start` moves it to `inFlight`; `progress` updates it there, `finish` takes it
 * out and `pause` sends it back to wait. The waiting bytes are a running sum, so what is left
 * costs a walk over the running downloads alone. Speed has its own counter, `received`, sampled
 * over time, so bytes kept from an earlier attempt raise the fraction but not the speed.
 */
#include "controller/overall_progress.h"

#include "core/support/text.h"

#include <algorithm>
#include <cmath>

namespace brantock {

namespace {

// The speed is an average over this long: steady, yet quick to follow a change.
constexpr std::chrono::seconds speedWindow{5};
// And is said only once this much is known.
constexpr std::chrono::seconds speedLeast{1};

int64_t bytesOfMB(double mb) {
    return mb > 0 && std::isfinite(mb) ? static_cast<int64_t>(std::llround(mb * 1048576)) : 0;
}

} // namespace

int64_t registerBytes(const PatchRegister& document, const std::string& name) {
    auto it = document.patches.find(name);
    if (it == document.patches.end())
        return 0;
    const PatchEntry& entry = it->second;
    // The entry's own size wins, and its members are summed just when it rounds to no bytes.
    if (int64_t bytes = bytesOfMB(entry.sizeMB); bytes > 0 || entry.files.empty())
        return bytes;
    int64_t sum = 0;
    for (const auto& member : entry.files)
        sum += bytesOfMB(member.sizeMB);
    return sum;
}

std::string bytesText(int64_t bytes) {
    double kb = double(std::max<int64_t>(bytes, 0)) / 1024;
    // Rounded up, so a single byte reads "1 KB" and "0 KB" means nothing at all.
    if (kb < 1024)
        return strf("%.0f KB", std::ceil(kb));
    double mb = kb / 1024;
    // GB starts at 1000 MB but still divides by 1024, so exactly 1000 MB reads "0.98 GB".
    return mb < 1000 ? strf("%.1f MB", mb) : strf("%.2f GB", mb / 1024);
}

std::string overallText(int64_t index, int64_t count, int64_t bytesLeft, const Translator& language) {
    return fillText(language.translate("Progress", "File %1 of %2 \u2014 %3 MB left"),
                    {std::to_string(index), std::to_string(count),
                     strf("%.1f", double(std::max<int64_t>(bytesLeft, 0)) / 1048576)});
}

std::string timeLeftText(double seconds, const Translator& language) {
    long long s = std::isfinite(seconds) ? std::max(1LL, static_cast<long long>(std::ceil(seconds))) : 1;
    if (s < 60)
        return fillText(language.translate("Progress", "%1 s"), {std::to_string(s)});
    // Minutes round up: 61 s gives 2 min, and 3541 s gives 60 minutes, which falls through to "1 h
    // 00 min".
    long long minutes = (s + 59) / 60;
    if (minutes < 60)
        return fillText(language.translate("Progress", "%1 min"), {std::to_string(minutes)});
    return fillText(language.translate("Progress", "%1 h %2 min"),
                    {std::to_string(minutes / 60), strf("%02lld", minutes % 60)});
}

std::string overallBarText(double fraction, std::optional<double> bytesPerSecond, int64_t bytesLeft,
                           const Translator& language) {
    // The cast cuts the fraction off, so 0.999 shows 99% and 100% waits for the very end.
    int percent = static_cast<int>(std::clamp(fraction, 0.0, 1.0) * 100);
    // Written as a negated comparison so that NaN is turned away along with zero, before the
    // division below.
    if (!bytesPerSecond || !(*bytesPerSecond > 0))
        return strf("%d%%", percent);
    std::string text = strf("%d%% \u2014 %s/s", percent, bytesText(static_cast<int64_t>(*bytesPerSecond)).c_str());
    if (bytesLeft > 0)
        text += fillText(language.translate("Progress", " \u2014 %1 left"),
                         {timeLeftText(double(bytesLeft) / *bytesPerSecond, language)});
    return text;
}

void OverallProgress::expect(std::string_view name, int64_t bytes) {
    // The sum grows just when the name was new, which keeps `expectedBytes` equal to the sum of
    // the map's values.
    if (expected.try_emplace(std::hash<std::string_view>{}(name), bytes).second)
        expectedBytes += bytes;
}

void OverallProgress::forget(std::string_view name) {
    if (auto it = expected.find(std::hash<std::string_view>{}(name)); it != expected.end()) {
        // Takes off the size stored at `expect`, not a newer one from the register, or the sum
        // would drift.
        expectedBytes -= it->second;
        expected.erase(it);
    }
}

void OverallProgress::start(const std::string& name, int64_t bytes, bool bundle) {
    // A name left in both maps would be counted twice by `count` and `bytesLeft`.
    forget(name);
    inFlight[name] = Running{bundle, bytes};
}

void OverallProgress::progress(const std::string& name, int64_t got, int64_t length, int64_t from,
                               std::optional<std::chrono::steady_clock::time_point> at) {
    auto it = inFlight.find(name);
    if (it == inFlight.end())
        return;
    Running& r = it->second;
    // A bundle's next member starts again from zero; the member before it is complete.
    if (r.bundle && got < r.downloaded)
        r.membersDone += r.total > 0 ? r.total : r.downloaded;
    // Bytes kept from an earlier attempt came at another time: only what arrives now counts.
    if (r.counted < 0 || got < r.counted)
        r.counted = std::clamp<int64_t>(from, 0, got);
    // With 400 bytes kept and a first report of 500, `counted` starts at 400 and 100 are added
    // here; a next report of 650 adds 150.
    received += got - r.counted;
    r.counted = got;
    r.downloaded = got;
    r.total = length;
    if (!at)
        return;
    // A new sample at most every tenth of a second keeps the window's samples few.
    if (samples.size() >= 2 && *at - samples[samples.size() - 2].at < std::chrono::milliseconds(100))
        samples.back() = {*at, received};
    else
        samples.push_back({*at, received});
    // One sample older than the window stays: the average spans the whole window.
    while (samples.size() > 2 && samples[1].at <= *at - speedWindow)
        samples.pop_front();
}

void OverallProgress::finish(const std::string& name, bool completed) {
    auto it = inFlight.find(name);
    if (it == inFlight.end())
        return;
    // The larger figure is taken, so a register size above what really arrived still leaves the
    // total whole. A failed download adds no bytes, yet moves the index on below.
    if (completed)
        doneBytes += std::max(it->second.got(), it->second.bytes);
    inFlight.erase(it);
    ++done;
}

void OverallProgress::pause(const std::string& name) {
    auto it = inFlight.find(name);
    if (it == inFlight.end())
        return;
    // Copied first, because erasing destroys the record it is read from.
    int64_t bytes = it->second.bytes;
    inFlight.erase(it);
    expect(name, bytes);
}

// Does nothing while a download is in flight. `expected` is kept, so files still waiting carry
// over into the next run.
void OverallProgress::endRun() {
    if (!inFlight.empty())
        return;
    done = 0;
    doneBytes = 0;
    received = 0;
    samples.clear();
}

double OverallProgress::fraction() const {
    int64_t got = doneBytes;
    for (const auto& [name, r] : inFlight)
        got += r.got();
    // The whole is what has arrived plus what is left: 30 done, 10 arrived in flight, 20 still to
    // come there and 40 waiting give 40 of 100, or 0.4.
    int64_t all = got + bytesLeft();
    return all > 0 ? double(got) / double(all) : 0;
}

std::optional<double> OverallProgress::speed() const {
    if (samples.size() < 2)
        return std::nullopt;
    const Sample& first = samples.front();
    const Sample& last = samples.back();
    auto span = last.at - first.at;
    // Too short a span would give a jumpy figure, and a span of zero a division by zero.
    if (span < speedLeast)
        return std::nullopt;
    return double(last.received - first.received) / std::chrono::duration<double>(span).count();
}

// For a bundle of 100 by the register with 60 done and 10 of a 30-byte member in, the member has
// 20 left and the register says 30, so 30 is returned. Had the register said 60, the member's 20
// would win. Without a declared length the register's figure stands alone.
int64_t OverallProgress::Running::left() const {
    int64_t current = total > 0 ? std::max<int64_t>(total - downloaded, 0) : 0;
    int64_t byRegister = std::max<int64_t>(bytes - membersDone - downloaded, 0);
    // A file's declared length is exact; a bundle has only the register's sum for the
    // members still to come.
    return bundle || total <= 0 ? std::max(current, byRegister) : current;
}

int64_t OverallProgress::bytesLeft() const {
    int64_t left = expectedBytes;
    // At most a few downloads run at once: summing them costs nothing.
    for (const auto& [name, r] : inFlight)
        left += r.left();
    return left;
}

} // namespace brantock
