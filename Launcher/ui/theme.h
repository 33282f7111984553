#pragma once

// The launcher's one look: a dark navy palette with a sky-blue accent, the colour
// and symbol of every patch state, and the theme that maps the toolkit's colour and
// size slots onto the palette.

#include <QColor>
#include <QFont>
#include <QIcon>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

class QApplication;

namespace brantock {

// Opaque colour named by "#rrggbb"; opaque black for any other length or without the "#".
QColor parseHex(std::string_view hex);
// hexDigit(hi) * 16 + hexDigit(lo).
uint8_t hexByte(char hi, char lo);
// 0-9 and a-f/A-F give their value; any other character gives 0.
uint8_t hexDigit(char c);

extern const QColor colBgDark;
extern const QColor colBgPanel;
extern const QColor colBgInput;
extern const QColor colTextPrimary;
extern const QColor colTextSecond;
extern const QColor colAccent;
extern const QColor colSuccess;
extern const QColor colWarning;
extern const QColor colError;
extern const QColor colBorder;
extern const QColor colRowSelect;

// Keyed by state word ("missing", "downloading", "updated", "pending"); other words have no entry.
extern const std::map<std::string, QColor, std::less<>> StateColors;
extern const std::map<std::string, std::string, std::less<>> StateIcons;

enum class ThemeVariant { Light, Dark };

struct TextStyle {
    bool Bold = false;
    bool Italic = false;
    bool Monospace = false;
};

// Answers the toolkit's colour, size, font and icon slots. Slot and size names are
// compared exactly; names it does not map get the default theme's value for the
// variant asked for.
struct brantockTheme {
    QColor Color(std::string_view slot, ThemeVariant variant) const;
    float Size(std::string_view name) const;
    QFont Font(TextStyle style) const;
    // Null icon for a name the default theme does not know. Needs a QApplication.
    QIcon Icon(std::string_view name) const;
};

// The built-in default theme that brantockTheme falls back to.
QColor defaultThemeColor(std::string_view slot, ThemeVariant variant);
float defaultThemeSize(std::string_view name);

// Fusion style, the palette by role, text size, paddings and the few style-sheet
// rules that roles cannot express. Call once on the GUI thread before building widgets.
// The variant follows the system's palette as it was before the theme replaced it.
void applyTheme(QApplication& app);
// The variant chosen by applyTheme; dark before it ran.
ThemeVariant appliedVariant();

// Widgets with this dynamic property set to "high" are drawn in the primary colour.
inline constexpr const char* importanceProperty = "importance";

} // namespace brantock
