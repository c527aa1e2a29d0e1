#pragma once

#include <QMargins>
#include <QRect>
#include <QSize>

namespace ui {

// The inner area, in screen coordinates, of a window whose inner area should be `wanted`, with
// its outer frame at the top-left corner of the screen's `available` area (the screen less
// taskbars and docks). Where the window with its `frame` would not fit, the inner area
// shrinks until it does; it never grows.
QRect fitted_inner_area(const QRect& available, const QMargins& frame, const QSize& wanted);

}  // namespace ui
