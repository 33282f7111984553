/*
 * Keeps one running total of the bytes still to be written, raised by a new claim and lowered as
 * bytes land or a claim ends.
 */
#include "core/download/space_claims.h"

#include <algorithm>

namespace brantock {

Status SpaceClaims::claim(SpaceClaim& claim, int64_t bytes, const std::function<Status(int64_t others)>& check) {
    // Held across check and addition, so two downloads cannot both pass on the same room.
    std::lock_guard lock(claiming);
    claim.release();
    Status room = check(total.load());
    if (room && bytes > 0) {
        claim.claimed = bytes;
        total += bytes;
    }
    return room;
}

void SpaceClaim::wrote(int64_t n) {
    // With 10 bytes claimed, writing 15 takes only 10 off the total.
    int64_t done = std::min(n, claimed);
    if (done <= 0)
        return;
    claimed -= done;
    owner.total -= done;
}

void SpaceClaim::release() {
    owner.total -= claimed;
    claimed = 0;
}

} // namespace brantock
