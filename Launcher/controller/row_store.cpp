#include "controller/row_store.h"

#include <algorithm>
#include <mutex>

namespace brantock {

int64_t RowStore::size() const {
    std::shared_lock lock(mu);
    return static_cast<int64_t>(rows.size());
}

void RowStore::setRows(std::vector<PatchRow> newRows) {
    // The old rows are destroyed after the lock is released, so readers never wait on that.
    std::vector<PatchRow> old;
    {
        std::unique_lock lock(mu);
        old.swap(rows);
        rows = std::move(newRows);
    }
}

std::optional<PatchRow> RowStore::row(int64_t index) const {
    std::shared_lock lock(mu);
    if (index < 0 || index >= static_cast<int64_t>(rows.size()))
        return std::nullopt;
    return rows[static_cast<size_t>(index)];
}

std::optional<int64_t> RowStore::updateRow(std::string_view filename, const std::function<void(PatchRow&)>& change) {
    std::unique_lock lock(mu);
    auto it = std::lower_bound(rows.begin(), rows.end(), filename,
                               [](const PatchRow& r, std::string_view name) { return r.filename < name; });
    if (it == rows.end() || it->filename != filename)
        return std::nullopt;
    change(*it);
    return static_cast<int64_t>(it - rows.begin());
}

} // namespace brantock
