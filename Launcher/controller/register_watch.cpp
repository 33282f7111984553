#include "controller/register_watch.h"

#include "core/register/patch_register.h"
#include "core/support/text.h"

#include <cstdint>
#include <string_view>

namespace brantock {

void RegisterWatch::keep(const std::map<std::string, std::string>& files) {
    std::vector<Known> list;
    std::string texts;
    size_t bytes = 0;
    for (const auto& [filename, version] : files)
        bytes += filename.size() + version.size();
    list.reserve(files.size());
    texts.reserve(bytes);
    for (const auto& [filename, version] : files) {
        std::string_view name = std::string_view(filename).substr(0, UINT32_MAX);
        std::string_view text = std::string_view(version).substr(0, UINT32_MAX);
        list.push_back({texts.size(), static_cast<uint32_t>(name.size()), static_cast<uint32_t>(text.size())});
        texts.append(name).append(text);
    }
    lastKnown.swap(list);
    known.swap(texts);
}

void RegisterWatch::setBaseline(const std::map<std::string, std::string>& files) {
    std::lock_guard lock(mu);
    keep(files);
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
    // Both are in the byte order of the names: one walk pairs them.
    auto next = lastKnown.begin();
    std::string_view texts = known;
    for (const auto& [filename, version] : current) {
        while (next != lastKnown.end() && texts.substr(next->at, next->nameLength) < filename)
            ++next;
        if (next != lastKnown.end() && texts.substr(next->at, next->nameLength) == filename) {
            std::string_view old = texts.substr(next->at + next->nameLength, next->versionLength);
            if (old != version)
                changes.updated.push_back({filename, std::string(old), version});
        } else if (check > 1 || haveBaseline) {
            changes.added.push_back(filename);
        }
    }
    keep(current);
    haveBaseline = true;
    return changes;
}

namespace {

std::string refusalWords(RegisterRefusal why) {
    switch (why) {
    case RegisterRefusal::Signature:
        return "its signature is missing or was not made with the server's key";
    case RegisterRefusal::Rollback:
        return "it is older than an update list this game folder already accepted";
    case RegisterRefusal::Expired:
        return "it has expired";
    case RegisterRefusal::Unreadable:
        break;
    }
    return "it cannot be read";
}

} // namespace

RegisterProblem registerProblem(const FetchOutcome& outcome, bool inUse, bool listEmpty, long long retrySeconds) {
    RegisterProblem problem;
    if (!outcome.refused) {
        // The server did not answer. A register fetched earlier goes on quietly.
        if (inUse)
            return problem;
        problem.alert = "No update list: the patch server did not answer. The list shows what is installed.";
        problem.status = strf("Cannot reach the patch server \u2014 retrying every %lld s", retrySeconds);
        return problem;
    }
    const bool unreadable = *outcome.refused == RegisterRefusal::Unreadable;
    problem.alert = unreadable ? "The update list from the server could not be read."
                               : "The update list from the server failed its security check: " +
                                     refusalWords(*outcome.refused) + ".";
    if (inUse)
        problem.alert += " The launcher keeps the list it had.";
    else if (listEmpty)
        problem.alert += " Nothing can be installed until the server sends one that passes.";
    else
        problem.alert += " The list shows what is installed.";
    problem.status = strf(unreadable ? "The server's update list could not be read \u2014 retrying every %lld s"
                                     : "The server's update list was refused \u2014 retrying every %lld s",
                          retrySeconds);
    if (!inUse && listEmpty)
        problem.description = "No patches to show: the server's update list was refused.";
    return problem;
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
