#pragma once

// The rows behind the patch list: filled by the controller, read by the window. The
// store is also the one home of every patch's state.

#include "core/register/patch_state.h"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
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

// Rows behind the list. Readers take a copy of one row; a rebuild replaces all rows at once.
// A state is kept in its row; a name without a row (the register dropped it, or a
// download finished for a name no list showed) keeps its last decided state beside the
// rows until a row of that name comes back. Unknown means nothing is decided.
class RowStore {
public:
    int64_t size() const;
    void setRows(std::vector<PatchRow> rows);
    // A copy of row `index`; nullopt outside the rows.
    std::optional<PatchRow> row(int64_t index) const;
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

private:
    // With mu held: the row named `filename`, or nullptr.
    PatchRow* find(std::string_view filename);
    const PatchRow* find(std::string_view filename) const;
    // 1 for a decided state other than Updated, else 0.
    static int64_t notUpdatedCount(PatchState state);
    // With mu held: keeps the state of a name without a row.
    void keepUnlisted(std::string_view filename, PatchState state);

    mutable std::shared_mutex mu;
    std::vector<PatchRow> rows;
    std::map<std::string, PatchState, std::less<>> unlisted; // decided states of names without a row
    int64_t rowsNotUpdated = 0;                              // decided states other than Updated, in rows
    int64_t unlistedNotUpdated = 0;                          // and beside them
};

} // namespace brantock
