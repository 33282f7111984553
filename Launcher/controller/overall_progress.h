#pragma once

// The whole queue's progress for the line under the progress bar: which download of
// how many runs now, and how many bytes are still to come.

#include "core/support/translator.h"
#include "core/register/patch_register.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace brantock {

// The bytes the register gives for an entry: its size, or for a bundle without one the
// sum of its members' sizes; 0 when it says nothing.
int64_t registerBytes(const PatchRegister& document, const std::string& name);

// "640 KB" under 1 MB, "130.5 MB" under 1000 MB, else "1.25 GB".
std::string bytesText(int64_t bytes);

// "File 2 of 7 — 130.5 MB left"; the words in `language`.
std::string overallText(int64_t index, int64_t count, int64_t bytesLeft, const Translator& language = {});

// A time left for a person: "1 s" at least (never "0 s" while bytes are to come),
// "59 s", "2 min", "1 h 05 min".
std::string timeLeftText(double seconds, const Translator& language = {});

// The bar's text: "42%", with the speed and the time left once they are known:
// "42% — 4.0 MB/s — 48 s left".
std::string overallBarText(double fraction, std::optional<double> bytesPerSecond, int64_t bytesLeft,
                           const Translator& language = {});

// Counts one run of the queue, from its first download until nothing runs any more.
// Files still to fetch are those queued and those waiting to be queued automatically,
// each counted once with the size it had when it was counted; several downloads may
// run at once. Every call costs the same however long the queue is. No lock of its
// own: the controller holds its state lock around every call.
class OverallProgress {
public:
    // `name` is to be fetched; a name counted already keeps its first size.
    void expect(std::string_view name, int64_t bytes);
    // `name` is no longer to be fetched.
    void forget(std::string_view name);
    // The download of `name` starts: it no longer waits, and `bytes` are to come.
    // A bundle's members arrive one after another, each with a progress from zero.
    void start(const std::string& name, int64_t bytes, bool bundle);
    // The download of `name` received `downloaded` of `total` bytes (of the member for
    // a bundle; `total` 0 or less when the server declared no length), of which the
    // first `from` were kept from an earlier attempt. At `at` (when given) they count
    // towards the speed.
    void progress(const std::string& name, int64_t downloaded, int64_t total, int64_t from = 0,
                  std::optional<std::chrono::steady_clock::time_point> at = std::nullopt);
    // The download of `name` ended, whatever its outcome; `completed` counts its bytes as done.
    void finish(const std::string& name, bool completed = true);
    // The download of `name` was paused: it waits again, and counts as not begun.
    void pause(const std::string& name);
    // Nothing runs after the last download: the next one begins a new run.
    void endRun();

    bool running() const { return !inFlight.empty(); }
    // The place of the next file to complete in this run, from 1, and the run's length so far.
    int64_t index() const { return done + 1; }
    int64_t count() const {
        return done + static_cast<int64_t>(inFlight.size()) + static_cast<int64_t>(expected.size());
    }
    int64_t bytesLeft() const;
    // What of the run is done, by bytes: 0 to 1.
    double fraction() const;
    // The bytes per second that arrived over the last few seconds, for all downloads
    // together; nullopt until a second's worth is known. Not reset when a file starts.
    std::optional<double> speed() const;
    std::string text(const Translator& language = {}) const {
        return overallText(std::min(index(), std::max<int64_t>(count(), 1)), count(), bytesLeft(), language);
    }

private:
    struct Running {
        bool bundle = false;
        int64_t bytes = 0;      // by the register
        int64_t membersDone = 0; // bytes of the bundle members already fetched
        int64_t downloaded = 0;
        int64_t total = -1;
        int64_t counted = -1; // received bytes counted for the speed so far; -1: none yet
        int64_t left() const;
        int64_t got() const { return membersDone + downloaded; }
    };
    struct Sample {
        std::chrono::steady_clock::time_point at;
        int64_t received;
    };
    // By the hash of the name: 100,000 names waiting cost a fifth of keeping them. Two
    // names of one hash would only share their share of the estimate.
    std::unordered_map<uint64_t, int64_t> expected;
    int64_t expectedBytes = 0;
    int64_t done = 0;
    int64_t doneBytes = 0; // of the downloads completed in this run
    std::unordered_map<std::string, Running> inFlight;
    int64_t received = 0;       // bytes that arrived in this run, none kept from before
    std::deque<Sample> samples; // of `received`, over the last few seconds
};

} // namespace brantock
