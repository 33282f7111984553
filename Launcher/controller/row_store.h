#pragma once

// The rows behind the patch list: filled by the controller, read by the window. The
// store is also the one home of every patch's state.

#include "core/register/patch_state.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace brantock {

// One ready-to-show row; every text is finished.
struct PatchRow {
    std::string filename;
    PatchState state = PatchState::Unknown;
    std::string displayName;
    std::string versionText;
    std::string sizeText;
    std::string description; // shown below the list for the selected row
    std::string problem;     // why its last download failed; empty unless it did
    bool paused = false;     // its download was paused part-way: its bytes are kept
};

// Rows packed for lists of a hundred thousand files: the texts of all rows lie in one
// buffer, so a row costs its bytes and a few offsets rather than seven strings. A row
// is handed out as a PatchRow copy.
class RowTable {
public:
    RowTable() = default;
    RowTable(const std::vector<PatchRow>& rows);
    RowTable(std::initializer_list<PatchRow> rows);

    void reserve(size_t rows);
    // Gives back what growing the table reserved beyond its rows.
    void shrinkToFit();
    void add(const PatchRow& row);
    void add(std::string_view filename, PatchState state, std::string_view displayName, std::string_view versionText,
             std::string_view sizeText, std::string_view description, std::string_view problem = {},
             bool paused = false);

    size_t size() const { return rows.size(); }
    bool empty() const { return rows.empty(); }
    PatchRow operator[](size_t index) const;
    std::string_view filename(size_t index) const { return text(index, Filename); }
    std::string_view versionText(size_t index) const { return text(index, VersionText); }
    std::string_view sizeText(size_t index) const { return text(index, SizeText); }
    PatchState state(size_t index) const { return rows[index].state; }
    void setState(size_t index, PatchState state) { rows[index].state = state; }
    bool paused(size_t index) const { return rows[index].paused; }
    void setPaused(size_t index, bool paused) { rows[index].paused = paused; }
    // Applies `change` to a copy of row `index` and keeps what it changed.
    void change(size_t index, const std::function<void(PatchRow&)>& change);

    // Walks the rows as PatchRow copies.
    class Iterator {
    public:
        using value_type = PatchRow;
        using difference_type = std::ptrdiff_t;
        Iterator(const RowTable& table, size_t at) : table(&table), at(at) {}
        PatchRow operator*() const { return (*table)[at]; }
        Iterator& operator++() {
            ++at;
            return *this;
        }
        bool operator==(const Iterator& other) const { return at == other.at; }

    private:
        const RowTable* table;
        size_t at;
    };
    Iterator begin() const { return {*this, 0}; }
    Iterator end() const { return {*this, rows.size()}; }

private:
    enum Field { Filename, DisplayName, VersionText, SizeText, Description, Problem, Fields };
    struct Packed {
        uint64_t at = 0; // where the row's texts begin in `texts`, one after the other
        std::array<uint32_t, Fields> length{};
        PatchState state = PatchState::Unknown;
        bool paused = false;
    };
    std::string_view text(size_t index, Field field) const;
    // Writes the texts of a row at the end of the buffer.
    void place(Packed& row, const std::array<std::string_view, Fields>& fields);

    std::vector<Packed> rows;
    std::string texts;
    size_t stale = 0; // bytes of `texts` that changed rows no longer use
};

// Rows behind the list. Readers take a copy of one row; a rebuild replaces all rows at once.
// A state is kept in its row; a name without a row (the register dropped it, or a
// download finished for a name no list showed) keeps its last decided state beside the
// rows until a row of that name comes back. Unknown means nothing is decided.
class RowStore {
public:
    int64_t size() const;
    void setRows(RowTable rows);
    // A copy of row `index`; nullopt outside the rows.
    std::optional<PatchRow> row(int64_t index) const;
    // Runs `read` over all rows at once, under the store's lock and without copying
    // them: for a pass over a hundred thousand rows. `read` must not call the store.
    void readRows(const std::function<void(const RowTable&)>& read) const;
    // Changes the row named `filename` in place and returns its index; nullopt when no
    // row has that name. Rows are in ascending byte order of their names.
    std::optional<int64_t> updateRow(std::string_view filename, const std::function<void(PatchRow&)>& change);

    // Sets the state of `filename`, in its row when it has one.
    void setState(std::string_view filename, PatchState state);
    // The decided state of `filename`; nullopt when none is.
    std::optional<PatchState> state(std::string_view filename) const;
    // Whether every decided state is Updated.
    bool allUpdated() const;
    // Every decided state, by name.
    std::map<std::string, PatchState> states() const;
    // The names of the rows marked paused.
    std::set<std::string, std::less<>> pausedNames() const;

private:
    // With mu held: the index of the row named `filename`.
    std::optional<size_t> find(std::string_view filename) const;
    // 1 for a decided state other than Updated, else 0.
    static int64_t notUpdatedCount(PatchState state);
    // With mu held: keeps the state of a name without a row.
    void keepUnlisted(std::string_view filename, PatchState state);

    mutable std::shared_mutex mu;
    RowTable rows;
    std::map<std::string, PatchState, std::less<>> unlisted; // decided states of names without a row
    int64_t rowsNotUpdated = 0;                              // decided states other than Updated, in rows
    int64_t unlistedNotUpdated = 0;                          // and beside them
};

} // namespace brantock
