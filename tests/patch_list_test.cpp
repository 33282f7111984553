/*
 * Builds a patch list widget over a shared row store and checks what it lays out, paints, speaks,
 * sorts and reports. A widget test fills the store, asks the list to refresh, lets Qt deliver its
 * events, and then reads model texts, geometry, painted pixels or the indices given to the
 * selection callback. Changing the store and refreshing the list are separate steps, so some tests
 * stop between them to see how the list copes with rows that are gone. Shown rows and store rows
 * have the same numbers until a sort or filter is applied; from then on patchSourceRow leads from
 * one to the other. The rules for status texts, column widths and filtering are plain functions
 * and are tested without a window.
 */
#include "ui/patch_list.h"
#include "ui/theme.h"

#include <QHelpEvent>
#include <QLabel>
#include <QListView>
#include <QPainter>
#include <QScrollBar>
#include <QSignalSpy>
#include <QStyleOptionViewItem>
#include <QTest>
#include <QToolTip>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

using namespace brantock;

namespace {

// Object names of the header labels in column order, so the array index is also the column number
// used for cells and widths.
const char* const headerNames[5] = {"headerStatus", "headerPatch", "headerName", "headerVersion", "headerSize"};

// The generation is part of the file name, display name, version and description, so a row left
// over from an earlier fill can be told from a new one with the same index: generation 1, row 2 is
// "patch-1-2.MPQ".
std::vector<PatchRow> makeRows(int count, PatchState state = PatchState::Missing, int generation = 0) {
    std::vector<PatchRow> rows;
    for (int i = 0; i < count; ++i) {
        std::string n = std::to_string(generation) + "-" + std::to_string(i);
        rows.push_back({"patch-" + n + ".MPQ", state, "Patch " + n, "v" + n, "1.5 MB", "About " + n, "", false});
    }
    return rows;
}

// Compares channel by channel, alpha included, and the tolerance is inclusive: a red of 100
// matches 98 to 102 by default. A transparent pixel therefore does not match an opaque colour of
// the same RGB.
bool near(QRgb p, const QColor& c, int tolerance = 2) {
    return std::abs(qRed(p) - c.red()) <= tolerance && std::abs(qGreen(p) - c.green()) <= tolerance &&
           std::abs(qBlue(p) - c.blue()) <= tolerance && std::abs(qAlpha(p) - c.alpha()) <= tolerance;
}

// Pixels of `img` inside `area` that show exactly `colour` (opaque glyph cores do).
int countColour(const QImage& img, QRect area, const QColor& colour) {
    int n = 0;
    // Clipping comes first because QImage::pixel must not be asked for a point outside the image;
    // an area wholly outside gives an empty loop and a count of 0.
    area = area.intersected(img.rect());
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            n += near(img.pixel(x, y), colour) ? 1 : 0;
    return n;
}

// Leftmost x in `area` whose pixel differs from `background`; -1 when none does.
int firstInk(const QImage& img, QRect area, QRgb background) {
    area = area.intersected(img.rect());
    // Columns are the outer loop, so the first hit is the leftmost ink whatever its height. The
    // wider tolerance of 12 skips the faintest antialiased edges, which would otherwise move the
    // result.
    for (int x = area.left(); x <= area.right(); ++x)
        for (int y = area.top(); y <= area.bottom(); ++y)
            if (!near(img.pixel(x, y), QColor::fromRgba(background), 12))
                return x;
    return -1;
}

// Gives each widget test its own store, list window and record of reported selections. The helpers
// take shown row numbers, which differ from store indices once the list is sorted or filtered.
class PatchListTest : public ::testing::Test {
protected:
    void SetUp() override {
        list = createPatchList(data, [this](int index) { selections.push_back(index); });
        list.combined->resize(800, 300);
        list.combined->show();
        // Geometry and grabbed pixels mean nothing until the window has been laid out and exposed,
        // so a test does not go on without that.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(list.combined));
    }
    // The list view is a descendant of the combined widget, so deleting the parent deletes both;
    // deleting list.list as well would free it twice.
    void TearDown() override { delete list.combined; }

    // The order matters: the store must hold the new rows before the refresh looks at them, and
    // the pending layout and paint events must run before a test measures or clicks.
    void setRows(std::vector<PatchRow> rows) {
        data->setRows(std::move(rows));
        refreshPatchList(list.list);
        QCoreApplication::processEvents();
    }
    QModelIndex index(int row) const { return list.list->model()->index(row, 0); }
    // The cells as the list lays them out for its width now.
    PatchColumns columns() const { return patchColumnsOf(list.list); }
    int columnX(int column) const { return columns().x[static_cast<size_t>(column)]; }
    // The x is relative to the list's viewport, which suits an image from renderRow directly. For
    // a grab of the whole window the caller passes the top and shifts by the viewport's origin.
    QRect cellArea(int column, int top = 0) const {
        return QRect(columnX(column), top, columns().width[static_cast<size_t>(column)], patchRowHeight);
    }
    int shownRows() const { return list.list->model()->rowCount(); }
    // The model has one column; the five cell texts are told apart by role, patchCellRole plus the
    // cell's number. Calling index(row, column) with a column above 0 would not reach them.
    QString cellText(int row, int column) const {
        return list.list->model()->data(index(row), patchCellRole + column).toString();
    }
    void click(int row, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        // The point is 300 pixels in and 10 down from the row's corner, inside a row 32 high and
        // clear of the gap below it. The row must be scrolled into view, or the click lands
        // outside the viewport.
        QTest::mouseClick(list.list->viewport(), Qt::LeftButton, modifiers,
                          list.list->visualRect(index(row)).topLeft() + QPoint(300, 10));
        QCoreApplication::processEvents();
    }
    std::vector<int> selectedRows() const {
        std::vector<int> rows;
        for (const QModelIndex& i : list.list->selectionModel()->selectedRows())
            rows.push_back(i.row());
        return rows;
    }
    // One row painted by the list's delegate onto a transparent image.
    QImage renderRow(int row, QStyle::State extra = {}) const {
        // Drawing one row through the delegate leaves out the view's own background, so
        // transparent pixels are exactly those the delegate did not paint.
        QImage img(800, patchRowHeight, QImage::Format_ARGB32_Premultiplied);
        img.fill(Qt::transparent);
        QPainter painter(&img);
        QStyleOptionViewItem option;
        option.rect = QRect(0, 0, 800, patchRowHeight);
        option.font = list.list->font();
        option.palette = list.list->palette();
        // The caller adds hover or selection here, which tests those looks without moving a real
        // pointer or changing the view's selection.
        option.state = QStyle::State_Enabled | extra;
        list.list->itemDelegate()->paint(&painter, option, index(row));
        painter.end();
        // Straight alpha lets the translucent stripe be compared with a QColor channel by channel,
        // and gives images the same format when they are compared whole.
        return img.convertToFormat(QImage::Format_ARGB32);
    }

    // Shared with the list, which keeps reading the same object; tests change it directly to put
    // the store ahead of what the view knows.
    std::shared_ptr<RowStore> data = std::make_shared<RowStore>();
    // Indices in the order the callback delivered them, and they are store indices. A repeated or
    // missing entry shows a report too many or too few.
    std::vector<int> selections;
    PatchList list;
};

} // namespace

TEST(PatchListText, StatusCell) {
    const struct {
        PatchState state;
        const char *label, *text;
    } cases[] = {
        {PatchState::Missing, "Missing", "  !  Missing"},
        {PatchState::Downloading, "Downloading...", "  >>  Downloading..."},
        {PatchState::Updated, "Up to date", "  *  Up to date"},
        {PatchState::Pending, "Pending install", "  ..  Pending install"},
        {PatchState::Unknown, "Unknown", "    Unknown"},
    };
    // Unknown has no symbol, so its status text is four spaces and the label. The state word in
    // the failure message tells which case broke.
    for (const auto& c : cases) {
        EXPECT_EQ(stateLabel(c.state), c.label) << stateWord(c.state);
        EXPECT_EQ(statusText(c.state), c.text) << stateWord(c.state);
    }
}

// With no rows the store answers row(0) with an empty optional, and the header must still be
// visible and laid out.
TEST_F(PatchListTest, EmptyStoreShowsOnlyTheHeader) {
    EXPECT_EQ(shownRows(), 0);
    EXPECT_FALSE(data->row(0).has_value());
    auto* header = list.combined->findChild<QWidget*>("patchListHeader");
    ASSERT_NE(header, nullptr);
    EXPECT_TRUE(header->isVisible());
    EXPECT_EQ(list.combined->findChild<QListView*>("patchList"), list.list);
    const char* texts[5] = {"Status", "Patch", "Name", "Version", "Size"};
    for (int c = 0; c < 5; ++c) {
        auto* label = header->findChild<QLabel*>(headerNames[c]);
        ASSERT_NE(label, nullptr) << c;
        EXPECT_EQ(label->text(), texts[c]);
        // A label is as wide as the cell below it, taken from the same column layout, so a change
        // to the layout must reach the header too.
        EXPECT_EQ(label->size(), QSize(columns().width[static_cast<size_t>(c)], patchHeaderHeight));
        EXPECT_EQ(label->font().pixelSize(), 11);
        EXPECT_TRUE(label->font().bold());
        EXPECT_EQ(label->palette().color(QPalette::WindowText), colTextSecond);
    }
    // The header sits on top, the list below it.
    EXPECT_LT(header->geometry().bottom(), list.list->geometry().top());
}

TEST_F(PatchListTest, RowsAreThirtyTwoHighWithGapsAndFullWidth) {
    // Row i starts at i times the height plus the gap, with no gap above row 0; the points tested
    // below lie just inside the first gap and just inside row 1.
    setRows(makeRows(5));
    ASSERT_EQ(shownRows(), 5);
    for (int i = 0; i < 5; ++i) {
        QRect r = list.list->visualRect(index(i));
        EXPECT_EQ(r.height(), patchRowHeight) << i;
        EXPECT_EQ(r.top(), i * (patchRowHeight + patchRowGap)) << i;
        EXPECT_EQ(r.left(), 0);
        EXPECT_EQ(r.width(), list.list->viewport()->width());
    }
    // The gap belongs to no row.
    EXPECT_FALSE(list.list->indexAt(QPoint(300, patchRowHeight + 2)).isValid());
    EXPECT_EQ(list.list->indexAt(QPoint(300, patchRowHeight + patchRowGap + 1)).row(), 1);
}

TEST_F(PatchListTest, HeaderAndRowCellsLineUp) {
    setRows(makeRows(3, PatchState::Updated));
    auto* header = list.combined->findChild<QWidget*>("patchListHeader");
    QRect row0 = list.list->visualRect(index(0));
    // Header and list are separate widgets with their own coordinates, so both are mapped to the
    // combined widget before their x positions are compared.
    QPoint rowOrigin = list.list->viewport()->mapTo(list.combined, row0.topLeft());
    for (int c = 0; c < 5; ++c) {
        auto* label = header->findChild<QLabel*>(headerNames[c]);
        EXPECT_EQ(label->mapTo(list.combined, QPoint(0, 0)).x(), rowOrigin.x() + columnX(c)) << c;
    }
    // Also as painted: header and row texts start at the same x in columns whose texts
    // start at the cell edge (the status text starts with two spaces).
    QImage shot = list.combined->grab().toImage();
    // Row 0 is even and has no stripe, so header and row share this background and one reference
    // colour serves for finding ink in both.
    QRgb bg = colBgDark.rgba();
    int headerTop = header->mapTo(list.combined, QPoint(0, 0)).y();
    for (int c = 1; c < 5; ++c) {
        // cellArea is one row high; the adjustment moves its bottom edge so the area has the
        // header's height instead and does not reach into the list below.
        int headerInk =
            firstInk(shot, cellArea(c, headerTop).adjusted(0, 0, 0, patchHeaderHeight - patchRowHeight), bg);
        int rowInk = firstInk(shot, cellArea(c, rowOrigin.y()).translated(rowOrigin.x(), 0), bg);
        ASSERT_GE(headerInk, 0) << c;
        ASSERT_GE(rowInk, 0) << c;
        EXPECT_LE(std::abs(headerInk - rowInk), 2) << c;
        EXPECT_GE(rowInk, rowOrigin.x() + columnX(c)) << c;
        // A glyph may start a little right of its origin, so up to 3 pixels of bearing are
        // allowed, but no ink may lie left of the cell.
        EXPECT_LE(rowInk, rowOrigin.x() + columnX(c) + 3) << c;
    }
}

TEST_F(PatchListTest, RowColoursForEveryState) {
    const struct {
        PatchState state;
        QColor statusColour;
    } cases[] = {
        {PatchState::Missing, colWarning},    {PatchState::Downloading, colAccent},  {PatchState::Updated, colSuccess},
        {PatchState::Pending, colTextSecond}, {PatchState::Unknown, colTextPrimary},
    };
    // The colours that carry a meaning in the status cell. A cell may show its own and must not
    // show another, which the inner loop checks.
    const QColor stateColours[] = {colWarning, colAccent, colSuccess};
    // Odd rows are painted in the panel colour at alpha 180. The comparison includes alpha, so an
    // opaque stripe of the same colour would fail.
    QColor stripe = colBgPanel;
    stripe.setAlpha(180);
    for (const auto& c : cases) {
        std::vector<PatchRow> rows = makeRows(2, c.state);
        // Broad letters with straight stems give enough fully covered pixels in the exact text
        // colour; thin or slanted glyphs might be antialiased throughout and leave nothing to
        // count.
        rows[0].filename = rows[1].filename = "MMMMMMMM.MPQ";
        rows[0].displayName = rows[1].displayName = "HHHHHHHH";
        rows[0].versionText = rows[1].versionText = "v11 -> v12";
        rows[0].sizeText = rows[1].sizeText = "1.5 MB";
        setRows(rows);
        for (int row = 0; row < 2; ++row) {
            SCOPED_TRACE(std::string(stateWord(c.state)) + " row " + std::to_string(row));
            QImage img = renderRow(row);
            // Background beyond the cells: transparent on even rows, the stripe on odd ones.
            QRgb bg = img.pixel(790, 16);
            // The sample at x 790 lies to the right of the text, so it shows the row's background
            // alone: untouched on row 0, striped on row 1.
            if (row % 2 == 0) {
                EXPECT_EQ(qAlpha(bg), 0);
            } else {
                EXPECT_TRUE(near(bg, stripe)) << std::hex << bg;
            }
            // Lower bounds rather than exact counts, since the number of solid glyph pixels
            // depends on the font that the machine has.
            EXPECT_GE(countColour(img, cellArea(0), c.statusColour), 4);
            for (const QColor& other : stateColours) {
                if (other != c.statusColour) {
                    EXPECT_EQ(countColour(img, cellArea(0), other), 0);
                }
            }
            EXPECT_GE(countColour(img, cellArea(1), colTextPrimary), 8);
            EXPECT_GE(countColour(img, cellArea(2), colTextPrimary), 8);
            EXPECT_EQ(countColour(img, cellArea(2), colTextSecond), 0);
            EXPECT_GE(countColour(img, cellArea(3), colTextSecond), 4);
            EXPECT_GE(countColour(img, cellArea(4), colTextSecond), 4);
            EXPECT_EQ(countColour(img, cellArea(4), colTextPrimary), 0);
        }
        EXPECT_EQ(cellText(0, 0).toStdString(), statusText(c.state));
    }
    // The loop ended with Unknown, so both rows are still in that state here.
    EXPECT_EQ(cellText(1, 0), "    Unknown");
}

TEST_F(PatchListTest, HoverAndSelectionHighlights) {
    setRows(makeRows(2));
    // Row 1 is an odd row, so this also shows that the hover colour takes the place of the stripe
    // and does not mix with it.
    QImage hovered = renderRow(1, QStyle::State_MouseOver);
    EXPECT_TRUE(near(hovered.pixel(790, 16), colRowSelect)) << std::hex << hovered.pixel(790, 16);
    // With both states set the selection colour must win, as happens when the pointer rests on the
    // selected row.
    QImage selected = renderRow(0, QStyle::State_Selected | QStyle::State_MouseOver);
    QColor selection = themeColor("selection", appliedVariant());
    EXPECT_TRUE(near(selected.pixel(790, 16), selection)) << std::hex << selected.pixel(790, 16);
}

// The texts have fixed cells and are not packed together, so an empty size must leave the version
// at its own x. The -1 means that not one pixel of the size cell was painted.
TEST_F(PatchListTest, EmptySizeLeavesItsCellEmptyAndKeepsTheOthers) {
    std::vector<PatchRow> rows = makeRows(1);
    rows[0].sizeText = "";
    setRows(rows);
    EXPECT_EQ(cellText(0, 4), "");
    EXPECT_EQ(cellText(0, 3), "v0-0");
    QImage img = renderRow(0);
    EXPECT_EQ(firstInk(img, cellArea(4), qRgba(0, 0, 0, 0)), -1);
    int versionInk = firstInk(img, cellArea(3), qRgba(0, 0, 0, 0));
    EXPECT_GE(versionInk, columnX(3));
    EXPECT_LE(versionInk, columnX(3) + 3);
}

// A text too long for its cell is drawn shortened in the middle and stays inside the
// cell; the model keeps the whole text, and the tooltip has the whole file name.
TEST_F(PatchListTest, LongTextIsElidedInsideItsCell) {
    const struct {
        int column;
        std::string text;
        // Whether the text is drawn whole. It guards the test itself: if a column became wide
        // enough for a long text, the elision would no longer be exercised and this would fail.
        bool fits;
    } cases[] = {
        {1, "Extensions/kzr-ui/kzr-ui.lua", false},
        {1, "a-very-long-patch-file-name-that-does-not-fit.MPQ", false},
        {1, "ab.MPQ", true},
        {2,
         "A display name far too long for the width of its column, even with the whole width of a wide list to "
         "itself, and then some more words",
         false},
        {3, "v1a2b3c4d5e6 -> v1a2b3c4d5e7", false},
        {4, "123456789.0 GB", false},
        {4, "1.5 MB", true},
    };
    // Must match the font the delegate draws with, 13 pixels high, because the expected image
    // below is compared pixel for pixel.
    QFont font = list.list->font();
    font.setPixelSize(13);
    const QFontMetrics metrics(font);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        PatchRow row{"x.MPQ", PatchState::Unknown, "", "", "", "", "", false};
        // Indexed by column, with a null for the status cell, whose text comes from the state. No
        // case uses column 0, so the null is not dereferenced.
        std::string* texts[5] = {nullptr, &row.filename, &row.displayName, &row.versionText, &row.sizeText};
        *texts[c.column] = c.text;
        setRows({row});
        // Shortening belongs to painting alone; the model must still give the full text.
        EXPECT_EQ(cellText(0, c.column).toStdString(), c.text);

        QImage img = renderRow(0);
        QRect cell = cellArea(c.column);
        // QRect::right() is the last column inside the cell, so the rest starts one further. The
        // other texts are empty and the status lies to the left, so ink here could only have
        // spilled from this cell.
        QRect rest(cell.right() + 1, 0, img.width() - cell.right() - 1, patchRowHeight);
        EXPECT_GE(firstInk(img, cell, qRgba(0, 0, 0, 0)), cell.left());
        EXPECT_EQ(firstInk(img, rest, qRgba(0, 0, 0, 0)), -1) << "ink beyond the cell";

        // Exactly the middle-elided text is drawn (the whole one when it fits).
        QString shown = metrics.elidedText(QString::fromStdString(c.text), Qt::ElideMiddle, cell.width());
        EXPECT_EQ(shown == QString::fromStdString(c.text), c.fits) << shown.toStdString();
        QImage expected(img.size(), QImage::Format_ARGB32_Premultiplied);
        expected.fill(Qt::transparent);
        {
            QPainter painter(&expected);
            painter.setFont(font);
            // The file and display names are in the primary colour, version and size in the
            // secondary one; the wrong pen would fail the comparison even with the right text.
            painter.setPen(c.column <= 2 ? colTextPrimary : colTextSecond);
            painter.drawText(cell, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, shown);
        }
        // Only the cell is compared, since the real row also contains a status text that the
        // expected image lacks.
        EXPECT_EQ(img.copy(cell), expected.convertToFormat(QImage::Format_ARGB32).copy(cell));
    }
}

TEST_F(PatchListTest, TooltipAndAccessibleNameCarryTheWholeRow) {
    std::vector<PatchRow> rows = {
        {"Extensions/kzr-ui/kzr-ui.lua", PatchState::Missing, "Kazrune UI", "v1", "1.5 MB", "", "", false},
        {"patch-A.MPQ", PatchState::Downloading, "Core data", "v11 -> v12", "512.0 MB", "", "", false},
        {"Wow.exe", PatchState::Updated, "Game client", "v7", "", "", "", false},
        {"patch-C.MPQ", PatchState::Pending, "", "v3", "80.0 MB", "", "", false},
        {"patch-D.MPQ", PatchState::Failed, "", "v4", "2.0 MB", "", "Checksum validation failed", false},
        {"patch-E.MPQ", PatchState::Missing, "", "v5", "3.0 MB", "", "", true},
    };
    // Empty parts drop out together with their comma, as in the third row, which has no size and
    // ends after its version. The display name is not spoken, and a failure's reason comes last.
    const char* spoken[] = {
        "Extensions/kzr-ui/kzr-ui.lua, Missing, version v1, 1.5 MB",
        "patch-A.MPQ, Downloading..., version v11 -> v12, 512.0 MB",
        "Wow.exe, Up to date, version v7",
        "patch-C.MPQ, Pending install, version v3, 80.0 MB",
        "patch-D.MPQ, Failed, version v4, 2.0 MB, Checksum validation failed",
        // A paused download has kept its bytes: not the warning of a missing file.
        "patch-E.MPQ, Paused, version v5, 3.0 MB",
    };
    // A failed row's tooltip says why under the name.
    const char* tips[] = {"Extensions/kzr-ui/kzr-ui.lua",
                          "patch-A.MPQ",
                          "Wow.exe",
                          "patch-C.MPQ",
                          "patch-D.MPQ\nChecksum validation failed",
                          "patch-E.MPQ"};
    setRows(rows);
    QAbstractItemModel* model = list.list->model();
    // The spoken text is checked both from the plain function and through the model, so a model
    // that stopped using the function would be noticed.
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(rowAccessibleText(rows[i]), spoken[i]);
        EXPECT_EQ(model->data(index(i), Qt::AccessibleTextRole).toString().toStdString(), spoken[i]);
        EXPECT_EQ(model->data(index(i), Qt::ToolTipRole).toString().toStdString(), tips[i]);
    }
    // There are six rows, so row 7 does not exist and asking for its tooltip must give an invalid
    // value, not an empty string.
    EXPECT_FALSE(model->data(model->index(7, 0), Qt::ToolTipRole).isValid());

    // Hovering a row shows its whole file name, whichever cell the pointer is over.
    QPoint inName = list.list->visualRect(index(0)).topLeft() + QPoint(columnX(2) + 10, 10);
    // Sending the event straight to the viewport avoids the wait for a resting pointer; the point
    // lies in the name column, not in the file column whose text is expected.
    QHelpEvent help(QEvent::ToolTip, inName, list.list->viewport()->mapToGlobal(inName));
    QCoreApplication::sendEvent(list.list->viewport(), &help);
    EXPECT_TRUE(QTest::qWaitFor([] { return QToolTip::isVisible(); }, 2000));
    EXPECT_EQ(QToolTip::text(), "Extensions/kzr-ui/kzr-ui.lua");
    // The tooltip is a global window, so it is hidden here to keep it out of the tests that
    // follow.
    QToolTip::hideText();
}

TEST_F(PatchListTest, RowOutsideTheStoreIsLeftAlone) {
    setRows(makeRows(5));
    // The view still believes in five rows while the store has two, so index(4) is a valid model
    // index without a row behind it.
    data->setRows(makeRows(2)); // replaced, the list not yet refreshed
    QImage img(800, patchRowHeight, QImage::Format_ARGB32);
    img.fill(QColor(255, 0, 0));
    QPainter painter(&img);
    QStyleOptionViewItem option;
    option.rect = img.rect();
    // Selected is set because the highlight is the first thing a delegate might paint before it
    // finds the row missing.
    option.state = QStyle::State_Enabled | QStyle::State_Selected;
    list.list->itemDelegate()->paint(&painter, option, index(4));
    painter.end();
    // The count must equal the whole area: if the delegate had painted even one pixel, the red
    // would be incomplete.
    EXPECT_EQ(countColour(img, img.rect(), QColor(255, 0, 0)), img.width() * img.height());
    EXPECT_FALSE(list.list->model()->data(index(4), Qt::DisplayRole).isValid());
}

TEST_F(PatchListTest, ShrinkingWhileScrolledToTheEndLeavesNoStaleRow) {
    setRows(makeRows(40));
    list.list->scrollToBottom();
    QCoreApplication::processEvents();
    ASSERT_GT(list.list->verticalScrollBar()->value(), 0);
    // Makes sure the view really stands far down the list, so that shrinking to three rows leaves
    // its old scroll position beyond the end.
    ASSERT_GE(list.list->indexAt(QPoint(300, 5)).row(), 30);

    // Generation 1 and the Updated state set the new rows apart from the old ones both in text and
    // in colour.
    setRows(makeRows(3, PatchState::Updated, 1));
    EXPECT_EQ(shownRows(), 3);
    EXPECT_EQ(list.list->verticalScrollBar()->value(), 0);
    QWidget* viewport = list.list->viewport();
    // Probes one point per pixel line of the viewport: each must hit no row or one of the three
    // new ones.
    for (int y = 0; y < viewport->height(); ++y) {
        QModelIndex at = list.list->indexAt(QPoint(300, y));
        if (at.isValid()) {
            EXPECT_LT(at.row(), 3) << y;
        }
    }
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(cellText(i, 1).toStdString(), "patch-1-" + std::to_string(i) + ".MPQ");

    // Painted: below the third row only the window background shows.
    QImage shot = list.combined->grab().toImage();
    QPoint origin = viewport->mapTo(list.combined, QPoint(0, 0));
    // bottom() is the last line inside the row, so the area to examine starts one below it.
    int below = origin.y() + list.list->visualRect(index(2)).bottom() + 1;
    QRect rest(origin.x(), below, viewport->width(), origin.y() + viewport->height() - below);
    // The free area must have room for at least one old row, or finding it empty would prove
    // nothing.
    ASSERT_GT(rest.height(), patchRowHeight);
    EXPECT_EQ(countColour(shot, rest, colBgDark), rest.width() * rest.height());
    // The success colour above that area shows that the grab did contain the new rows and was not
    // just a blank window.
    EXPECT_GT(countColour(shot, QRect(origin, QSize(viewport->width(), below - origin.y())), colSuccess), 0);
}

TEST_F(PatchListTest, SelectionIsReportedOnlyWhenItChanges) {
    setRows(makeRows(5));
    click(2);
    EXPECT_EQ(selections, std::vector<int>({2}));
    click(2);
    // Ctrl-click must neither clear the selection nor report it again, so the row stays selected
    // and the record still holds one entry.
    click(2, Qt::ControlModifier); // would deselect in a plain list
    EXPECT_EQ(selections, std::vector<int>({2}));
    EXPECT_EQ(selectedRows(), std::vector<int>({2}));
    click(0);
    // The keyboard moves from row 0 to row 1 and is reported just as a click is, which adds the 1
    // to the record.
    QTest::keyClick(list.list, Qt::Key_Down);
    QCoreApplication::processEvents();
    EXPECT_EQ(selections, std::vector<int>({2, 0, 1}));

    // Rebuilds keep the highlight on its index and report nothing.
    setRows(makeRows(5, PatchState::Updated, 1));
    EXPECT_EQ(selectedRows(), std::vector<int>({1}));
    setRows(makeRows(3, PatchState::Updated, 2));
    EXPECT_EQ(selectedRows(), std::vector<int>({1}));
    // The selected row goes away: nothing is selected and nothing out of range is reported.
    setRows(makeRows(1, PatchState::Updated, 3));
    // Index 1 no longer exists in a list of one row. The callback stays silent, so its owner
    // learns of the loss from its own rebuild and not from a report.
    EXPECT_TRUE(selectedRows().empty());
    EXPECT_EQ(selections, std::vector<int>({2, 0, 1}));
    setRows(makeRows(5, PatchState::Updated, 4));
    click(1);
    // Row 1 was also the last index reported, yet it is reported again because the selection had
    // been emptied in between. Suppressing repeats by the last reported value would break this.
    EXPECT_EQ(selections, std::vector<int>({2, 0, 1, 1}));

    // A click on a row that the store no longer has, before the list caught up.
    data->setRows(makeRows(2));
    // The view still has five rows, so the click does hit row 4, but the store has two and the
    // index must not be passed on.
    click(4);
    EXPECT_EQ(selections, std::vector<int>({2, 0, 1, 1}));
    for (int s : selections) {
        EXPECT_GE(s, 0);
        EXPECT_LT(s, 5);
    }
}

TEST_F(PatchListTest, RefreshFromAnotherThreadIsPostedToTheList) {
    // The worker touches the store and the refresh function but no widget member, since widgets
    // may be used on the GUI thread alone.
    std::thread worker([this] {
        data->setRows(makeRows(4));
        refreshPatchList(list.list);
    });
    // The GUI thread is blocked here, so a refresh that waited for it to finish would deadlock.
    // The refresh has to post its work and return.
    worker.join();
    // The posted work needs the event loop, which qWaitFor runs while it polls for the new row
    // count.
    EXPECT_TRUE(QTest::qWaitFor([this] { return shownRows() == 4; }, 5000));
}

// A null callback is allowed: the click must still select the row. The test has no fixture, so it
// creates and deletes its own window.
TEST(PatchListWithoutCallback, SelectionDoesNothingElse) {
    auto data = std::make_shared<RowStore>();
    data->setRows(makeRows(3));
    PatchList list = createPatchList(data, nullptr);
    list.combined->resize(800, 300);
    list.combined->show();
    refreshPatchList(list.list);
    // The count is read with no event processing in between, so a refresh called on the list's own
    // thread has to update the model before it returns.
    ASSERT_EQ(list.list->model()->rowCount(), 3);
    QModelIndex second = list.list->model()->index(1, 0);
    QTest::mouseClick(list.list->viewport(), Qt::LeftButton, Qt::NoModifier, list.list->visualRect(second).center());
    EXPECT_TRUE(list.list->selectionModel()->isSelected(second));
    delete list.combined;
}

// A finished download changes one row of ten thousand: the list keeps its model, its
// scroll position and its selection, and only repaints.
TEST_F(PatchListTest, TenThousandRowsChangeOneRowWithoutRebuildingTheModel) {
    setRows(makeRows(10000));
    ASSERT_EQ(shownRows(), 10000);
    list.list->scrollToBottom();
    click(9998);
    ASSERT_EQ(selectedRows(), std::vector<int>{9998});
    int scrolled = list.list->verticalScrollBar()->value();
    // Connected after the first fill, whose own model signals would otherwise be counted. From
    // here on a reset, insertion or removal means the model was rebuilt for one changed row.
    int resets = 0, inserts = 0, removals = 0;
    QObject::connect(list.list->model(), &QAbstractItemModel::modelReset, [&] { ++resets; });
    QObject::connect(list.list->model(), &QAbstractItemModel::rowsInserted, [&] { ++inserts; });
    QObject::connect(list.list->model(), &QAbstractItemModel::rowsRemoved, [&] { ++removals; });

    // updateRow finds the row by file name, applies the function to it and returns its index in an
    // optional, which is empty for an unknown name. It changes the store alone, so the refresh
    // below is still needed.
    auto changed = data->updateRow("patch-0-9998.MPQ", [](PatchRow& r) { r.state = PatchState::Updated; });
    ASSERT_EQ(changed, 9998);
    EXPECT_FALSE(data->updateRow("no-such.MPQ", [](PatchRow&) {}));
    refreshPatchList(list.list);
    QCoreApplication::processEvents();
    EXPECT_EQ(cellText(9998, 0).toStdString(), statusText(PatchState::Updated));
    EXPECT_EQ(resets + inserts + removals, 0);
    EXPECT_EQ(selectedRows(), std::vector<int>{9998});
    // A model reset would lose the scroll position and the selection, so these two checks show
    // what the user would notice.
    EXPECT_EQ(list.list->verticalScrollBar()->value(), scrolled);
}

// The cells across the list's width: the name cell takes what the others leave.
// A list's texts are measured by adding up their characters' advances where they are
// plain ASCII, and shaped otherwise: either way no less than the shaped width (or a
// cell would cut the text) and not much more.
TEST_F(PatchListTest, TextWidthsOfManyRowsMatchShapedWidths) {
    QFont font = list.list->font();
    font.setPixelSize(13);
    // Measured at the same 13 pixels as the reference metrics; widths from another size could not
    // be compared.
    const ListTextWidths widths(font);
    const QFontMetricsF shaped(font);
    // The texts cover the empty string, kerning pairs, very wide and narrow letters, a tab and
    // non-ASCII. One literal is split after its escape because a hex escape would otherwise
    // swallow the letters "be" that follow.
    for (const char* text : {"", "patch-A.MPQ", "Wow.exe", "Interface/AddOns/Questie/Database/Corrections.lua",
                             "v1A -> v2F", "1.5 MB", "WWWWWWWW", "iiiiiiii", "Data/enUS/realmlist.wtf",
                             "\xc3\x9c" "berarbeitung.MPQ", "patch-\xe4\xb8\xad.MPQ", "tab\there"}) {
        const qreal exact = shaped.horizontalAdvance(QString::fromUtf8(text));
        const int measured = widths.of(text);
        // One pixel below the rounded-up width is tolerated. For an exact width of 70.2 the
        // measured one may be 70 to 79: at least 71 - 1, and at most 70.2 * 1.1 + 2 = 79.22.
        EXPECT_GE(measured, std::ceil(exact) - 1) << text << " is " << exact;
        // Kerning ("Wo") narrows the shaped text a little.
        EXPECT_LE(measured, exact * 1.1 + 2) << text << " is " << exact;
    }
}

// The Patch, Version and Size columns are as wide as the widest text among every row
// needs, up to their design width; the widest name may be the last of thousands.
TEST_F(PatchListTest, ColumnsFitTheirWidestTextAmongThousands) {
    // The other rows have names of similar, short length, so the last row decides the width.
    // Measuring just the first rows or the visible ones would miss it.
    std::vector<PatchRow> rows = makeRows(3000);
    QFont font = list.list->font();
    font.setPixelSize(13);
    const QFontMetricsF shaped(font);
    // One plain ASCII name and one with an umlaut, so both ways of measuring a text are used to
    // find the widest.
    for (const char* last : {"patch-9-long.MPQ", "\xc3\x9c" "ber-Patch.MPQ"}) {
        SCOPED_TRACE(last);
        rows.back().filename = last;
        rows.back().versionText = "v1A -> v2F";
        setRows(rows);
        const PatchColumns cells = columns();
        // The cell must hold the shaped text in full, hence rounding up: a fraction of a pixel too
        // little would already elide the name.
        EXPECT_GE(cells.width[1], std::ceil(shaped.horizontalAdvance(QString::fromUtf8(last))));
        EXPECT_LT(cells.width[1], patchColumnWidths[1]) << "room to spare: not the design width";
        EXPECT_GE(cells.width[3], std::ceil(shaped.horizontalAdvance(QStringLiteral("v1A -> v2F"))));
    }
    // A name too long for the design width: the column stops there.
    rows.back().filename = "Interface/AddOns/Questie/Database/Corrections.lua";
    setRows(rows);
    EXPECT_EQ(columns().width[1], patchColumnWidths[1]);
}

// Four gaps of 6 pixels separate the five cells, so the design widths, 720 in sum, need 744. At
// 900 the name gets 900 - 24 - 160 - 130 - 100 - 70 = 416. The content width given for the name
// itself has no effect: with 20 in the short texts it still gets 596.
TEST(PatchColumnLayout, NameTakesTheRest) {
    const std::array<int, 5> design = {160, 130, 260, 100, 70};
    const std::array<int, 5> narrowTexts = {100, 90, 20, 50, 40};
    const std::array<int, 5> wideTexts = {400, 600, 20, 300, 200};
    const struct {
        const char* name;
        int width;
        std::array<int, 5> content;
        std::array<int, 5> widths;
    } cases[] = {
        {"design texts at the design width", 744, design, {160, 130, 260, 100, 70}},
        {"design texts in the window's list", 900, design, {160, 130, 416, 100, 70}},
        {"short texts give the name more", 900, narrowTexts, {100, 90, 596, 50, 40}},
        {"long texts stop at the design widths", 900, wideTexts, {160, 130, 416, 100, 70}},
        {"narrow: the file column gives way first", 500, design, {160, 90, 80, 100, 70}},
        {"narrow with short texts", 400, narrowTexts, {100, 90, 96, 50, 40}},
        {"maximized on a wide screen", 1900, design, {160, 130, 1416, 100, 70}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PatchColumns cols = layOutPatchColumns(c.width, c.content);
        // Each cell must start where the previous one ended plus one gap, so the expected x is
        // built up from the widths just checked.
        int x = 0;
        for (size_t i = 0; i < 5; ++i) {
            EXPECT_EQ(cols.width[i], c.widths[i]) << i;
            EXPECT_EQ(cols.x[i], x) << i;
            x += cols.width[i] + patchCellGap;
        }
        // At its minimum the name can shrink no more and the cells may run past the list. In the
        // case of width 500 they need 500 plus 24 of gaps, 24 too many, so the right edge is
        // checked only above the minimum.
        if (cols.width[2] > patchNameMinimum) {
            EXPECT_EQ(cols.right(), c.width);
        }
    }
}

TEST(PatchListFilter, RowShown) {
    // Filter and search must both let a row through. Missing, Pending and Failed need attention; a
    // running download and an unknown state do not. The search looks at the file name and the
    // display name and ignores case.
    const struct {
        PatchState state;
        PatchFilter filter;
        const char* search;
        bool shown;
    } cases[] = {
        {PatchState::Updated, PatchFilter::All, "", true},
        {PatchState::Updated, PatchFilter::NeedsAttention, "", false},
        {PatchState::Downloading, PatchFilter::NeedsAttention, "", false},
        {PatchState::Unknown, PatchFilter::NeedsAttention, "", false},
        {PatchState::Missing, PatchFilter::NeedsAttention, "", true},
        {PatchState::Pending, PatchFilter::NeedsAttention, "", true},
        {PatchState::Failed, PatchFilter::NeedsAttention, "", true},
        {PatchState::Failed, PatchFilter::All, "", true},
        {PatchState::Updated, PatchFilter::All, "KZR-UI", true},    // file name, any case
        {PatchState::Updated, PatchFilter::All, "interface", true}, // display name
        {PatchState::Updated, PatchFilter::All, "sounds", false},
        {PatchState::Missing, PatchFilter::NeedsAttention, "kzr", true},
        {PatchState::Updated, PatchFilter::NeedsAttention, "kzr", false},
    };
    for (const auto& c : cases) {
        PatchRow row{"Extensions/kzr-ui/kzr-ui.lua", c.state, "Kazrune Interface", "v1", "1.5 MB", "", "", false};
        EXPECT_EQ(rowShown(row, c.filter, c.search), c.shown) << stateWord(c.state) << " '" << c.search << "'";
    }
}

namespace {

// Zero-padded, so the store's byte order is the numbers' order.
std::string fileName(int i) {
    char name[32];
    // Four digits keep text order and number order the same up to 9999; without the padding
    // "patch-10" would sort before "patch-2".
    std::snprintf(name, sizeof name, "patch-%04d.MPQ", i);
    return name;
}

// Three thousand rows: every fifth Missing, the next Pending, one Downloading, the rest
// Updated; every hundredth named "Kazrune part", sizes empty, in MB and in GB.
std::vector<PatchRow> manyRows() {
    std::vector<PatchRow> rows;
    for (int i = 0; i < 3000; ++i) {
        PatchState state = i % 5 == 0 ? PatchState::Missing : i % 5 == 1 ? PatchState::Pending : PatchState::Updated;
        // 1234 leaves a remainder of 4 when divided by 5, so it would have been Updated. The 600
        // Missing and 600 Pending rows stay as they are, which gives the 1200 that need attention.
        if (i == 1234)
            state = PatchState::Downloading;
        std::string size = i % 3 == 0 ? "" : i % 3 == 1 ? "1.5 MB" : "2.0 GB";
        // The rows 7, 107, 207 up to 2907 get the special name, 30 in all, which is the count
        // expected when searching for it.
        std::string name = (i % 100 == 7 ? "Kazrune part " : "Patch ") + std::to_string(i);
        rows.push_back({fileName(i), state, name, "v" + std::to_string(i % 40), size, "", "", false});
    }
    return rows;
}

} // namespace

// Sorting, the filter and the search over thousands of rows: the view's order changes,
// the store's does not, and every shown row leads back to its own row in the store.
TEST_F(PatchListTest, SortFilterAndSearchThousandsOfRows) {
    // Row i of the store is named fileName(i), so a store index can be checked against a file name
    // without a separate table.
    setRows(manyRows());
    ASSERT_EQ(shownRows(), 3000);
    // Expected values follow from manyRows. "patch-12" matches 1200 to 1299, of which two in five
    // need attention, so 40. By size, 2999 and 2996 are the highest numbers with "2.0 GB", and an
    // empty size counts as smallest, which puts 0000 last when descending. Equal keys are ordered
    // by file name.
    const struct {
        const char* name;
        // -1 stands for no sorting, which shows the rows in store order.
        int column;
        Qt::SortOrder order;
        PatchFilter filter;
        const char* search;
        int count;
        std::vector<std::string> first;
        std::string last;
    } cases[] = {
        {"store order",
         -1,
         Qt::AscendingOrder,
         PatchFilter::All,
         "",
         3000,
         {"patch-0000.MPQ", "patch-0001.MPQ"},
         "patch-2999.MPQ"},
        {"by state",
         0,
         Qt::AscendingOrder,
         PatchFilter::All,
         "",
         3000,
         {"patch-1234.MPQ", "patch-0000.MPQ", "patch-0005.MPQ", "patch-0010.MPQ"},
         "patch-2999.MPQ"},
        {"by state, reversed",
         0,
         Qt::DescendingOrder,
         PatchFilter::All,
         "",
         3000,
         {"patch-2999.MPQ", "patch-2998.MPQ"},
         "patch-1234.MPQ"},
        {"by file",
         1,
         Qt::AscendingOrder,
         PatchFilter::All,
         "",
         3000,
         {"patch-0000.MPQ", "patch-0001.MPQ", "patch-0002.MPQ"},
         "patch-2999.MPQ"},
        {"by file, reversed",
         1,
         Qt::DescendingOrder,
         PatchFilter::All,
         "",
         3000,
         {"patch-2999.MPQ", "patch-2998.MPQ"},
         "patch-0000.MPQ"},
        // Numbers in names by their value: "Kazrune part 7" before "Kazrune part 107".
        {"by name",
         2,
         Qt::AscendingOrder,
         PatchFilter::All,
         "",
         3000,
         {"patch-0007.MPQ", "patch-0107.MPQ"},
         "patch-2999.MPQ"},
        // Descending turns the whole order round, the file names of equal sizes too.
        {"by size, largest first",
         4,
         Qt::DescendingOrder,
         PatchFilter::All,
         "",
         3000,
         {"patch-2999.MPQ", "patch-2996.MPQ"},
         "patch-0000.MPQ"},
        {"needs attention",
         -1,
         Qt::AscendingOrder,
         PatchFilter::NeedsAttention,
         "",
         1200,
         {"patch-0000.MPQ", "patch-0001.MPQ", "patch-0005.MPQ", "patch-0006.MPQ"},
         "patch-2996.MPQ"},
        {"needs attention by state",
         0,
         Qt::AscendingOrder,
         PatchFilter::NeedsAttention,
         "",
         1200,
         {"patch-0000.MPQ", "patch-0005.MPQ"},
         "patch-2996.MPQ"},
        {"search, any case",
         -1,
         Qt::AscendingOrder,
         PatchFilter::All,
         "PATCH-012",
         10,
         {"patch-0120.MPQ", "patch-0121.MPQ"},
         "patch-0129.MPQ"},
        {"search the display name",
         1,
         Qt::DescendingOrder,
         PatchFilter::All,
         "kazrune",
         30,
         {"patch-2907.MPQ"},
         "patch-0007.MPQ"},
        {"search and filter",
         -1,
         Qt::AscendingOrder,
         PatchFilter::NeedsAttention,
         "patch-12",
         40,
         {"patch-1200.MPQ", "patch-1201.MPQ", "patch-1205.MPQ"},
         "patch-1296.MPQ"},
        {"nothing found", 2, Qt::AscendingOrder, PatchFilter::All, "no such file", 0, {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Filter and sort order persist in the list from one case to the next, so both are set
        // each time, even where a case is about one of them.
        filterPatchList(list.list, c.filter, QString::fromUtf8(c.search));
        sortPatchList(list.list, c.column, c.order);
        // Stops the test on a wrong count, because the checks below read rows up to count - 1.
        ASSERT_EQ(shownRows(), c.count);
        for (size_t i = 0; i < c.first.size(); ++i)
            EXPECT_EQ(cellText(static_cast<int>(i), 1).toStdString(), c.first[i]) << i;
        if (c.count > 0) {
            EXPECT_EQ(cellText(c.count - 1, 1).toStdString(), c.last);
        }
        // Every shown row is its store row; the store keeps its order.
        for (int i = 0; i < c.count; i += 97) {
            int source = patchSourceRow(list.list, i);
            // An assertion and not an expectation, since the optional from data->row(source) is
            // dereferenced below and would be empty for -1.
            ASSERT_GE(source, 0);
            EXPECT_EQ(cellText(i, 1).toStdString(), fileName(source));
            EXPECT_EQ(data->row(source)->filename, fileName(source));
        }
    }
    // The last case's search is still in force and matches nothing, so shown row 0 has no store
    // row to lead to.
    EXPECT_EQ(patchSourceRow(list.list, 0), -1); // nothing shown
}

// Clicking a header sorts by its column, a second click turns the order round; a row
// chosen in the sorted list is reported by its index in the store.
TEST_F(PatchListTest, HeaderClickSortsAndSelectionReportsTheStoreRow) {
    setRows(manyRows());
    auto* header = list.combined->findChild<QWidget*>("patchListHeader");
    auto* patchHeader = header->findChild<QLabel*>("headerPatch");
    QTest::mouseClick(patchHeader, Qt::LeftButton);
    // The arrow in the label is the visible sign of the order: up for ascending, down for
    // descending.
    EXPECT_EQ(patchHeader->text(), QString::fromUtf8("Patch \u25B2"));
    EXPECT_EQ(cellText(2, 1), "patch-0002.MPQ");
    QTest::mouseClick(patchHeader, Qt::LeftButton);
    EXPECT_EQ(patchHeader->text(), QString::fromUtf8("Patch \u25BC"));
    EXPECT_EQ(cellText(0, 1), "patch-2999.MPQ");
    auto* stateHeader = header->findChild<QLabel*>("headerStatus");
    QTest::mouseClick(stateHeader, Qt::LeftButton);
    // Sorting by another column takes the arrow from the old header, and the new column starts
    // ascending although the previous one was descending.
    EXPECT_EQ(patchHeader->text(), "Patch");
    EXPECT_EQ(stateHeader->text(), QString::fromUtf8("Status \u25B2"));
    EXPECT_EQ(cellText(0, 1), "patch-1234.MPQ");

    // The clicks below aim at the first two rows, which must be in view to be hit.
    list.list->scrollToTop();
    click(1); // patch-0.MPQ, the first missing file
    // By state the running download 1234 comes first and the Missing rows follow, so shown row 1
    // is store row 0. Reporting the shown row would have given 1.
    EXPECT_EQ(selections, std::vector<int>{0});
    click(0); // the running file
    EXPECT_EQ(selections, (std::vector<int>{0, 1234}));

    // A refresh with a changed state keeps the order by state.
    data->updateRow("patch-1234.MPQ", [](PatchRow& r) { r.state = PatchState::Updated; });
    refreshPatchList(list.list);
    QCoreApplication::processEvents();
    // No longer downloading, 1234 drops back among the updated rows and the first missing file
    // moves to the top. The refresh has to sort again, as a repaint alone would leave the old
    // order.
    EXPECT_EQ(cellText(0, 1), "patch-0000.MPQ");
    // Only the view was reordered; the store index 1234 still leads to the same file.
    EXPECT_EQ(data->row(1234)->filename, "patch-1234.MPQ");
}
