/*
 * Caps the wanted size at the room the frame leaves.
 */
#include "window_place.h"

#include <algorithm>

namespace ui {

QRect fitted_inner_area(const QRect& available, const QMargins& frame, const QSize& wanted) {
    const QSize room = available.size().shrunkBy(frame);
    // `wanted` must be at least 1x1, since std::clamp needs ordered bounds.
    const QSize size(std::clamp(room.width(), 1, wanted.width()),
                     std::clamp(room.height(), 1, wanted.height()));
    return QRect(available.topLeft() + QPoint(frame.left(), frame.top()), size);
}

}  // namespace ui
