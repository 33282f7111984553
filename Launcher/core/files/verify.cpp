/*
 * Expands the register entries into single files, checks them on several threads and folds the
 * verdicts back into the entries to repair. The targets and their order are fixed before any
 * thread starts. From then on the workers share an atomic cursor into that order, a stop flag and
 * the progress totals, and a worker writes only the verdict slot of the target it took. The report
 * is built after the workers are joined, so it reads the verdicts without a lock.
 */
#include "core/files/verify.h"

#include "core/support/digest.h"
#include "core/game/game_layout.h"
#include "core/support/logger.h"
#include "core/register/patch_register.h"
#include "core/support/paths.h"
#include "core/support/text.h"
#include "platform/platform.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

namespace brantock {

namespace {

constexpr size_t readChunk = 1 << 20;
// With full 1 MiB reads, a hashed file of 40 MiB reports 16, 16 and then the remaining 8 MiB.
constexpr int64_t progressEvery = 16 << 20;

// The members of a bundle share one `entry`, which leads a bad member back to its bundle. An empty
// `path` ends as Bad.
struct Target {
    size_t entry = 0; // index into the entries
    std::string name, path;
    std::string sha256, md5;
    double sizeMB = 0;
};

// Bad sends the entry to repair, Skipped only names the file in the report, and Cancelled also
// stands for a target no worker reached.
enum class Verdict { Good, Bad, Skipped, Cancelled };

// Half a unit of the second decimal is about 5243 bytes, so a listed 1.5 accepts 1572864 bytes
// give or take that much.
bool sizeMatches(int64_t bytes, double sizeMB) {
    // Registers written by hand round to two decimals; the builder's sizes are exact.
    return std::fabs(static_cast<double>(bytes) / 1048576.0 - sizeMB) <= 0.005 + 1.0 / 1048576.0;
}

} // namespace

VerifyReport verifyInstalledFiles(const PatchRegisterClient& pr, const std::vector<std::string>& entries,
                                  const std::function<void(const VerifyProgress&)>& progress,
                                  const std::function<bool()>& cancelled, bool gameRunning, unsigned threads) {
    const auto began = std::chrono::steady_clock::now();
    const std::string& app = pr.folder().path();
    std::vector<Target> targets;
    for (size_t i = 0; i < entries.size(); ++i) {
        const std::string& key = entries[i];
        if (auto members = pr.bundleFiles(key)) {
            for (const auto& m : *members)
                targets.push_back(
                    {i, m.name, appBinaryPath(m.name, app), toLower(m.sha256), toLower(m.checksum), m.sizeMB});
            continue;
        }
        auto info = pr.patchInfo(key);
        auto path = installedPath(key, app);
        // A plain entry gets no MD5, so without a SHA-256 it is judged by size, or by presence
        // when the size is 0 too.
        targets.push_back({i, key, path.value_or(""), info ? toLower(info->sha256) : "", "", info ? info->sizeMB : 0});
    }
    // The largest first, so that the last file to finish is a small one.
    std::vector<std::pair<int64_t, size_t>> order;
    for (size_t i = 0; i < targets.size(); ++i) {
        std::error_code ec;
        // A size that cannot be read counts as 0 and only moves the file to the end; check()
        // decides what it means.
        auto size = targets[i].path.empty() ? 0 : std::filesystem::file_size(platform::toPath(targets[i].path), ec);
        order.emplace_back(ec ? 0 : static_cast<int64_t>(size), i);
    }
    std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first > b.first; });

    std::vector<Verdict> verdicts(targets.size(), Verdict::Cancelled); // until checked
    std::atomic<size_t> next{0};
    std::atomic<bool> stop{false};
    std::mutex progressMu;
    VerifyProgress shared{0, targets.size(), 0};
    // `progress` runs under the lock, so its calls never overlap and the totals never go back, but
    // a slow callback holds up the other workers.
    auto report = [&](size_t files, int64_t bytes) {
        std::lock_guard lock(progressMu);
        shared.filesDone += files;
        shared.bytesDone += bytes;
        if (progress)
            progress(shared);
    };
    // The first true answer is latched for all workers. `cancelled` is called without a lock, so
    // it must bear calls from several threads at once.
    auto isCancelled = [&] {
        if (!stop.load() && cancelled && cancelled())
            stop.store(true);
        return stop.load();
    };

    auto check = [&](const Target& t, int64_t& hashed) -> Verdict {
        if (t.path.empty() || !staysInFolder(app, t.path))
            return Verdict::Bad;
        const bool wantSha = isSha256Text(t.sha256);
        const bool wantMd5 = !wantSha && !t.md5.empty();
        if (!t.sha256.empty() && !wantSha)
            return Verdict::Bad; // cannot be verified, so it cannot pass
        std::string error;
        auto file = platform::File::open(t.path, platform::File::Mode::Read, 0, &error);
        if (!file) {
            // A missing file is Bad even while the game runs; only one that exists can be held
            // open by it.
            if (gameRunning && fileExists(t.path))
                return Verdict::Skipped;
            return Verdict::Bad;
        }
        // The file has been opened by now, which is all the proof of presence that an entry
        // without sum or size needs.
        if (!wantSha && !wantMd5) {
            if (t.sizeMB <= 0)
                return Verdict::Good;
            std::error_code ec;
            auto size = std::filesystem::file_size(platform::toPath(t.path), ec);
            return !ec && sizeMatches(static_cast<int64_t>(size), t.sizeMB) ? Verdict::Good : Verdict::Bad;
        }
        Digest digest(wantSha ? Digest::Kind::Sha256 : Digest::Kind::Md5);
        auto buffer = std::make_unique<unsigned char[]>(readChunk);
        int64_t unreported = 0;
        for (;;) {
            // Asked before each chunk, so a cancel does not wait for the end of a large file.
            if (isCancelled())
                return Verdict::Cancelled;
            auto n = file->read(buffer.get(), readChunk, &error);
            if (!n)
                return gameRunning ? Verdict::Skipped : Verdict::Bad;
            if (*n == 0)
                break;
            digest.update(buffer.get(), *n);
            hashed += static_cast<int64_t>(*n);
            unreported += static_cast<int64_t>(*n);
            if (unreported >= progressEvery) {
                report(0, unreported);
                unreported = 0;
            }
        }
        if (unreported > 0)
            report(0, unreported);
        return digest.hex() == (wantSha ? t.sha256 : t.md5) ? Verdict::Good : Verdict::Bad;
    };

    std::atomic<int64_t> totalBytes{0};
    auto work = [&] {
        // The cancel test comes before fetch_add, so a stopped worker takes no further target. The
        // cursor may run past the end, which ends the loop.
        for (size_t k; !isCancelled() && (k = next.fetch_add(1)) < order.size();) {
            const size_t i = order[k].second;
            int64_t hashed = 0;
            verdicts[i] = check(targets[i], hashed);
            totalBytes += hashed;
            report(1, 0);
        }
    };
    unsigned count = threads ? threads : std::max(1u, std::thread::hardware_concurrency());
    // The calling thread works too: 3 targets on 8 cores give a count of 3, of which 2 are new
    // threads.
    count = static_cast<unsigned>(std::min<size_t>(count, std::max<size_t>(1, targets.size())));
    std::vector<std::thread> pool;
    for (unsigned i = 1; i < count; ++i)
        pool.emplace_back(work);
    work();
    for (auto& t : pool)
        t.join();

    VerifyReport out;
    out.cancelled = stop.load();
    out.bytes = totalBytes.load();
    // A set of entry indexes names a bundle with two bad members once and keeps the order of
    // `entries`.
    std::set<size_t> bad;
    for (size_t i = 0; i < targets.size(); ++i) {
        if (verdicts[i] == Verdict::Bad)
            bad.insert(targets[i].entry);
        else if (verdicts[i] == Verdict::Skipped)
            out.skipped.push_back(targets[i].name);
        if (verdicts[i] != Verdict::Cancelled)
            ++out.files;
    }
    // After a cancel `toRepair` stays empty, even if bad files were already found.
    if (!out.cancelled)
        for (size_t i : bad)
            out.toRepair.push_back(entries[i]);
    out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    return out;
}

} // namespace brantock
