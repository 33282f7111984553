#include "ui/window_geometry.h"

#include <algorithm>
#include <cmath>

namespace brantock {

QRect fitWindow(QRect availablePixels, double scale, QMargins frame, QSize preferred, QSize minimum) {
    if (!(scale > 0))
        scale = 1;
    // Rounded inwards: a window one unit too large would reach under the task bar.
    const int left = static_cast<int>(std::ceil(availablePixels.left() / scale));
    const int top = static_cast<int>(std::ceil(availablePixels.top() / scale));
    const int right = static_cast<int>(std::floor((availablePixels.right() + 1) / scale));
    const int bottom = static_cast<int>(std::floor((availablePixels.bottom() + 1) / scale));
    const QRect area(QPoint(left, top), QPoint(right - 1, bottom - 1));

    const int roomW = area.width() - frame.left() - frame.right();
    const int roomH = area.height() - frame.top() - frame.bottom();
    const int w = std::max(minimum.width(), std::min(preferred.width(), roomW));
    const int h = std::max(minimum.height(), std::min(preferred.height(), roomH));
    const int outerW = w + frame.left() + frame.right();
    const int outerH = h + frame.top() + frame.bottom();
    // Centred, but never above or left of the area: the title bar stays reachable.
    const int x = area.left() + std::max(0, (area.width() - outerW) / 2) + frame.left();
    const int y = area.top() + std::max(0, (area.height() - outerH) / 2) + frame.top();
    return QRect(x, y, w, h);
}

} // namespace brantock
