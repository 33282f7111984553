#pragma once

// The launcher's one look: a dark navy palette with a sky-blue accent, the colour
// and symbol of every patch state, and the colour slots that the style and the list
// paint with.

#include "core/register/patch_state.h"

#include <QColor>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

class QApplication;
class QLabel;
class QPainter;
class QRectF;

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

// The colour and symbol of a patch state in the list; nullopt for Unknown.
std::optional<QColor> stateColor(PatchState state);
std::optional<std::string> stateSymbol(PatchState state);

// Draws the state's icon into `box` in the state's colour: a hollow circle with an arrow
// down for a missing file, a filled one for the running download, a tick for a file up
// to date, a clock for one waiting to be installed, a cross for a failed download;
// nothing for Unknown.
void paintStateIcon(QPainter& painter, const QRectF& box, PatchState state);

enum class ThemeVariant { Light, Dark };

// The colour of one of the theme's slots ("background", "foreground", "primary",
// "button", "disabledButton", "disabled", "hover", "scrollBar", "separator",
// "inputBackground", "inputBorder", "placeholder", "headerBackground", "selection",
// "shadow"). The launcher's slots are the same in both variants; "selection" and
// "shadow" follow the system's light or dark preference. Transparent for any other name.
QColor themeColor(std::string_view slot, ThemeVariant variant);

// Fusion style, the palette by role, text size, paddings and the few style-sheet
// rules that roles cannot express. Call once on the GUI thread before building widgets.
// The variant follows the system's palette as it was before the theme replaced it.
void applyTheme(QApplication& app);
// The variant chosen by applyTheme; dark before it ran.
ThemeVariant appliedVariant();

// Paints `label`'s text in `colour`.
void setTextColour(QLabel* label, QColor colour);

// Width of the ring that marks the focused button or list; a list keeps a clear ring of
// this width when not focused, so its rows do not move when focus comes and goes.
inline constexpr int focusRingWidth = 2;

// Widgets with this dynamic property set to "high" are drawn in the primary colour.
inline constexpr const char* importanceProperty = "importance";

} // namespace brantock
