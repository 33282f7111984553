#pragma once

// The rows behind the patch list: filled by the controller, read by the window.

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brantock {

// One ready-to-show row; every field is finished text.
struct PatchRow {
    std::string Filename;
    std::string State; // "missing", "downloading", "updated" or "pending"
    std::string DisplayName;
    std::string VersionText;
    std::string SizeText;
    std::string Description; // shown below the list for the selected row
};

// Rows behind the list. Readers take a copy of one row; a rebuild replaces all rows at once.
class PatchTableData {
public:
    int64_t Length() const;
    void SetRows(std::vector<PatchRow> rows);
    // A copy of row `index` and true; an empty row and false outside the rows.
    std::pair<PatchRow, bool> GetRow(int64_t index) const;

private:
    mutable std::shared_mutex mu;
    std::vector<PatchRow> rows;
};

std::shared_ptr<PatchTableData> NewPatchTableData();

// "Missing", "Downloading...", "Up to date", "Pending install", or "Unknown".
std::string stateDisplayText(std::string_view state);

} // namespace brantock
