/*
 * Compares a newly fetched register with the one the list was last built from, and words the
 * outcome for the player. The baseline is packed into one text buffer and a table of offsets. A
 * comparison walks it beside the new map, collects additions and version changes, and then makes
 * the new map the baseline. Baseline, flag and check counter share one mutex, while the two
 * functions that produce translated text keep no state of their own.
 */
#include "controller/register_watch.h"

#include "core/register/patch_register.h"
#include "core/support/text.h"

#include <cstdint>
#include <string_view>

namespace brantock {

// Needs `mu` held by the caller. Table and buffer are built aside and swapped in together, because
// the offsets of one are meaningful only in the other.
void RegisterWatch::keep(const std::map<std::string, std::string>& files) {
    std::vector<Known> list;
    std::string texts;
    size_t bytes = 0;
    for (const auto& [filename, version] : files)
        bytes += filename.size() + version.size();
    list.reserve(files.size());
    texts.reserve(bytes);
    for (const auto& [filename, version] : files) {
        // Lengths are kept in 32 bits, so a longer text is cut to what its length can state.
        std::string_view name = std::string_view(filename).substr(0, UINT32_MAX);
        std::string_view text = std::string_view(version).substr(0, UINT32_MAX);
        // The offset is the buffer's size before this pair is appended, so the entry must come
        // first. With "ab" and "7" at offset 10, the name takes bytes 10 and 11, the version byte
        // 12, and the next entry starts at 13.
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
        // Passes over baseline names that `current` no longer has; they are not reported. With a
        // baseline of a, c and a current register of b, c, the walk skips a, stops at c, reports b
        // as added and then pairs c.
        while (next != lastKnown.end() && texts.substr(next->at, next->nameLength) < filename)
            ++next;
        if (next != lastKnown.end() && texts.substr(next->at, next->nameLength) == filename) {
            std::string_view old = texts.substr(next->at + next->nameLength, next->versionLength);
            if (old != version)
                changes.updated.push_back({filename, std::string(old), version});
        } else if (check > 1 || haveBaseline) {
            // Without the condition, a first check with no baseline would report every file as
            // new, since the table it compares with is empty.
            changes.added.push_back(filename);
        }
    }
    // Must come after the walk: `texts` and `next` refer to the old baseline, which this call
    // replaces. That is also why the old version was copied into the change.
    keep(current);
    haveBaseline = true;
    return changes;
}

namespace {

std::string refusalWords(RegisterRefusal why, const Translator& words) {
    // Each text is a clause that completes "failed its security check: %1." An unreadable register
    // shares the fallback after the switch.
    switch (why) {
    case RegisterRefusal::Signature:
        return words.translate("Register", "its signature is missing or was not made with the server's key");
    case RegisterRefusal::Rollback:
        return words.translate("Register", "it is older than an update list this game folder already accepted");
    case RegisterRefusal::Expired:
        return words.translate("Register", "it has expired");
    case RegisterRefusal::Unreadable:
        break;
    }
    return words.translate("Register", "it cannot be read");
}

} // namespace

RegisterProblem registerProblem(const FetchOutcome& outcome, bool inUse, bool listEmpty, long long retrySeconds,
                                const Translator& words) {
    RegisterProblem problem;
    const std::string every = std::to_string(retrySeconds);
    if (!outcome.refused) {
        // The server did not answer. A register fetched earlier goes on quietly.
        if (inUse)
            return problem;
        problem.alert = words.translate(
            "Register", "No update list: the patch server did not answer. The list shows what is installed.");
        problem.status =
            fillText(words.translate("Register", "Cannot reach the patch server \u2014 retrying every %1 s"), {every});
        return problem;
    }
    // `refused` holds a value here, as the branch above returned for an empty one.
    const bool unreadable = *outcome.refused == RegisterRefusal::Unreadable;
    problem.alert = unreadable ? words.translate("Register", "The update list from the server could not be read.")
                               : fillText(words.translate("Register", "The update list from the server failed its "
                                                                      "security check: %1."),
                                          {refusalWords(*outcome.refused, words)});
    if (inUse)
        problem.alert += words.translate("Register", " The launcher keeps the list it had.");
    else if (listEmpty)
        problem.alert += words.translate("Register", " Nothing can be installed until the server sends one that passes.");
    else
        problem.alert += words.translate("Register", " The list shows what is installed.");
    // Unlike an unanswered fetch, a refusal sets the alert and the status even while an earlier
    // register stays in use.
    problem.status =
        fillText(unreadable ? words.translate("Register", "The server's update list could not be read \u2014 retrying "
                                                          "every %1 s")
                            : words.translate("Register", "The server's update list was refused \u2014 retrying every "
                                                          "%1 s"),
                 {every});
    if (!inUse && listEmpty)
        problem.description = words.translate("Register", "No patches to show: the server's update list was refused.");
    return problem;
}

std::string changesText(const RegisterChanges& changes, const PatchRegisterClient& pr, const Translator& words) {
    std::vector<std::string> messages;
    if (changes.added.size() == 1)
        messages.push_back(fillText(words.translate("Register", "New patch: %1"), {pr.displayName(changes.added.front())}));
    else if (changes.added.size() > 1)
        messages.push_back(fillText(words.translate("Register", "%1 new patches available"),
                                    {std::to_string(changes.added.size())}));
    // Additions shrink to a count from two on, but each update gets its own message. Two additions
    // and one update give "2 new patches available | Updated: X (v1 -> v2)".
    for (const auto& c : changes.updated)
        messages.push_back(fillText(words.translate("Register", "Updated: %1 (v%2 -> v%3)"),
                                    {pr.displayName(c.filename), c.oldVersion, c.newVersion}));
    std::string joined;
    for (size_t i = 0; i < messages.size(); ++i)
        joined += (i ? " | " : "") + messages[i];
    return joined;
}

} // namespace brantock
