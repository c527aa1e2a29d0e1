#pragma once

#include <QColor>
#include <QPushButton>

namespace ui {

// A push button that shows the keyboard focus as a solid frame inside its edge, in a colour
// chosen to stand out on its face; the styles' own focus marks are faint or missing on the
// window's green and cyan faces. The frame shows where the focus is, whichever button is
// highlighted. A click does not take the focus: it stays where the keyboard put it.
class FocusFrameButton : public QPushButton {
  public:
    explicit FocusFrameButton(const QString& text, QWidget* parent = nullptr);

    void set_frame_colour(const QColor& colour);

    // Where the frame runs, in the button's own pixels.
    static constexpr int frame_inset = 4;
    static constexpr int frame_width = 3;

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    void paint_frame();

    QColor frame_colour_ = Qt::black;
};

}  // namespace ui
