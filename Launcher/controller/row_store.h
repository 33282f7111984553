#pragma once

// The rows behind the patch list: filled by the controller, read by the window.

#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace brantock {

// One ready-to-show row; every field is finished text.
struct PatchRow {
    std::string filename;
    std::string state; // "missing", "downloading", "updated" or "pending"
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

// "Missing", "Downloading...", "Up to date", "Pending install", or "Unknown".
std::string stateDisplayText(std::string_view state);

} // namespace brantock
