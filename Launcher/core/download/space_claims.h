#pragma once

// The bytes that running downloads are still to write. Several downloads at once each
// ask the same volume for room, and each must count what the others will still take,
// or all of them start on room that only one has.

#include "core/support/result.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>

namespace brantock {

class SpaceClaim;

class SpaceClaims {
public:
    // Still to write by every claim.
    int64_t outstanding() const { return total.load(); }
    // One step for all downloads: `check` is asked with what the other claims are still
    // to write, and when it passes `claim` holds `bytes` (what it held before is given
    // back first, and does not count against it).
    Status claim(SpaceClaim& claim, int64_t bytes, const std::function<Status(int64_t others)>& check);

private:
    friend class SpaceClaim;
    std::mutex claiming;
    std::atomic<int64_t> total{0};
};

// One download's share: what it is still to write. Used from the download's own
// thread; given back when it ends.
class SpaceClaim {
public:
    explicit SpaceClaim(SpaceClaims& owner) : owner(owner) {}
    ~SpaceClaim() { release(); }
    SpaceClaim(const SpaceClaim&) = delete;
    SpaceClaim& operator=(const SpaceClaim&) = delete;

    // `n` more bytes were written: that much less is still to come.
    void wrote(int64_t n);
    void release();

private:
    friend class SpaceClaims;
    SpaceClaims& owner;
    int64_t claimed = 0;
};

} // namespace brantock
