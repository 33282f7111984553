#pragma once

// Where the window opens: its wanted size where the screen has room, otherwise the
// largest size that fits, centred in the screen's free area.

#include <QMargins>
#include <QRect>
#include <QSize>

namespace brantock {

// The size the window is designed for, and the smallest at which every control shows.
inline constexpr QSize preferredWindowSize{912, 850};
inline constexpr QSize minimumWindowSize{600, 330};
// What the window system adds around the client area before it is shown (title bar,
// borders), in device-independent pixels; a guess until the real frame is known.
inline constexpr QMargins typicalWindowFrame{1, 32, 1, 1};

// The window's client rectangle in device-independent pixels for a screen whose free
// area (without task bars) is `availablePixels` in device pixels at `scale` device pixels
// per unit. The frame around it stays inside the free area where the minimum allows;
// on a screen smaller than the minimum the window keeps the minimum at the area's corner.
QRect fitWindow(QRect availablePixels, double scale, QMargins frame = typicalWindowFrame,
                QSize preferred = preferredWindowSize, QSize minimum = minimumWindowSize);

} // namespace brantock
