#include "busy_bar.h"

#include <algorithm>

#include <QPainter>
#include <QStyle>
#include <QStyleOptionProgressBar>

namespace ui {

BusyBar::BusyBar(QWidget* parent) : QProgressBar(parent) {
    setRange(0, 0);
    setTextVisible(false);
    // A coarse timer may stretch a step of a few milliseconds by half.
    timer_.setTimerType(Qt::PreciseTimer);
    QObject::connect(&timer_, &QTimer::timeout, this, [this] { step(); });
}

void BusyBar::start(std::chrono::milliseconds step_interval) { timer_.start(step_interval); }

QRect BusyBar::track() const {
    QStyleOptionProgressBar option;
    initStyleOption(&option);
    return style()->subElementRect(QStyle::SE_ProgressBarContents, &option, this);
}

int BusyBar::block_length() const {
    const int chunk = style()->pixelMetric(QStyle::PM_ProgressBarChunkWidth, nullptr, this);
    return std::min(chunks_per_block * std::max(chunk, 1), track().width());
}

QRect BusyBar::block() const {
    const QRect along = track();
    return QRect(along.left() + offset_, along.top(), block_length(), along.height());
}

// Turns at either end, so that the block never leaves the track.
void BusyBar::step() {
    const int travel = track().width() - block_length();
    offset_ += direction_ * pixels_per_step;
    if (offset_ >= travel || offset_ <= 0) {
        offset_ = std::clamp(offset_, 0, std::max(travel, 0));
        direction_ = -direction_;
    }
    update();
}

// The style's groove, and in it the style's filled bar the size of the block: the style's own
// busy animation (Fusion's stripes) would need no timer and show no block.
void BusyBar::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    QStyleOptionProgressBar option;
    initStyleOption(&option);
    style()->drawControl(QStyle::CE_ProgressBarGroove, &option, &painter, this);
    QStyleOptionProgressBar filled = option;
    filled.rect = block();
    filled.minimum = 0;
    filled.maximum = 1;
    filled.progress = 1;
    style()->drawControl(QStyle::CE_ProgressBarContents, &filled, &painter, this);
}

}  // namespace ui
