/*
 * Turns slot names and patch states into colours and puts the launcher's look on the application.
 * The hex parser fills the colour constants at start-up; themeColor looks slots up in them, and
 * stateColor picks one for a patch state. applyTheme first reads the system's palette to choose
 * the variant, then installs the style, palette, font and style sheet, taking the slot colours
 * from themeColor. paintStateIcon and setTextColour work on what they are given and need no theme
 * applied first.
 */
#include "ui/theme.h"

#include <QApplication>
#include <QFont>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <QProxyStyle>
#include <QStyle>
#include <QStyleFactory>

#include <algorithm>
#include <atomic>

namespace brantock {

// Each range is offset from its first character, so 'e' gives 4 + 10 = 14.
uint8_t hexDigit(char c) {
    if (c >= '0' && c <= '9')
        return static_cast<uint8_t>(c - '0');
    if (c >= 'a' && c <= 'f')
        return static_cast<uint8_t>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F')
        return static_cast<uint8_t>(c - 'A' + 10);
    return 0;
}

// "a5" gives 10 * 16 + 5 = 165. The largest result, for "ff", is 255, so the cast never cuts
// anything off.
uint8_t hexByte(char hi, char lo) {
    return static_cast<uint8_t>(hexDigit(hi) * 16 + hexDigit(lo));
}

// The length is tested first, so an empty view is never indexed. "#0ea5e9" gives 14, 165, 233. A
// wrong digit is not rejected: it counts as 0 within its own channel, and the rest of the colour
// stands.
QColor parseHex(std::string_view hex) {
    if (hex.size() != 7 || hex[0] != '#')
        return QColor(0, 0, 0, 255);
    return QColor(hexByte(hex[1], hex[2]), hexByte(hex[3], hex[4]), hexByte(hex[5], hex[6]), 255);
}

// Made in this order at start-up; nothing changes them afterwards.
const QColor colBgDark = parseHex("#0f0f23");
const QColor colBgPanel = parseHex("#1a1a2e");
const QColor colBgInput = parseHex("#16213e");
const QColor colTextPrimary = parseHex("#e0e0e0");
const QColor colTextSecond = parseHex("#8888aa");
const QColor colAccent = parseHex("#0ea5e9");
const QColor colSuccess = parseHex("#22c55e");
const QColor colWarning = parseHex("#f59e0b");
const QColor colError = parseHex("#ef4444");
const QColor colBorder = parseHex("#2a2a4e");
const QColor colRowSelect = parseHex("#1f3460");

std::optional<QColor> stateColor(PatchState state) {
    switch (state) {
    case PatchState::Missing:
        return colWarning;
    case PatchState::Downloading:
        return colAccent;
    case PatchState::Updated:
        return colSuccess;
    case PatchState::Pending:
        return colTextSecond;
    case PatchState::Failed:
        return colError;
    case PatchState::Unknown:
        break;
    }
    // Reached by Unknown, which breaks out of the switch. paintStateIcon takes this empty result
    // as the sign to draw nothing.
    return std::nullopt;
}

// Has a symbol for exactly the states that have a colour in stateColor; a new state needs a case
// in both, and one in paintStateIcon.
std::optional<std::string> stateSymbol(PatchState state) {
    switch (state) {
    case PatchState::Missing:
        return "!";
    case PatchState::Downloading:
        return ">>";
    case PatchState::Updated:
        return "*";
    case PatchState::Pending:
        return "..";
    case PatchState::Failed:
        return "x";
    case PatchState::Unknown:
        break;
    }
    return std::nullopt;
}

// Every shape is laid out in fractions of a square and scaled to the box, so one set of numbers
// serves all icon sizes.
void paintStateIcon(QPainter& painter, const QRectF& box, PatchState state) {
    const std::optional<QColor> colour = stateColor(state);
    // Leaves before painter.save(), so save and restore stay paired.
    if (!colour)
        return;
    // The shorter side decides and the square is centred: a 20 by 16 box at the origin gives a 16
    // by 16 square starting at x = 2.
    const qreal side = std::min(box.width(), box.height());
    const QRectF r(box.center().x() - side / 2, box.center().y() - side / 2, side, side);
    // One eighth of the side, so 2 for a side of 16; below a side of 12 the width stays at 1.5 to
    // keep the lines visible.
    const qreal pen = std::max<qreal>(1.5, side / 8);
    // A stroke lies half on each side of its path. Pulling the ring in by half the pen keeps its
    // outer edge on the square, so hollow circles come out as large as the filled ones, which are
    // drawn on `r` without a pen.
    const QRectF ring = r.adjusted(pen / 2, pen / 2, -pen / 2, -pen / 2);
    auto at = [&](qreal fx, qreal fy) { return QPointF(r.left() + fx * side, r.top() + fy * side); };
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    QPen line(*colour, pen, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    // Marks on a filled circle use the dark background colour, since the state's own colour would
    // vanish against the fill.
    QPen onFill(colBgDark, pen, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    // Shared by Missing and Downloading. The second moveTo lifts the pen, so the shaft and the
    // head are separate strokes that meet at the tip.
    QPainterPath arrow;
    arrow.moveTo(at(0.5, 0.25));
    arrow.lineTo(at(0.5, 0.72));
    arrow.moveTo(at(0.3, 0.52));
    arrow.lineTo(at(0.5, 0.72));
    arrow.lineTo(at(0.7, 0.52));
    switch (state) {
    case PatchState::Missing:
        painter.setPen(line);
        // drawEllipse and drawPath also fill with the current brush, so one left set by the caller
        // would fill the hollow circle.
        painter.setBrush(Qt::NoBrush);
        painter.drawEllipse(ring);
        painter.drawPath(arrow);
        break;
    case PatchState::Downloading:
        painter.setPen(Qt::NoPen);
        painter.setBrush(*colour);
        painter.drawEllipse(r);
        painter.setPen(onFill);
        painter.setBrush(Qt::NoBrush);
        painter.drawPath(arrow);
        break;
    case PatchState::Updated: {
        painter.setPen(Qt::NoPen);
        painter.setBrush(*colour);
        painter.drawEllipse(r);
        painter.setPen(onFill);
        painter.setBrush(Qt::NoBrush);
        QPainterPath tick;
        tick.moveTo(at(0.28, 0.52));
        tick.lineTo(at(0.44, 0.68));
        tick.lineTo(at(0.73, 0.36));
        painter.drawPath(tick);
        break;
    }
    case PatchState::Pending: {
        painter.setPen(line);
        painter.setBrush(Qt::NoBrush);
        painter.drawEllipse(ring);
        QPainterPath hands;
        hands.moveTo(at(0.5, 0.25));
        hands.lineTo(at(0.5, 0.5));
        hands.lineTo(at(0.68, 0.62));
        painter.drawPath(hands);
        break;
    }
    case PatchState::Failed: {
        painter.setPen(Qt::NoPen);
        painter.setBrush(*colour);
        painter.drawEllipse(r);
        // The brush can stay set here: the cross is two straight lines, which enclose no area to
        // fill.
        painter.setPen(onFill);
        QPainterPath cross;
        cross.moveTo(at(0.34, 0.34));
        cross.lineTo(at(0.66, 0.66));
        cross.moveTo(at(0.66, 0.34));
        cross.lineTo(at(0.34, 0.66));
        painter.drawPath(cross);
        break;
    }
    // The early return has already dealt with this state; the case keeps the switch complete.
    case PatchState::Unknown:
        break;
    }
    // Gives the caller back its own pen, brush and antialiasing setting.
    painter.restore();
}

namespace {

// QRgb is a plain integer that includes alpha, which lets the table be a compile-time constant.
struct DefaultColor {
    std::string_view slot;
    QRgb light;
    QRgb dark;
};

// The slots the launcher leaves to the system's light or dark preference.
constexpr DefaultColor defaultColors[] = {
    {"selection", qRgba(41, 111, 246, 63), qRgba(41, 111, 246, 84)},
    {"shadow", qRgba(0, 0, 0, 51), qRgba(0, 0, 0, 102)},
};

// In pixels, not points; see setPixelSize in applyTheme.
constexpr float textSize = 13;
constexpr float padding = 6;
constexpr float innerPadding = 4;

// Atomic, so appliedVariant can read it from any thread without a lock.
std::atomic<ThemeVariant> chosenVariant{ThemeVariant::Dark};

// Fusion with the theme's paddings: layouts leave `padding` between neighbours and
// around window content, buttons `innerPadding` around their label.
class BrantockStyle : public QProxyStyle {
public:
    // The proxy takes ownership of the Fusion style it wraps.
    BrantockStyle() : QProxyStyle(QStyleFactory::create("Fusion")) {}

    int pixelMetric(PixelMetric metric, const QStyleOption* option, const QWidget* widget) const override {
        switch (metric) {
        case PM_LayoutLeftMargin:
        case PM_LayoutTopMargin:
        case PM_LayoutRightMargin:
        case PM_LayoutBottomMargin:
        case PM_LayoutHorizontalSpacing:
        case PM_LayoutVerticalSpacing:
            return static_cast<int>(padding);
        // This metric is the total for both sides of the label, hence twice 4, which is 8.
        case PM_ButtonMargin:
            return static_cast<int>(2 * innerPadding);
        default:
            return QProxyStyle::pixelMetric(metric, option, widget);
        }
    }
};

// The "#rrggbb" form has no room for alpha, so a translucent colour is written out instead: the
// dark "selection" becomes rgba(41, 111, 246, 84).
QString css(const QColor& c) {
    return c.alpha() == 255
               ? c.name(QColor::HexRgb)
               : QStringLiteral("rgba(%1, %2, %3, %4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(c.alpha());
}

QString styleSheet(ThemeVariant v) {
    // Numbered in the order the .arg calls fill them.
    auto c = [&](std::string_view slot) { return css(themeColor(slot, v)); };
    int inner = static_cast<int>(innerPadding);
    // %1 is the inner padding, %2 to %10 come from the nine-value call, then %11 is hover, %12 the
    // ring width and %13 the ring colour. A new value must go in at its number's place in the
    // chain, or later ones shift. Transparent borders are as wide as the focus ring, so focus does
    // not resize a control. Important buttons get a white ring because %13 equals their fill, %2.
    return QStringLiteral(R"(
QLabel { padding: %1px; qproperty-indent: 0; }
QLabel[textObject="true"] { padding: 0px; }
QPushButton {
    background-color: %10; color: %9; border: %12px solid %8; border-radius: 4px;
    padding: %1px 12px; min-height: 20px;
}
QPushButton:hover { background-color: %11; }
QPushButton:disabled { background-color: %5; color: %6; }
QPushButton[importance="high"] {
    background-color: %2; color: #ffffff; border: %12px solid transparent; border-radius: 4px;
    padding: %1px; min-height: 24px; font-weight: bold;
}
QPushButton[importance="high"]:hover { background-color: %3; }
QPushButton[importance="high"]:pressed { background-color: %4; }
QPushButton[importance="high"]:disabled { background-color: %5; color: %6; }
QToolButton {
    background-color: rgba(15, 15, 35, 150); color: %9; border: %12px solid transparent; border-radius: 4px;
}
QToolButton:hover { background-color: %11; }
QListView { border: %12px solid transparent; }
QComboBox {
    background-color: %7; color: %9; border: %12px solid %8; border-radius: 4px; padding: 1px 6px;
}
QCheckBox { border: %12px solid transparent; border-radius: 4px; padding: 1px 4px; }
QPushButton[tab="true"] {
    background-color: transparent; color: %6; border: %12px solid transparent; border-radius: 4px;
    padding: 1px 10px; min-height: 18px;
}
QPushButton[tab="true"]:hover { background-color: %11; }
QPushButton[tab="true"]:checked { background-color: %10; color: %9; }
QPushButton:focus, QToolButton:focus, QListView:focus, QComboBox:focus, QCheckBox:focus {
    border: %12px solid %13; outline: none;
}
QPushButton[importance="high"]:focus { border: %12px solid #ffffff; }
QProgressBar {
    background-color: %7; border: 1px solid %8; border-radius: 4px;
    color: %9; text-align: center; min-height: 20px;
}
QProgressBar::chunk { background-color: %2; border-radius: 3px; }
QScrollBar:vertical { background: transparent; width: 12px; margin: 0px; }
QScrollBar::handle:vertical { background: %8; border-radius: 4px; min-height: 24px; margin: 2px; }
QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0px; }
QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: transparent; }
)")
        .arg(inner)
        .arg(c("primary"), css(colAccent.lighter(115)), css(colAccent.darker(120)), c("disabledButton"), c("disabled"),
             c("inputBackground"), c("scrollBar"), c("foreground"), c("button"))
        .arg(c("hover"))
        .arg(focusRingWidth)
        .arg(c("primary"));
}

} // namespace

// Tries the launcher's own colours, then the two fixed slots, then the table that depends on
// `variant`. A misspelt slot raises no error; it just comes out invisible.
QColor themeColor(std::string_view slot, ThemeVariant variant) {
    struct Mapped {
        std::string_view slot;
        // Points at the colour constants; the lookup returns a copy.
        const QColor* colour;
    };
    static const Mapped mapped[] = {
        {"background", &colBgDark},  {"foreground", &colTextPrimary}, {"primary", &colAccent},
        {"button", &colBgPanel},     {"disabledButton", &colBgInput}, {"disabled", &colTextSecond},
        {"hover", &colRowSelect},    {"scrollBar", &colBorder},       {"inputBackground", &colBgInput},
        {"inputBorder", &colBorder}, {"placeholder", &colTextSecond},
    };
    for (const auto& m : mapped) {
        if (m.slot == slot)
            return *m.colour;
    }
    if (slot == "separator")
        return QColor(0, 0, 0, 0);
    if (slot == "headerBackground")
        return parseHex("#0d0d1f");
    for (const auto& d : defaultColors)
        if (d.slot == slot)
            return QColor::fromRgba(variant == ThemeVariant::Light ? d.light : d.dark);
    return QColor(0, 0, 0, 0);
}

ThemeVariant appliedVariant() {
    return chosenVariant.load();
}

void applyTheme(QApplication& app) {
    // Must come before the style and palette are replaced. Lightness runs from 0 to 255 and splits
    // at 128. The theme's own window colour, #0f0f23, has lightness 25, so a second call would
    // find Dark whatever the system prefers.
    ThemeVariant v = app.palette().color(QPalette::Window).lightness() < 128 ? ThemeVariant::Dark : ThemeVariant::Light;
    chosenVariant = v;
    auto c = [&](std::string_view slot) { return themeColor(slot, v); };

    // The application takes ownership of the style.
    QApplication::setStyle(new BrantockStyle);

    QPalette pal;
    pal.setColor(QPalette::Window, c("background"));
    pal.setColor(QPalette::WindowText, c("foreground"));
    pal.setColor(QPalette::Base, c("inputBackground"));
    pal.setColor(QPalette::AlternateBase, c("button"));
    pal.setColor(QPalette::Button, c("button"));
    pal.setColor(QPalette::ButtonText, c("foreground"));
    pal.setColor(QPalette::Text, c("foreground"));
    pal.setColor(QPalette::BrightText, QColor(255, 255, 255));
    // Translucent, so the background shows through a selected row and the normal foreground colour
    // still suits its text.
    pal.setColor(QPalette::Highlight, c("selection"));
    pal.setColor(QPalette::HighlightedText, c("foreground"));
    pal.setColor(QPalette::PlaceholderText, c("placeholder"));
    pal.setColor(QPalette::Link, c("primary"));
    pal.setColor(QPalette::LinkVisited, c("primary"));
    pal.setColor(QPalette::ToolTipBase, c("button"));
    pal.setColor(QPalette::ToolTipText, c("foreground"));
    pal.setColor(QPalette::Light, c("inputBorder").lighter(130));
    pal.setColor(QPalette::Midlight, c("inputBorder"));
    pal.setColor(QPalette::Mid, c("inputBorder"));
    pal.setColor(QPalette::Dark, c("headerBackground"));
    pal.setColor(QPalette::Shadow, c("shadow"));
    // setColor without a group writes all groups, Disabled included, so these overrides have to
    // follow the general roles.
    for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        pal.setColor(QPalette::Disabled, role, c("disabled"));
    pal.setColor(QPalette::Disabled, QPalette::Button, c("disabledButton"));
    pal.setColor(QPalette::Disabled, QPalette::Highlight, c("disabledButton"));
    QApplication::setPalette(pal);

    // Starts from the current application font, so only the size changes and the family stays.
    QFont font = QApplication::font();
    font.setPixelSize(static_cast<int>(textSize));
    QApplication::setFont(font);

    app.setStyleSheet(styleSheet(v));
}

// Works because the style sheet's QLabel rules set no `color`; one there would win over the
// palette. The role is set for all groups, so a disabled label keeps this colour too.
void setTextColour(QLabel* label, QColor colour) {
    QPalette pal = label->palette();
    pal.setColor(QPalette::WindowText, colour);
    label->setPalette(pal);
}

} // namespace brantock
