#include "controller/overall_progress.h"

#include "core/support/text.h"

#include <algorithm>
#include <cmath>

namespace brantock {

namespace {

int64_t bytesOfMB(double mb) {
    return mb > 0 && std::isfinite(mb) ? static_cast<int64_t>(std::llround(mb * 1048576)) : 0;
}

} // namespace

int64_t registerBytes(const PatchRegister& document, const std::string& name) {
    auto it = document.patches.find(name);
    if (it == document.patches.end())
        return 0;
    const PatchEntry& entry = it->second;
    if (int64_t bytes = bytesOfMB(entry.sizeMB); bytes > 0 || entry.files.empty())
        return bytes;
    int64_t sum = 0;
    for (const auto& member : entry.files)
        sum += bytesOfMB(member.sizeMB);
    return sum;
}

std::string bytesText(int64_t bytes) {
    double kb = double(std::max<int64_t>(bytes, 0)) / 1024;
    if (kb < 1024)
        return strf("%.0f KB", std::ceil(kb));
    double mb = kb / 1024;
    return mb < 1000 ? strf("%.1f MB", mb) : strf("%.2f GB", mb / 1024);
}

std::string overallText(int64_t index, int64_t count, int64_t bytesLeft) {
    return strf("File %lld of %lld \u2014 %.1f MB left", static_cast<long long>(index), static_cast<long long>(count),
                double(std::max<int64_t>(bytesLeft, 0)) / 1048576);
}

void OverallProgress::expect(const std::string& name, int64_t bytes) {
    if (expected.try_emplace(name, bytes).second)
        expectedBytes += bytes;
}

void OverallProgress::forget(const std::string& name) {
    if (auto it = expected.find(name); it != expected.end()) {
        expectedBytes -= it->second;
        expected.erase(it);
    }
}

void OverallProgress::start(const std::string& name, int64_t bytes, bool bundle) {
    forget(name);
    inFlight[name] = Running{bundle, bytes};
}

void OverallProgress::progress(const std::string& name, int64_t received, int64_t length) {
    auto it = inFlight.find(name);
    if (it == inFlight.end())
        return;
    Running& r = it->second;
    // A bundle's next member starts again from zero; the member before it is complete.
    if (r.bundle && received < r.downloaded)
        r.membersDone += r.total > 0 ? r.total : r.downloaded;
    r.downloaded = received;
    r.total = length;
}

void OverallProgress::finish(const std::string& name) {
    if (inFlight.erase(name) > 0)
        ++done;
}

void OverallProgress::pause(const std::string& name) {
    auto it = inFlight.find(name);
    if (it == inFlight.end())
        return;
    int64_t bytes = it->second.bytes;
    inFlight.erase(it);
    expect(name, bytes);
}

void OverallProgress::endRun() {
    if (inFlight.empty())
        done = 0;
}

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
