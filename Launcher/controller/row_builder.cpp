/*
 * Turns a register snapshot, the facts about the folder and a view of the queue into finished rows
 * and a list of names to fetch. For each register file the facts decide whether it needs an
 * update, the state follows from that together with the queue and the staged names, and the state
 * then decides whether the file is fetched automatically. While there is no register, rows can be
 * made from the recorded versions alone.
 */
#include "controller/row_builder.h"

#include "core/support/text.h"

#include <algorithm>

namespace brantock {

std::string versionText(const std::string& recorded, const std::string& server) {
    if (!recorded.empty() && recorded != server)
        return strf("v%s -> v%s", hexVersion(recorded).c_str(), hexVersion(server).c_str());
    return "v" + hexVersion(server);
}

std::string sizeText(const PatchEntry* entry) {
    // Written as a negated comparison so that a size that is not a number also gives an empty
    // text.
    if (!entry || !(entry->sizeMB > 0))
        return "";
    double mb = entry->sizeMB;
    // The unit changes at 1000 but the division is by 1024: 1000 MB reads "1.0 GB" and 1536 MB
    // reads "1.5 GB".
    return mb >= 1000 ? strf("%.1f GB", mb / 1024) : strf("%.1f MB", mb);
}

PatchState decideState(const std::string& filename, bool needsUpdate, const std::vector<std::string>& staged,
                       const PatchRegister& document, const QueueView& queue) {
    if (queue.running.count(filename))
        return PatchState::Downloading;
    if (std::find(queue.waiting.begin(), queue.waiting.end(), filename) != queue.waiting.end())
        return PatchState::Missing;
    if (!staged.empty()) {
        // A bundle is pending as soon as one of its members is staged, even if its own name is
        // not.
        std::vector<std::string> members{filename};
        if (auto it = document.patches.find(filename); it != document.patches.end())
            for (const auto& m : it->second.files)
                members.push_back(m.name);
        for (const auto& s : staged)
            if (std::find(members.begin(), members.end(), s) != members.end())
                return PatchState::Pending;
    }
    if (!needsUpdate)
        return PatchState::Updated;
    // Reached only when an update is needed, so an old failure does not mark a file that is
    // current.
    return queue.failed.count(filename) ? PatchState::Failed : PatchState::Missing;
}

BuiltRows buildRows(const RowInput& in) {
    BuiltRows out;
    out.rows.reserve(in.allFiles.size());
    const FileFacts noFacts;
    // std::map keeps its keys in ascending byte order, which is the order of the rows.
    for (const auto& [filename, serverVersion] : in.allFiles) {
        auto fact = in.facts.find(filename);
        const FileFacts& facts = fact == in.facts.end() ? noFacts : fact->second;
        // Versions are compared for equality, not order, so a lower server version also calls for
        // an update. A file without facts has an empty recorded version and does not exist, and so
        // needs one too.
        bool needsUpdate = facts.recordedVersion != serverVersion || !facts.exists;
        PatchState state = decideState(filename, needsUpdate, in.staged, in.document, in.queue);

        // A waiting file has the state Missing as well, so the state alone would put it on the
        // fetch list a second time.
        bool queued = in.queue.running.count(filename) > 0 ||
                      std::find(in.queue.waiting.begin(), in.queue.waiting.end(), filename) != in.queue.waiting.end();
        auto failed = in.queue.failures.find(filename);
        int64_t failures = failed == in.queue.failures.end() ? 0 : failed->second;
        // After 0, 1 or 2 failures in a row the file is still fetched; at 3 it is left out.
        if ((state == PatchState::Missing || state == PatchState::Failed) && !queued &&
            failures < maxAutomaticAttempts && !in.queue.neverFetch.count(filename))
            out.toFetch.push_back(filename);

        auto found = in.document.patches.find(filename);
        const PatchEntry* entry = found == in.document.patches.end() ? nullptr : &found->second;
        std::string_view problem;
        if (auto why = in.queue.failed.find(filename); state == PatchState::Failed && why != in.queue.failed.end())
            problem = why->second;
        out.rows.add(filename, state, (entry && !entry->name.empty()) ? entry->name : filename,
                     versionText(facts.recordedVersion, serverVersion), sizeText(entry),
                     (entry && !entry->description.empty()) ? std::string_view(entry->description) : in.noDescription,
                     problem);
    }
    return out;
}

RowTable recordedRows(const std::map<std::string, std::string>& recorded, std::string_view noDescription) {
    RowTable rows;
    rows.reserve(recorded.size());
    for (const auto& [filename, version] : recorded)
        rows.add(filename, PatchState::Unknown, filename, "v" + hexVersion(version), "", noDescription);
    return rows;
}

bool allUpdated(const std::map<std::string, PatchState>& states) {
    // True for an empty map.
    return std::all_of(states.begin(), states.end(), [](const auto& s) { return s.second == PatchState::Updated; });
}

} // namespace brantock
