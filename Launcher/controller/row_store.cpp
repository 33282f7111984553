/*
 * Keeps the rows of the patch list in packed form and the state of every patch, with or without a
 * row. The table stores all texts in one buffer and hands out copies or views. The store wraps it
 * in a shared mutex, finds rows by binary search and moves decided states between the rows and a
 * side map when the list is replaced. Two running counts of states other than Updated follow every
 * such change, so that asking whether everything is updated needs no pass over the rows.
 */
#include "controller/row_store.h"

#include <algorithm>
#include <mutex>
#include <cstdint>

namespace brantock {

namespace {

bool decided(PatchState state) {
    return state != PatchState::Unknown;
}

} // namespace

RowTable::RowTable(const std::vector<PatchRow>& list) {
    reserve(list.size());
    for (const auto& row : list)
        add(row);
}

RowTable::RowTable(std::initializer_list<PatchRow> list) {
    reserve(list.size());
    for (const auto& row : list)
        add(row);
}

void RowTable::reserve(size_t count) {
    rows.reserve(count);
}

void RowTable::shrinkToFit() {
    rows.shrink_to_fit();
    texts.shrink_to_fit();
}

void RowTable::add(const PatchRow& row) {
    add(row.filename, row.state, row.displayName, row.versionText, row.sizeText, row.description, row.problem,
        row.paused);
}

void RowTable::add(std::string_view filename, PatchState state, std::string_view displayName,
                   std::string_view versionText, std::string_view sizeText, std::string_view description,
                   std::string_view problem, bool paused) {
    Packed row;
    row.state = state;
    row.paused = paused;
    place(row, {filename, displayName, versionText, sizeText, description, problem});
    rows.push_back(row);
}

// Changes only `row` and the buffer; the caller puts the row into the table. The order of `fields`
// must be that of the enum `Field`, since a text is later found by its position alone.
void RowTable::place(Packed& row, const std::array<std::string_view, Fields>& fields) {
    row.at = texts.size();
    for (size_t f = 0; f < Fields; ++f) {
        // No row has a text of 4 GiB: the register's whole size is bounded far below that.
        std::string_view field = fields[f].substr(0, UINT32_MAX);
        row.length[f] = static_cast<uint32_t>(field.size());
        texts.append(field);
    }
}

// A text starts after the lengths of the fields before it: with lengths 5 and 3 for the first two,
// the version text begins at `at` + 8. The view holds only until the buffer next changes.
std::string_view RowTable::text(size_t index, Field field) const {
    const Packed& row = rows[index];
    size_t at = row.at;
    for (size_t f = 0; f < field; ++f)
        at += row.length[f];
    return std::string_view(texts).substr(at, row.length[field]);
}

PatchRow RowTable::operator[](size_t index) const {
    const Packed& row = rows[index];
    PatchRow out;
    out.filename = text(index, Filename);
    out.state = row.state;
    out.displayName = text(index, DisplayName);
    out.versionText = text(index, VersionText);
    out.sizeText = text(index, SizeText);
    out.description = text(index, Description);
    out.problem = text(index, Problem);
    out.paused = row.paused;
    return out;
}

void RowTable::change(size_t index, const std::function<void(PatchRow&)>& apply) {
    // The callback works on a full copy, so the views taken from it below do not point into the
    // buffer that `place` may reallocate.
    PatchRow changed = (*this)[index];
    apply(changed);
    Packed& row = rows[index];
    row.state = changed.state;
    row.paused = changed.paused;
    std::array<std::string_view, Fields> now{changed.filename,    changed.displayName, changed.versionText,
                                             changed.sizeText,    changed.description, changed.problem};
    bool same = true;
    for (size_t f = 0; f < Fields; ++f)
        same = same && now[f] == text(index, static_cast<Field>(f));
    // A change of state or pause mark alone ends here and costs no buffer space.
    if (same)
        return;
    // Changed texts go to the end; the old ones stay until they are most of the buffer,
    // so that a long run of failures and retries does not grow it without end.
    size_t old = 0;
    for (uint32_t length : row.length)
        old += length;
    // All six texts are written anew even if one differs, so the whole old length goes out of use.
    stale += old;
    place(row, now);
    // Both limits must be passed: more than 1 MiB unused, and more than half the buffer. With 1.5
    // MiB unused, a buffer of 4 MiB stays and one of 2.5 MiB is packed.
    if (stale > (1u << 20) && stale > texts.size() / 2) {
        RowTable packed;
        packed.reserve(rows.size());
        // Copies only the texts in use. The move then also brings over the new table's `stale` of
        // 0.
        for (size_t i = 0; i < rows.size(); ++i)
            packed.add((*this)[i]);
        *this = std::move(packed);
    }
}

int64_t RowStore::size() const {
    std::shared_lock lock(mu);
    return static_cast<int64_t>(rows.size());
}

// Added and subtracted around every change of a state, which keeps both counts exact. Unknown
// counts as 0, so an undecided row does not hold back `allUpdated`.
int64_t RowStore::notUpdatedCount(PatchState state) {
    return decided(state) && state != PatchState::Updated ? 1 : 0;
}

std::optional<size_t> RowStore::find(std::string_view filename) const {
    // Rows are in ascending byte order of their names.
    size_t low = 0, high = rows.size();
    // Narrows to the first name not below `filename`. Searching d in a, c, e goes to c, then e,
    // and ends at e, which is not d, so the result is nullopt.
    while (low < high) {
        size_t mid = low + (high - low) / 2;
        if (rows.filename(mid) < filename)
            low = mid + 1;
        else
            high = mid;
    }
    if (low == rows.size() || rows.filename(low) != filename)
        return std::nullopt;
    return low;
}

// The new rows must already be in ascending byte order, as nothing here sorts them and both this
// walk and `find` rely on it.
void RowStore::setRows(RowTable newRows) {
    // The old rows are destroyed after the lock is released, so readers never wait on that.
    RowTable old;
    newRows.shrinkToFit();
    {
        std::unique_lock lock(mu);
        std::swap(old, rows);
        rows = std::move(newRows);
        // A decided state outlives its row: the name keeps it until a row of it comes back.
        // Both lists are in byte order: one walk pairs them.
        size_t next = 0;
        for (size_t i = 0; i < old.size(); ++i) {
            std::string_view name = old.filename(i);
            while (next < rows.size() && rows.filename(next) < name)
                ++next;
            // Only names missing from the new rows are kept aside; for the others the new row's
            // state replaces the old one, even when it is Unknown.
            if (decided(old.state(i)) && (next == rows.size() || rows.filename(next) != name))
                keepUnlisted(name, old.state(i));
        }
        rowsNotUpdated = 0;
        // Counts the new rows from zero and drops the side entry of each name that has a row
        // again, so no name is counted twice. If a was Failed and had no row, its 1 leaves
        // `unlistedNotUpdated` and the new row's state counts instead.
        for (size_t i = 0; i < rows.size(); ++i) {
            rowsNotUpdated += notUpdatedCount(rows.state(i));
            if (!unlisted.empty())
                if (auto it = unlisted.find(rows.filename(i)); it != unlisted.end()) {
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
    // By now the count no longer includes the entry's former state: a new entry never added to it,
    // and an existing one was just taken off.
    it->second = state;
    unlistedNotUpdated += notUpdatedCount(state);
}

void RowStore::readRows(const std::function<void(const RowTable&)>& read) const {
    std::shared_lock lock(mu);
    read(rows);
}

std::optional<PatchRow> RowStore::row(int64_t index) const {
    std::shared_lock lock(mu);
    if (index < 0 || index >= static_cast<int64_t>(rows.size()))
        return std::nullopt;
    return rows[static_cast<size_t>(index)];
}

std::set<std::string, std::less<>> RowStore::pausedNames() const {
    std::shared_lock lock(mu);
    std::set<std::string, std::less<>> names;
    // The names are copied into the set, so the result stays valid once the lock is released.
    for (size_t i = 0; i < rows.size(); ++i)
        if (rows.paused(i))
            names.emplace(rows.filename(i));
    return names;
}

std::optional<int64_t> RowStore::updateRow(std::string_view filename, const std::function<void(PatchRow&)>& change) {
    std::unique_lock lock(mu);
    std::optional<size_t> at = find(filename);
    if (!at)
        return std::nullopt;
    // Taken off before the callback and added back after it, because the callback may change the
    // state. It runs under the exclusive lock, so it must not call the store, and it must leave
    // the filename alone or the order `find` needs is lost.
    rowsNotUpdated -= notUpdatedCount(rows.state(*at));
    rows.change(*at, change);
    rowsNotUpdated += notUpdatedCount(rows.state(*at));
    return static_cast<int64_t>(*at);
}

void RowStore::setState(std::string_view filename, PatchState state) {
    std::unique_lock lock(mu);
    if (std::optional<size_t> at = find(filename)) {
        // Adds only the difference: Updated to Failed gives +1, Failed to Missing gives 0.
        rowsNotUpdated += notUpdatedCount(state) - notUpdatedCount(rows.state(*at));
        rows.setState(*at, state);
    } else {
        keepUnlisted(filename, state);
    }
}

std::optional<PatchState> RowStore::state(std::string_view filename) const {
    std::shared_lock lock(mu);
    std::optional<PatchState> found;
    if (std::optional<size_t> at = find(filename))
        found = rows.state(*at);
    else if (auto it = unlisted.find(filename); it != unlisted.end())
        found = it->second;
    // A row can be Unknown, and `setState` can store Unknown beside the rows; both read as no
    // decision.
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
    // Rows come in ascending order, so each insertion belongs at the end and the hint spares the
    // search. Names from the side map can fall anywhere and are inserted without one.
    for (size_t i = 0; i < rows.size(); ++i)
        if (decided(rows.state(i)))
            out.emplace_hint(out.end(), std::string(rows.filename(i)), rows.state(i));
    for (const auto& [name, state] : unlisted)
        if (decided(state))
            out.emplace(name, state);
    return out;
}

} // namespace brantock
