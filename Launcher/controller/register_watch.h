#pragma once

// The register watch's memory: the register the list was last built from, and what a
// newer register adds or changes against it.

#include "core/register/patch_register.h"
#include "core/support/translator.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace brantock {

// A change of the register found by the register watch.
struct PatchChange {
    std::string filename;
    std::string oldVersion;
    std::string newVersion;
};

struct RegisterChanges {
    std::vector<std::string> added;
    std::vector<PatchChange> updated;
    bool any() const { return !added.empty() || !updated.empty(); }
};

class RegisterWatch {
public:
    // The register (file to version) the list was just built from.
    void setBaseline(const std::map<std::string, std::string>& files);
    // Counts one check of the register and answers its number, from 1.
    int64_t countCheck();
    int64_t checks() const;
    // What `current` adds and changes against the baseline, which it then becomes.
    // Before any list, the first check only takes its baseline.
    RegisterChanges compare(const std::map<std::string, std::string>& current, int64_t check);

private:
    // The baseline packed, as a register of 100,000 files is kept all run: each file's
    // name and version lie one after the other in `known`, in the order of the map.
    struct Known {
        size_t at;
        uint32_t nameLength, versionLength;
    };
    void keep(const std::map<std::string, std::string>& files);

    mutable std::mutex mu;
    std::vector<Known> lastKnown;
    std::string known;
    bool haveBaseline = false;
    int64_t checkCount = 0;
};

// What the window says after a fetch that brought no register.
struct RegisterProblem {
    std::string alert;       // empty: nothing to say
    std::string status;      // the status line; empty: left as it is
    std::string description; // in place of the description of an empty list; empty: none
};
// `inUse`: an earlier register stays in use; `listEmpty`: nothing is recorded as
// installed either; `retrySeconds`: the register watch's period.
RegisterProblem registerProblem(const FetchOutcome& outcome, bool inUse, bool listEmpty, long long retrySeconds,
                                const Translator& language = {});

// The line that tells the player about new and changed patches; empty for none.
std::string changesText(const RegisterChanges& changes, const PatchRegisterClient& pr,
                        const Translator& language = {});

} // namespace brantock
