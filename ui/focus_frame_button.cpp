/*
 * Lets QPushButton draw itself and then, while the button has the focus, paints four filled strips
 * over it as a frame.
 */
#include "focus_frame_button.h"

#include <QPainter>

namespace ui {

FocusFrameButton::FocusFrameButton(const QString& text, QWidget* parent)
    : QPushButton(text, parent) {
    setFocusPolicy(Qt::TabFocus);
}

void FocusFrameButton::set_frame_colour(const QColor& colour) {
    frame_colour_ = colour;
    update();
}

void FocusFrameButton::paintEvent(QPaintEvent* event) {
    QPushButton::paintEvent(event);
    if (hasFocus()) paint_frame();
}

void FocusFrameButton::paint_frame() {
    const QRect outer = rect().adjusted(frame_inset, frame_inset, -frame_inset, -frame_inset);
    // Below twice the strip width opposite strips would overlap, so nothing is drawn.
    if (outer.width() < 2 * frame_width || outer.height() < 2 * frame_width) return;
    QPainter painter(this);
    const int w = frame_width;
    painter.fillRect(QRect(outer.left(), outer.top(), outer.width(), w), frame_colour_);
    // QRect::bottom() is the last row inside, hence the + 1: in a button 40 pixels high the frame
    // spans rows 4 to 35, and this strip fills 33 to 35.
    painter.fillRect(QRect(outer.left(), outer.bottom() - w + 1, outer.width(), w), frame_colour_);
    painter.fillRect(QRect(outer.left(), outer.top(), w, outer.height()), frame_colour_);
    painter.fillRect(QRect(outer.right() - w + 1, outer.top(), w, outer.height()), frame_colour_);
}

}  // namespace ui
