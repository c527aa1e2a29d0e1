#pragma once

#include <chrono>

#include <QProgressBar>
#include <QTimer>

namespace ui {

// An indeterminate progress bar: a block that moves back and forth along the bar, one step at
// every tick of the bar's own timer. The block is five of the style's progress chunks long, as
// Qt's Windows style draws its busy bar, and moves one pixel per step; the bar is as thick as
// the style's progress bars. To screen readers it is a busy progress bar (range 0 to 0).
class BusyBar : public QProgressBar {
  public:
    explicit BusyBar(QWidget* parent = nullptr);

    // Moves until the bar goes.
    void start(std::chrono::milliseconds step_interval);
    bool is_moving() const { return timer_.isActive(); }
    std::chrono::milliseconds step_interval() const { return timer_.intervalAsDuration(); }

    // Where the block is, in the bar's own pixels.
    QRect block() const;

    static constexpr int chunks_per_block = 5;
    static constexpr int pixels_per_step = 1;

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    QRect track() const;
    int block_length() const;
    void step();

    QTimer timer_;
    int offset_ = 0;  // of the block from the track's start
    int direction_ = 1;
};

}  // namespace ui
