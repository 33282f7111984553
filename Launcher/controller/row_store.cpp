#include "controller/row_store.h"

#include <mutex>

namespace brantock {

int64_t PatchTableData::Length() const {
    std::shared_lock lock(mu);
    return static_cast<int64_t>(rows.size());
}

void PatchTableData::SetRows(std::vector<PatchRow> newRows) {
    // The old rows are destroyed after the lock is released, so readers never wait on that.
    std::vector<PatchRow> old;
    {
        std::unique_lock lock(mu);
        old.swap(rows);
        rows = std::move(newRows);
    }
}

std::pair<PatchRow, bool> PatchTableData::GetRow(int64_t index) const {
    std::shared_lock lock(mu);
    if (index < 0 || index >= static_cast<int64_t>(rows.size()))
        return {PatchRow{}, false};
    return {rows[static_cast<size_t>(index)], true};
}

std::shared_ptr<PatchTableData> NewPatchTableData() {
    return std::make_shared<PatchTableData>();
}

std::string stateDisplayText(std::string_view state) {
    if (state == "missing")
        return "Missing";
    if (state == "downloading")
        return "Downloading...";
    if (state == "updated")
        return "Up to date";
    if (state == "pending")
        return "Pending install";
    return "Unknown";
}

} // namespace brantock
