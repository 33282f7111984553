#pragma once

// The Qt list that shows the row store under a header row that sorts it, with a filter
// and a search field beside it.

#include "controller/row_store.h"

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <QFontMetricsF>
#include <Qt>

class QListView;
class QString;
class QWidget;

namespace brantock {

// "Missing", "Downloading...", "Up to date", "Pending install", "Failed", or "Unknown".
std::string stateLabel(PatchState state);
// The "Status" cell of a state: two spaces, its symbol, two spaces, its label.
std::string statusText(PatchState state);
// What a screen reader says for a row, also its accessible name in the list:
// "<file name>, <state label>, version <version text>, <size text>, <problem>" ("Paused"
// in place of "Missing" for a paused download); an empty version, size or problem is
// left out with its comma.
std::string rowAccessibleText(const PatchRow& row);

// The width of a cell's text in a list of many rows, in the list's font. Printable
// ASCII adds up its characters' advances, which is the shaped width but for kerning
// (which only narrows such text, and the cell keeps some room after it anyway); any
// other text is shaped. Measuring every name of a large register this way takes
// milliseconds where shaping each took about a second.
class ListTextWidths {
public:
    explicit ListTextWidths(const QFont& font);
    int of(std::string_view text) const;

private:
    QFontMetricsF metrics;
    std::array<qreal, 128> advance{};
};

// Geometry of the header and the rows, in device-independent units. The widths are the
// design's at the window's preferred size; see layOutPatchColumns for other widths.
inline constexpr int patchColumnWidths[5] = {160, 130, 260, 100, 70};
inline constexpr int patchCellGap = 6; // between neighbouring cells, and between the header and the list
inline constexpr int patchRowHeight = 32;
inline constexpr int patchRowGap = 6;
inline constexpr int patchHeaderHeight = 24;

// Left edge of cell `column` (0-4) from the row's left edge.
constexpr int patchColumnX(int column) {
    int x = 0;
    for (int c = 0; c < column; ++c)
        x += patchColumnWidths[c] + patchCellGap;
    return x;
}

// The cells of a row across a list `width` wide, each given by its left edge and width.
// Status, Patch, Version and Size take what their widest text needs (`content`, header
// included), at most their design width; Name takes the rest, at least
// patchNameMinimum. When even that does not fit, Patch gives way down to
// patchPatchMinimum before the row runs past the right edge.
inline constexpr int patchNameMinimum = 80;
inline constexpr int patchPatchMinimum = 90;
struct PatchColumns {
    std::array<int, 5> x{};
    std::array<int, 5> width{};
    int right() const { return x[4] + width[4]; }
};
PatchColumns layOutPatchColumns(int width, const std::array<int, 5>& content);
// The columns the list `list` paints with now.
PatchColumns patchColumnsOf(const QListView* list);

// Item data role of the list's model that holds the text of cell `column` (0-4) at
// patchCellRole + column; equal to Qt::UserRole. These are the row's texts as stored;
// a cell too narrow for its text shows it shortened in the middle ("Extensions/k...ui.lua"),
// and the row's tooltip is its whole file name.
inline constexpr int patchCellRole = 0x0100;

// The list widget bound to `data` and the container with the header row on top.
// `onSelect` (may be empty) receives the index of a row that became selected;
// `onActivate` the index of a row the player pressed Enter on or double-clicked (when
// empty, that reports the row to `onSelect` again).
// `tools` holds the filter choice ("patchFilter") and the search field ("patchSearch");
// it starts hidden, for the window to place and show.
struct PatchList {
    QListView* list = nullptr;
    QWidget* combined = nullptr;
    QWidget* tools = nullptr;
};
PatchList createPatchList(std::shared_ptr<RowStore> data, std::function<void(int)> onSelect, QWidget* parent = nullptr,
                          std::function<void(int)> onActivate = {});

// Which rows the list shows: all, or those that need the player (Missing or Pending),
// narrowed to names holding `search` (in the file or the display name, any case).
enum class PatchFilter { All, NeedsAttention };
bool rowShown(const PatchRow& row, PatchFilter filter, std::string_view search);
void filterPatchList(QListView* list, PatchFilter filter, const QString& search);
// Sorts the shown rows by cell `column` (0-4; by state the files that need the player
// come first), or back into the store's order for -1. The store's order never changes;
// the rows are mapped, and the header shows the sorted column's direction.
void sortPatchList(QListView* list, int column, Qt::SortOrder order);
// The store's index of the row shown at `viewRow`; -1 outside the shown rows.
int patchSourceRow(const QListView* list, int viewRow);

// Makes the list take the store's current rows and repaints the visible ones. Rows are
// inserted or removed, never reset, so the selection stays on its index. Called from
// another thread it posts itself to the list's thread.
void refreshPatchList(QListView* list);

// Five cells "Status", "Patch", "Name", "Version", "Size" aligned with the row cells.
QWidget* buildHeaderRow(QWidget* parent = nullptr);

} // namespace brantock
