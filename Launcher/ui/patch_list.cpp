// The Qt half of the patch list: a model over the row store, a delegate that paints
// the five cells of a row, the header row and the selection callback.

#include "ui/patch_list.h"

#include "ui/theme.h"

#include <QAbstractListModel>
#include <QComboBox>
#include <QCoreApplication>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPainter>
#include <QPointer>
#include <QResizeEvent>
#include <QScrollBar>
#include <QSortFilterProxyModel>
#include <QStyledItemDelegate>
#include <QThread>
#include <QVBoxLayout>

#include <algorithm>
#include <array>
#include <cctype>
#include <climits>
#include <cmath>
#include <sstream>

namespace brantock {

namespace {

constexpr int textPixelSize = 13;
constexpr int headerPixelSize = 11;
constexpr int cellSlack = 8;                     // room after a cell's widest text
constexpr int iconSize = 12;                     // a state's icon in the status cell
constexpr int iconInset = 6;                     // from the cell's left edge to the icon
constexpr int iconGap = 8;                       // from the icon to the state's word
constexpr int sourceRowRole = patchCellRole + 8; // the row's index in the store
const QString sortUp = QStringLiteral(" \u25B2");
const QString sortDown = QStringLiteral(" \u25BC");
const char* const headerTexts[5] = {QT_TRANSLATE_NOOP("PatchList", "Status"), QT_TRANSLATE_NOOP("PatchList", "Patch"),
                                    QT_TRANSLATE_NOOP("PatchList", "Name"), QT_TRANSLATE_NOOP("PatchList", "Version"),
                                    QT_TRANSLATE_NOOP("PatchList", "Size")};

QString translate(const char* context, const char* text) {
    return QCoreApplication::translate(context, text);
}

QString headerText(int column) {
    return translate("PatchList", headerTexts[column]);
}
const char* const headerNames[5] = {"headerStatus", "headerPatch", "headerName", "headerVersion", "headerSize"};

// What one row shows: the background and the five texts with their colours.
struct RowView {
    PatchState state = PatchState::Unknown;
    bool paused = false; // a missing file whose download was paused part-way
    QColor bg;
    std::array<QString, 5> text;
    std::array<QColor, 5> color;
};

// Two bars: a download held part-way, its bytes kept; not the warning of a missing file.
void paintPausedIcon(QPainter& painter, const QRect& box) {
    const qreal side = std::min(box.width(), box.height());
    const qreal bar = side / 4;
    const QRectF r(box.center().x() - side / 2 + 0.5, box.center().y() - side / 2 + 0.5, side, side);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(colTextSecond);
    painter.drawRoundedRect(QRectF(r.left() + side * 0.2, r.top() + side * 0.15, bar, side * 0.7), 1, 1);
    painter.drawRoundedRect(QRectF(r.right() - side * 0.2 - bar, r.top() + side * 0.15, bar, side * 0.7), 1, 1);
    painter.restore();
}

RowView makeRowTemplate() {
    RowView v;
    v.bg = QColor(0, 0, 0, 0);
    v.text.fill(QStringLiteral("placeholder"));
    v.color = {colTextPrimary, colTextPrimary, colTextPrimary, colTextSecond, colTextSecond};
    return v;
}

QString qs(const std::string& s) {
    return QString::fromStdString(s);
}

// Sets everything that can differ between rows, so a view never keeps another row's
// texts. Leaves `view` untouched when the row no longer exists.
bool updateRow(const RowStore& data, int64_t index, RowView& view) {
    auto found = data.row(index);
    if (!found)
        return false;
    const PatchRow& row = *found;
    if (index % 2 == 1) {
        view.bg = colBgPanel;
        view.bg.setAlpha(180);
    } else {
        view.bg = QColor(0, 0, 0, 0);
    }
    view.state = row.state;
    view.paused = row.paused && row.state == PatchState::Missing;
    view.text[0] = view.paused ? QStringLiteral("  ||  ") + translate("PatchList", "Paused") : qs(statusText(row.state));
    view.color[0] = view.paused ? colTextSecond : stateColor(row.state).value_or(colTextPrimary);
    view.text[1] = qs(row.filename);
    view.color[1] = colTextPrimary;
    view.text[2] = qs(row.displayName);
    view.color[2] = colTextPrimary;
    view.text[3] = qs(row.versionText);
    view.color[3] = colTextSecond;
    view.text[4] = qs(row.sizeText);
    view.color[4] = colTextSecond;
    return true;
}

// The header cells stand over the row cells, indented by the list's focus ring. They
// are placed by hand: a layout would make the header as wide as its cells at least, and
// the window could never become narrower than the list once was.
void placeHeaderCells(QWidget* header, const PatchColumns& columns) {
    for (size_t c = 0; c < 5; ++c)
        if (auto* label = header->findChild<QLabel*>(QString::fromLatin1(headerNames[c])))
            label->setGeometry(focusRingWidth + columns.x[c], 0, columns.width[c], patchHeaderHeight);
}

// What the model, the delegate, the view and the header share: the widths the texts
// need and the cells laid out from them for the view's width.
struct ColumnState {
    std::array<int, 5> content{};
    PatchColumns columns = layOutPatchColumns(patchColumnX(4) + patchColumnWidths[4], std::to_array(patchColumnWidths));
    int width = patchColumnX(4) + patchColumnWidths[4];
    QPointer<QWidget> header;
    int64_t running = -1; // the store's row being downloaded, -1 for none

    void layOut(int newWidth) {
        width = newWidth;
        columns = layOutPatchColumns(width, content);
        if (!header)
            return;
        placeHeaderCells(header, columns);
    }
};

QFont cellFont(QFont font) {
    font.setPixelSize(textPixelSize);
    font.setBold(false);
    font.setItalic(false);
    return font;
}

QFont headerFont(QFont font) {
    font.setPixelSize(headerPixelSize);
    font.setBold(true);
    return font;
}

// The widest text of each column over the header and every row, up to the column's
// design width (the layout gives a column no more); a state's text over every state, so
// the column does not jump when a file changes state. Also notes the row being
// downloaded in `running`: one pass over the rows.
std::array<int, 5> measureContent(const RowStore& store, const QFont& base, int64_t& running) {
    const QFontMetrics cells(cellFont(base));
    const QFontMetrics header(headerFont(base));
    std::array<int, 5> widest{};
    for (size_t c = 0; c < 5; ++c) // with room for the sort arrow
        widest[c] = header.horizontalAdvance(headerText(c) + sortDown);
    for (PatchState state : {PatchState::Missing, PatchState::Downloading, PatchState::Updated, PatchState::Pending,
                             PatchState::Failed, PatchState::Unknown})
        widest[0] =
            std::max(widest[0], iconInset + iconSize + iconGap + cells.horizontalAdvance(qs(stateLabel(state))));
    const ListTextWidths widths(cellFont(base));
    auto full = [](size_t c, int width) { return width + cellSlack >= patchColumnWidths[c]; };
    running = -1;
    store.readRows([&](const RowTable& rows) {
        for (size_t i = 0, n = rows.size(); i < n; ++i) {
            if (rows.state(i) == PatchState::Downloading && running < 0)
                running = static_cast<int64_t>(i);
            if (!full(1, widest[1]))
                widest[1] = std::max(widest[1], widths.of(rows.filename(i)));
            if (!full(3, widest[3]))
                widest[3] = std::max(widest[3], widths.of(rows.versionText(i)));
            if (!full(4, widest[4]))
                widest[4] = std::max(widest[4], widths.of(rows.sizeText(i)));
        }
    });
    for (int& w : widest)
        w += cellSlack;
    return widest;
}

// Item count is what the view was last told; refresh() brings it to the store's
// length by inserting or removing rows, which keeps the selection on its index.
class PatchListModel : public QAbstractListModel {
public:
    PatchListModel(std::shared_ptr<RowStore> rows, std::shared_ptr<ColumnState> columnState, QObject* parent)
        : QAbstractListModel(parent), store(std::move(rows)), columns(std::move(columnState)) {}

    int rowCount(const QModelIndex& parent = QModelIndex()) const override { return parent.isValid() ? 0 : shown; }

    // The display role is the file name; patchCellRole + column the text of that cell.
    // A cell may show its text shortened, so the tooltip and the accessible name carry
    // the whole row.
    QVariant data(const QModelIndex& index, int role) const override {
        if (index.isValid() && role == sourceRowRole)
            return index.row();
        if (index.isValid() && (role == Qt::ToolTipRole || role == Qt::AccessibleTextRole)) {
            auto row = store->row(index.row());
            if (!row)
                return QVariant();
            if (role == Qt::AccessibleTextRole)
                return qs(rowAccessibleText(*row));
            // A failed row says why where the pointer rests.
            return qs(row->problem.empty() ? row->filename : row->filename + "\n" + row->problem);
        }
        int column = role == Qt::DisplayRole ? 1 : role - patchCellRole;
        if (!index.isValid() || column < 0 || column > 4)
            return QVariant();
        RowView view = makeRowTemplate();
        if (!updateRow(*store, index.row(), view))
            return QVariant();
        return view.text[static_cast<size_t>(column)];
    }

    void refresh(const QFont& font) {
        columns->content = measureContent(*store, font, columns->running);
        columns->layOut(columns->width);
        int n = static_cast<int>(std::clamp<int64_t>(store->size(), 0, INT_MAX));
        if (n > shown) {
            beginInsertRows(QModelIndex(), shown, n - 1);
            shown = n;
            endInsertRows();
        } else if (n < shown) {
            beginRemoveRows(QModelIndex(), n, shown - 1);
            shown = n;
            endRemoveRows();
        }
        if (n > 0)
            emit dataChanged(index(0), index(n - 1));
    }

private:
    const std::shared_ptr<RowStore> store;
    const std::shared_ptr<ColumnState> columns;
    int shown = 0;
};

// "1.5 MB" and the like in bytes; -1 for an empty or unreadable size, which sorts first.
double sizeInBytes(const std::string& text) {
    std::istringstream in(text);
    double number = 0;
    std::string unit;
    if (!(in >> number >> unit))
        return -1;
    const std::pair<const char*, double> units[] = {{"B", 1}, {"KB", 1e3}, {"MB", 1e6}, {"GB", 1e9}, {"TB", 1e12}};
    for (const auto& [name, factor] : units)
        if (unit == name)
            return number * factor;
    return -1;
}

// Files that want the player's attention first, those done last.
int stateRank(PatchState state) {
    switch (state) {
    case PatchState::Downloading:
        return 0;
    case PatchState::Failed:
    case PatchState::Missing:
        return 1;
    case PatchState::Pending:
        return 2;
    case PatchState::Unknown:
        return 3;
    case PatchState::Updated:
        return 4;
    }
    return 3;
}

// Texts without regard to case and with runs of digits by their value, so "patch-9"
// comes before "patch-10" (QCollator does that only when Qt was built with ICU).
int naturalCompare(const std::string& a, const std::string& b) {
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (digit(a[i]) && digit(b[j])) {
            size_t ei = i, ej = j;
            while (ei < a.size() && digit(a[ei]))
                ++ei;
            while (ej < b.size() && digit(b[ej]))
                ++ej;
            std::string_view x(a.data() + i, ei - i), y(b.data() + j, ej - j);
            while (x.size() > 1 && x.front() == '0')
                x.remove_prefix(1);
            while (y.size() > 1 && y.front() == '0')
                y.remove_prefix(1);
            if (x.size() != y.size())
                return x.size() < y.size() ? -1 : 1;
            if (int order = x.compare(y); order != 0)
                return order < 0 ? -1 : 1;
            i = ei;
            j = ej;
            continue;
        }
        const int x = std::tolower(static_cast<unsigned char>(a[i])),
                  y = std::tolower(static_cast<unsigned char>(b[j]));
        if (x != y)
            return x < y ? -1 : 1;
        ++i;
        ++j;
    }
    return (a.size() - i) == (b.size() - j) ? 0 : (a.size() - i) < (b.size() - j) ? -1 : 1;
}

// Below, equal to or above zero as `a` sorts before, with or after `b` by `column`.
int compareRows(const PatchRow& a, const PatchRow& b, int column) {
    auto text = [](const std::string& x, const std::string& y) { return naturalCompare(x, y); };
    auto number = [](double x, double y) { return x < y ? -1 : (y < x ? 1 : 0); };
    int order = 0;
    switch (column) {
    case 0:
        order = stateRank(a.state) - stateRank(b.state);
        break;
    case 1:
        break; // the file name decides below
    case 2:
        order = text(a.displayName, b.displayName);
        break;
    case 3:
        order = text(a.versionText, b.versionText);
        break;
    case 4:
        order = number(sizeInBytes(a.sizeText), sizeInBytes(b.sizeText));
        break;
    default:
        return 0;
    }
    return order != 0 ? order : text(a.filename, b.filename);
}

// Sorting and filtering sit between the store's rows and the view. The store keeps its
// order, which is the one the controller's row indices and in-place updates refer to;
// the view shows its rows through this proxy, which also keeps the selection on its row
// when the order changes.
class PatchListProxy : public QSortFilterProxyModel {
public:
    PatchListProxy(std::shared_ptr<RowStore> rows, QObject* parent)
        : QSortFilterProxyModel(parent), store(std::move(rows)) {
        setDynamicSortFilter(true);
    }

    void setSortKey(int column, Qt::SortOrder order) {
        key = column;
        sort(column < 0 ? -1 : 0, order); // the list has one column; `key` picks the cell
    }
    int sortKey() const { return key; }

    void setFilter(PatchFilter shown, const QString& text) {
        filter = shown;
        search = text.trimmed().toStdString();
        invalidateFilter();
    }

protected:
    bool filterAcceptsRow(int sourceRow, const QModelIndex&) const override {
        if (filter == PatchFilter::All && search.empty())
            return true;
        auto row = store->row(sourceRow);
        return row && rowShown(*row, filter, search);
    }

    bool lessThan(const QModelIndex& left, const QModelIndex& right) const override {
        auto a = store->row(left.row()), b = store->row(right.row());
        if (!a || !b)
            return left.row() < right.row();
        int order = compareRows(*a, *b, key);
        return order != 0 ? order < 0 : left.row() < right.row();
    }

private:
    const std::shared_ptr<RowStore> store;
    int key = -1;
    PatchFilter filter = PatchFilter::All;
    std::string search;
};

class PatchRowDelegate : public QStyledItemDelegate {
public:
    PatchRowDelegate(std::shared_ptr<RowStore> rows, std::shared_ptr<ColumnState> columnState, QObject* parent)
        : QStyledItemDelegate(parent), store(std::move(rows)), columns(std::move(columnState)) {}

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        RowView view = makeRowTemplate();
        const QVariant sourceRow = index.data(sourceRowRole);
        if (!sourceRow.isValid() || !updateRow(*store, sourceRow.toInt(), view))
            return; // the rows were replaced; the refresh that follows repaints this one
        // Stripes follow the rows as shown, sorted or filtered.
        if (index.row() % 2 == 1) {
            view.bg = colBgPanel;
            view.bg.setAlpha(180);
        } else {
            view.bg = QColor(0, 0, 0, 0);
        }
        painter->save();
        // The item is a row plus the gap below it; the gap stays unpainted.
        const QRect r(option.rect.x(), option.rect.y(), option.rect.width(), patchRowHeight);
        painter->fillRect(r, view.bg);
        if (option.state & QStyle::State_Selected)
            painter->fillRect(r, themeColor("selection", appliedVariant()));
        else if (option.state & QStyle::State_MouseOver)
            painter->fillRect(r, themeColor("hover", appliedVariant()));

        painter->setFont(cellFont(option.font));
        const QFontMetrics metrics = painter->fontMetrics();
        const PatchColumns& cols = columns->columns;
        for (size_t c = 0; c < 5; ++c) {
            QRect cell(r.x() + cols.x[c], r.y(), cols.width[c], r.height());
            painter->setPen(view.color[c]);
            if (c == 0) {
                // The state as an icon and its word; the cell's text with the symbol stays
                // the model's, for screen readers and tests.
                const QRect icon(cell.x() + iconInset, cell.center().y() - iconSize / 2 + 1, iconSize, iconSize);
                if (view.paused)
                    paintPausedIcon(*painter, icon);
                else
                    paintStateIcon(*painter, icon, view.state);
                cell.setLeft(icon.right() + 1 + iconGap);
                painter->drawText(
                    cell, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                    metrics.elidedText(view.paused ? translate("PatchList", "Paused") : qs(stateLabel(view.state)),
                                       Qt::ElideRight, cell.width()));
                continue;
            }
            // A text too long for its cell is shortened in the middle, where a path's
            // folder and its file's extension both stay readable; it never runs on
            // into the next column.
            painter->drawText(cell, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                              metrics.elidedText(view.text[c], Qt::ElideMiddle, cell.width()));
        }
        painter->restore();
    }

    QSize sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const override {
        return QSize(columns->columns.right(), patchRowHeight + patchRowGap);
    }

private:
    const std::shared_ptr<RowStore> store;
    const std::shared_ptr<ColumnState> columns;
};

class PatchListView : public QListView {
public:
    PatchListView(std::shared_ptr<ColumnState> columnState, QWidget* parent)
        : QListView(parent), columns(std::move(columnState)) {}

    const PatchColumns& currentColumns() const { return columns->columns; }

    // Keeps the running file's row in view, unless the player scrolled it out of view
    // themselves; scrolling back to it follows it again.
    void followRunning() {
        auto* proxy = dynamic_cast<QSortFilterProxyModel*>(model());
        if (!proxy || columns->running < 0)
            return;
        QModelIndex at = proxy->mapFromSource(proxy->sourceModel()->index(static_cast<int>(columns->running), 0));
        if (!at.isValid())
            return; // filtered out
        if (playerScrolled && !viewport()->rect().contains(visualRect(at)))
            return;
        playerScrolled = false;
        scrollTo(at, QAbstractItemView::EnsureVisible);
    }
    void notePlayerScrolled() { playerScrolled = true; }

    // The sorted column's header shows the direction; the others their plain name.
    void markSorted(int column, Qt::SortOrder order) {
        if (!columns->header)
            return;
        for (int c = 0; c < 5; ++c) {
            auto* label = columns->header->findChild<QLabel*>(QString::fromLatin1(headerNames[c]));
            if (!label)
                continue;
            QString text = headerText(c);
            if (c == column)
                text += order == Qt::AscendingOrder ? sortUp : sortDown;
            label->setText(text);
        }
    }

    // The selected row stays selected until another one is chosen: a second click
    // (also with Ctrl) on it changes nothing.
    QItemSelectionModel::SelectionFlags selectionCommand(const QModelIndex& index, const QEvent* event) const override {
        if (index.isValid() && selectionModel() && selectionModel()->isSelected(index))
            return QItemSelectionModel::NoUpdate;
        return QListView::selectionCommand(index, event);
    }

    // A plain single-selection list moves the selection to a neighbour when the selected
    // row goes away, which would report a row the user never chose.
    void rowsAboutToBeRemoved(const QModelIndex& parent, int start, int end) override {
        auto removed = [&](const QModelIndex& i) { return i.isValid() && i.row() >= start && i.row() <= end; };
        if (removed(currentIndex())) {
            const QModelIndexList selected = selectionModel()->selectedRows();
            if (!selected.isEmpty() && removed(selected.first()))
                selectionModel()->clear();
            else
                selectionModel()->clearCurrentIndex();
        }
        QListView::rowsAboutToBeRemoved(parent, start, end);
    }

    // A row without the gap below it: the gap neither hovers nor selects.
    QRect visualRect(const QModelIndex& index) const override {
        QRect r = QListView::visualRect(index);
        if (r.isValid())
            r.setHeight(patchRowHeight);
        return r;
    }

    QModelIndex indexAt(const QPoint& point) const override {
        QModelIndex index = QListView::indexAt(point);
        if (index.isValid() && !visualRect(index).contains(point))
            return QModelIndex();
        return index;
    }

protected:
    // The cells follow the list's width; the name cell takes what the others leave.
    void resizeEvent(QResizeEvent* event) override {
        columns->layOut(viewport()->width());
        QListView::resizeEvent(event);
        viewport()->update();
    }

private:
    const std::shared_ptr<ColumnState> columns;
    bool playerScrolled = false;
};

// Reports a row only when the selection moved to it, and only while it exists both in
// the list and in the store (a rebuild may have shrunk the store before the list caught up).
void connectSelection(QListView* list, std::shared_ptr<RowStore> store, std::function<void(int)> onSelect,
                      std::function<void(int)> onActivate) {
    auto lastReported = std::make_shared<int>(-1);
    auto changed = [list, store, onSelect = std::move(onSelect), lastReported](const QItemSelection&,
                                                                               const QItemSelection&) {
        const QModelIndexList selected = list->selectionModel()->selectedRows();
        if (selected.isEmpty()) {
            *lastReported = -1;
            return;
        }
        const QVariant sourceRow = selected.first().data(sourceRowRole);
        if (!sourceRow.isValid())
            return;
        int row = sourceRow.toInt();
        if (row == *lastReported || row < 0 || row >= store->size())
            return;
        *lastReported = row;
        if (onSelect)
            onSelect(row);
    };
    QObject::connect(list->selectionModel(), &QItemSelectionModel::selectionChanged, list, changed);
    if (onActivate) {
        QObject::connect(list, &QAbstractItemView::activated, list,
                         [store, onActivate = std::move(onActivate)](const QModelIndex& index) {
                             const QVariant sourceRow = index.data(sourceRowRole);
                             if (sourceRow.isValid() && sourceRow.toInt() >= 0 && sourceRow.toInt() < store->size())
                                 onActivate(sourceRow.toInt());
                         });
        return;
    }
    // Enter (or a double click) on the selected row asks for it again, as a new selection would.
    QObject::connect(list, &QAbstractItemView::activated, list, [lastReported, changed](const QModelIndex&) {
        *lastReported = -1;
        changed({}, {});
    });
}

// A click on a header cell sorts by its column; a second click turns the order round.
class HeaderClicks : public QObject {
public:
    HeaderClicks(QListView* view, QObject* parent) : QObject(parent), list(view) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::MouseButtonRelease)
            return false;
        for (int c = 0; c < 5; ++c) {
            if (watched->objectName() != QLatin1String(headerNames[c]))
                continue;
            auto* proxy = dynamic_cast<PatchListProxy*>(list->model());
            Qt::SortOrder order = Qt::AscendingOrder;
            if (proxy && proxy->sortKey() == c && proxy->sortOrder() == Qt::AscendingOrder)
                order = Qt::DescendingOrder;
            sortPatchList(list, c, order);
            return true;
        }
        return false;
    }

private:
    QListView* list;
};

// The filter choice and the search field, for the window to place near the list.
QWidget* buildTools(QListView* list, QWidget* parent) {
    auto* tools = new QWidget(parent);
    tools->setObjectName(QStringLiteral("patchListTools"));
    auto* row = new QHBoxLayout(tools);
    row->setContentsMargins(0, 0, 0, 0);
    auto* filter = new QComboBox(tools);
    filter->setObjectName(QStringLiteral("patchFilter"));
    filter->addItem(translate("PatchList", "All"));
    filter->addItem(translate("PatchList", "Needs attention"));
    filter->setAccessibleName(translate("PatchList", "Show files"));
    auto* search = new QLineEdit(tools);
    search->setObjectName(QStringLiteral("patchSearch"));
    search->setPlaceholderText(translate("PatchList", "Search files"));
    search->setAccessibleName(translate("PatchList", "Search files"));
    search->setClearButtonEnabled(true);
    search->setFixedWidth(180);
    row->addWidget(filter);
    row->addWidget(search);
    auto apply = [list, filter, search] {
        filterPatchList(list, filter->currentIndex() == 1 ? PatchFilter::NeedsAttention : PatchFilter::All,
                        search->text());
    };
    QObject::connect(filter, &QComboBox::currentIndexChanged, list, apply);
    QObject::connect(search, &QLineEdit::textChanged, list, apply);
    tools->hide(); // shown where the window puts it
    return tools;
}

} // namespace

bool rowShown(const PatchRow& row, PatchFilter filter, std::string_view search) {
    if (filter == PatchFilter::NeedsAttention && row.state != PatchState::Missing && row.state != PatchState::Pending &&
        row.state != PatchState::Failed)
        return false;
    if (search.empty())
        return true;
    const QString needle = QString::fromUtf8(search.data(), static_cast<qsizetype>(search.size()));
    return qs(row.filename).contains(needle, Qt::CaseInsensitive) ||
           qs(row.displayName).contains(needle, Qt::CaseInsensitive);
}

void sortPatchList(QListView* list, int column, Qt::SortOrder order) {
    auto* proxy = list ? dynamic_cast<PatchListProxy*>(list->model()) : nullptr;
    if (!proxy)
        return;
    proxy->setSortKey(column < 0 || column > 4 ? -1 : column, order);
    if (auto* view = dynamic_cast<PatchListView*>(list))
        view->markSorted(proxy->sortKey(), order);
}

void filterPatchList(QListView* list, PatchFilter filter, const QString& search) {
    if (auto* proxy = list ? dynamic_cast<PatchListProxy*>(list->model()) : nullptr)
        proxy->setFilter(filter, search);
}

int patchSourceRow(const QListView* list, int viewRow) {
    if (!list || !list->model())
        return -1;
    const QVariant row = list->model()->index(viewRow, 0).data(sourceRowRole);
    return row.isValid() ? row.toInt() : -1;
}

ListTextWidths::ListTextWidths(const QFont& font) : metrics(font) {
    for (char c = ' '; c < 127; ++c)
        advance[static_cast<size_t>(c)] = metrics.horizontalAdvance(QChar(c));
}

int ListTextWidths::of(std::string_view text) const {
    qreal sum = 0;
    for (char c : text) {
        if (c < ' ' || c > '~')
            return static_cast<int>(std::ceil(metrics.horizontalAdvance(QString::fromUtf8(text.data(), qsizetype(text.size())))));
        sum += advance[static_cast<size_t>(c)];
    }
    return static_cast<int>(std::ceil(sum));
}

std::string stateLabel(PatchState state) {
    const char* word = QT_TRANSLATE_NOOP("PatchList", "Unknown");
    switch (state) {
    case PatchState::Missing:
        word = QT_TRANSLATE_NOOP("PatchList", "Missing");
        break;
    case PatchState::Downloading:
        word = QT_TRANSLATE_NOOP("PatchList", "Downloading...");
        break;
    case PatchState::Updated:
        word = QT_TRANSLATE_NOOP("PatchList", "Up to date");
        break;
    case PatchState::Pending:
        word = QT_TRANSLATE_NOOP("PatchList", "Pending install");
        break;
    case PatchState::Failed:
        word = QT_TRANSLATE_NOOP("PatchList", "Failed");
        break;
    case PatchState::Unknown:
        break;
    }
    return translate("PatchList", word).toStdString();
}

std::string statusText(PatchState state) {
    return "  " + stateSymbol(state).value_or("") + "  " + stateLabel(state);
}

std::string rowAccessibleText(const PatchRow& row) {
    bool paused = row.paused && row.state == PatchState::Missing;
    std::string text =
        row.filename + ", " + (paused ? translate("PatchList", "Paused").toStdString() : stateLabel(row.state));
    if (!row.versionText.empty())
        text += translate("PatchList", ", version %1").arg(qs(row.versionText)).toStdString();
    if (!row.sizeText.empty())
        text += ", " + row.sizeText;
    if (!row.problem.empty())
        text += ", " + row.problem;
    return text;
}

PatchColumns layOutPatchColumns(int width, const std::array<int, 5>& content) {
    PatchColumns out;
    int fixed = 0;
    for (size_t c = 0; c < 5; ++c) {
        if (c == 2)
            continue;
        out.width[c] = std::clamp(content[c], 0, patchColumnWidths[c]);
        fixed += out.width[c];
    }
    const int gaps = 4 * patchCellGap;
    out.width[2] = std::max(patchNameMinimum, width - fixed - gaps);
    int overflow = fixed + out.width[2] + gaps - width;
    if (overflow > 0 && out.width[1] > patchPatchMinimum)
        out.width[1] -= std::min(overflow, out.width[1] - patchPatchMinimum);
    int x = 0;
    for (size_t c = 0; c < 5; ++c) {
        out.x[c] = x;
        x += out.width[c] + patchCellGap;
    }
    return out;
}

PatchColumns patchColumnsOf(const QListView* list) {
    if (auto* view = dynamic_cast<const PatchListView*>(list))
        return view->currentColumns();
    return layOutPatchColumns(list ? list->viewport()->width() : 0, std::to_array(patchColumnWidths));
}

QWidget* buildHeaderRow(QWidget* parent) {
    auto* header = new QWidget(parent);
    header->setObjectName(QStringLiteral("patchListHeader"));
    const QFont font = headerFont(header->font());
    for (int c = 0; c < 5; ++c) {
        auto* text = new QLabel(headerText(c), header);
        text->setObjectName(QString::fromLatin1(headerNames[c]));
        text->setProperty("textObject", true);

        text->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
        text->setFont(font);
        QPalette pal = text->palette();
        pal.setColor(QPalette::WindowText, colTextSecond);
        text->setPalette(pal);
    }
    placeHeaderCells(header,
                     layOutPatchColumns(patchColumnX(4) + patchColumnWidths[4], std::to_array(patchColumnWidths)));
    header->setFixedHeight(patchHeaderHeight);
    return header;
}

PatchList createPatchList(std::shared_ptr<RowStore> data, std::function<void(int)> onSelect, QWidget* parent,
                          std::function<void(int)> onActivate) {
    auto* combined = new QWidget(parent);
    combined->setObjectName(QStringLiteral("patchListContainer"));
    auto* box = new QVBoxLayout(combined);
    box->setContentsMargins(0, 0, 0, 0);
    box->setSpacing(patchCellGap);

    auto columns = std::make_shared<ColumnState>();
    auto* list = new PatchListView(columns, combined);
    list->setObjectName(QStringLiteral("patchList"));
    list->setAccessibleName(translate("PatchList", "Patch files"));
    list->setAccessibleDescription(translate(
        "PatchList", "Every patch file with its state, version and size. Enter on a missing file downloads it."));
    auto* proxy = new PatchListProxy(data, list);
    proxy->setSourceModel(new PatchListModel(data, columns, list));
    list->setModel(proxy);
    list->setItemDelegate(new PatchRowDelegate(data, columns, list));
    // At least one row shows however small the window gets.
    list->setMinimumHeight(patchRowHeight + patchRowGap);
    list->setSelectionMode(QAbstractItemView::SingleSelection);
    list->setSelectionBehavior(QAbstractItemView::SelectRows);
    list->setUniformItemSizes(true);
    list->setSpacing(0);
    list->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    list->setFrameShape(QFrame::NoFrame);
    list->setEditTriggers(QAbstractItemView::NoEditTriggers);
    list->setMouseTracking(true);
    list->viewport()->setAttribute(Qt::WA_Hover);
    // The gaps between rows show the window behind the list.
    list->setAutoFillBackground(false);
    list->viewport()->setAutoFillBackground(false);
    connectSelection(list, data, std::move(onSelect), std::move(onActivate));
    // Scroll bar actions are the player's own: a drag, the wheel, a click beside the handle.
    QObject::connect(list->verticalScrollBar(), &QAbstractSlider::actionTriggered, list,
                     [list] { list->notePlayerScrolled(); });

    QWidget* header = buildHeaderRow(combined);
    columns->header = header;
    auto* clicks = new HeaderClicks(list, header);
    for (QLabel* label : header->findChildren<QLabel*>()) {
        label->installEventFilter(clicks);
        label->setCursor(Qt::PointingHandCursor);
        label->setToolTip(translate("PatchList", "Sort by this column"));
    }
    columns->content = measureContent(*data, list->font(), columns->running);
    columns->layOut(columns->width);
    box->addWidget(header);
    box->addWidget(list, 1);
    return PatchList{list, combined, buildTools(list, combined)};
}

void refreshPatchList(QListView* list) {
    if (!list)
        return;
    if (QThread::currentThread() != list->thread()) {
        // Dropped if the list is gone by the time the GUI thread gets to it.
        QMetaObject::invokeMethod(
            list, [list] { refreshPatchList(list); }, Qt::QueuedConnection);
        return;
    }
    auto* proxy = dynamic_cast<QSortFilterProxyModel*>(list->model());
    if (auto* model = dynamic_cast<PatchListModel*>(proxy ? proxy->sourceModel() : list->model()))
        model->refresh(list->font());
    if (auto* view = dynamic_cast<PatchListView*>(list))
        view->followRunning();
    list->viewport()->update();
}

} // namespace brantock
