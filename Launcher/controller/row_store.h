#pragma once

// The rows behind the patch list: filled by the controller, read by the window.

#include "core/register/patch_state.h"

#include <cstdint>
#include <functional>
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
};

// Rows behind the list. Readers take a copy of one row; a rebuild replaces all rows at once.
class RowStore {
public:
    int64_t size() const;
    void setRows(std::vector<PatchRow> rows);
    // A copy of row `index`; nullopt outside the rows.
    std::optional<PatchRow> row(int64_t index) const;
    // Changes the row named `filename` in place and returns its index; nullopt when no
    // row has that name. Rows are in ascending byte order of their names.
    std::optional<int64_t> updateRow(std::string_view filename, const std::function<void(PatchRow&)>& change);

private:
    mutable std::shared_mutex mu;
    std::vector<PatchRow> rows;
};

} // namespace brantock
