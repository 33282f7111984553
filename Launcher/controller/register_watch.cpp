#include "controller/register_watch.h"

#include "core/register/patch_register.h"
#include "core/support/text.h"

namespace brantock {

void RegisterWatch::setBaseline(std::map<std::string, std::string> files) {
    std::lock_guard lock(mu);
    lastKnown = std::move(files);
    haveBaseline = true;
}

int64_t RegisterWatch::countCheck() {
    std::lock_guard lock(mu);
    return ++checkCount;
}

int64_t RegisterWatch::checks() const {
    std::lock_guard lock(mu);
    return checkCount;
}

RegisterChanges RegisterWatch::compare(const std::map<std::string, std::string>& current, int64_t check) {
    RegisterChanges changes;
    std::lock_guard lock(mu);
    for (const auto& [filename, version] : current) {
        auto it = lastKnown.find(filename);
        if (it != lastKnown.end()) {
            if (it->second != version)
                changes.updated.push_back({filename, it->second, version});
        } else if (check > 1 || haveBaseline) {
            changes.added.push_back(filename);
        }
    }
    lastKnown = current;
    haveBaseline = true;
    return changes;
}

std::string changesText(const RegisterChanges& changes, const PatchRegisterClient& pr) {
    std::vector<std::string> messages;
    if (changes.added.size() == 1)
        messages.push_back("New patch: " + pr.displayName(changes.added.front()));
    else if (changes.added.size() > 1)
        messages.push_back(strf("%zu new patches available", changes.added.size()));
    for (const auto& c : changes.updated)
        messages.push_back(strf("Updated: %s (v%s -> v%s)", pr.displayName(c.filename).c_str(), c.oldVersion.c_str(),
                                c.newVersion.c_str()));
    std::string joined;
    for (size_t i = 0; i < messages.size(); ++i)
        joined += (i ? " | " : "") + messages[i];
    return joined;
}

} // namespace brantock
