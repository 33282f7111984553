#pragma once

// The rows behind the patch list: filled by the controller, read by the window.

#include "core/patch_state.h"

#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <string>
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

private:
    mutable std::shared_mutex mu;
    std::vector<PatchRow> rows;
};

} // namespace brantock
