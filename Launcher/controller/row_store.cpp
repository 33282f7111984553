#include "controller/row_store.h"

#include <algorithm>
#include <mutex>

namespace brantock {

namespace {

bool decided(PatchState state) {
    return state != PatchState::Unknown;
}

// Rows are in ascending byte order of their names.
template <class Rows> auto findRow(Rows& rows, std::string_view filename) -> decltype(&rows[0]) {
    auto it = std::lower_bound(rows.begin(), rows.end(), filename,
                               [](const PatchRow& r, std::string_view name) { return r.filename < name; });
    return it == rows.end() || it->filename != filename ? nullptr : &*it;
}

} // namespace

int64_t RowStore::size() const {
    std::shared_lock lock(mu);
    return static_cast<int64_t>(rows.size());
}

int64_t RowStore::notUpdatedCount(PatchState state) {
    return decided(state) && state != PatchState::Updated ? 1 : 0;
}

PatchRow* RowStore::find(std::string_view filename) {
    return findRow(rows, filename);
}

const PatchRow* RowStore::find(std::string_view filename) const {
    return findRow(rows, filename);
}

void RowStore::setRows(std::vector<PatchRow> newRows) {
    // The old rows are destroyed after the lock is released, so readers never wait on that.
    std::vector<PatchRow> old;
    {
        std::unique_lock lock(mu);
        old.swap(rows);
        rows = std::move(newRows);
        // A decided state outlives its row: the name keeps it until a row of it comes back.
        // Both lists are in byte order: one walk pairs them.
        auto next = rows.begin();
        for (const auto& r : old) {
            while (next != rows.end() && next->filename < r.filename)
                ++next;
            if (decided(r.state) && (next == rows.end() || next->filename != r.filename))
                keepUnlisted(r.filename, r.state);
        }
        rowsNotUpdated = 0;
        for (const auto& r : rows) {
            rowsNotUpdated += notUpdatedCount(r.state);
            if (!unlisted.empty())
                if (auto it = unlisted.find(r.filename); it != unlisted.end()) {
                    unlistedNotUpdated -= notUpdatedCount(it->second);
                    unlisted.erase(it);
                }
        }
    }
}

void RowStore::keepUnlisted(std::string_view filename, PatchState state) {
    auto it = unlisted.find(filename);
    if (it == unlisted.end())
        it = unlisted.emplace(std::string(filename), state).first;
    else
        unlistedNotUpdated -= notUpdatedCount(it->second);
    it->second = state;
    unlistedNotUpdated += notUpdatedCount(state);
}

std::optional<PatchRow> RowStore::row(int64_t index) const {
    std::shared_lock lock(mu);
    if (index < 0 || index >= static_cast<int64_t>(rows.size()))
        return std::nullopt;
    return rows[static_cast<size_t>(index)];
}

std::optional<int64_t> RowStore::updateRow(std::string_view filename, const std::function<void(PatchRow&)>& change) {
    std::unique_lock lock(mu);
    PatchRow* r = find(filename);
    if (!r)
        return std::nullopt;
    rowsNotUpdated -= notUpdatedCount(r->state);
    change(*r);
    rowsNotUpdated += notUpdatedCount(r->state);
    return static_cast<int64_t>(r - rows.data());
}

void RowStore::setState(std::string_view filename, PatchState state) {
    std::unique_lock lock(mu);
    if (PatchRow* r = find(filename)) {
        rowsNotUpdated += notUpdatedCount(state) - notUpdatedCount(r->state);
        r->state = state;
    } else {
        keepUnlisted(filename, state);
    }
}

std::optional<PatchState> RowStore::state(std::string_view filename) const {
    std::shared_lock lock(mu);
    std::optional<PatchState> found;
    if (const PatchRow* r = find(filename))
        found = r->state;
    else if (auto it = unlisted.find(filename); it != unlisted.end())
        found = it->second;
    if (found && !decided(*found))
        return std::nullopt;
    return found;
}

bool RowStore::allUpdated() const {
    std::shared_lock lock(mu);
    return rowsNotUpdated + unlistedNotUpdated == 0;
}

std::map<std::string, PatchState> RowStore::states() const {
    std::shared_lock lock(mu);
    std::map<std::string, PatchState> out;
    for (const auto& r : rows)
        if (decided(r.state))
            out.emplace(r.filename, r.state);
    for (const auto& [name, state] : unlisted)
        if (decided(state))
            out.emplace(name, state);
    return out;
}

} // namespace brantock
