/*
 * Turns colours into relative luminances and compares them, so that text and focus-frame colours
 * can be picked by how far they stand out from a button's face.
 */
#include "contrast.h"

#include <algorithm>
#include <cmath>

namespace ui {
namespace {

double linear(double channel) {
    return channel <= 0.04045 ? channel / 12.92 : std::pow((channel + 0.055) / 1.055, 2.4);
}

double relative_luminance(const QColor& colour) {
    const QColor rgb = colour.toRgb();
    return 0.2126 * linear(rgb.redF()) + 0.7152 * linear(rgb.greenF()) +
           0.0722 * linear(rgb.blueF());
}

}  // namespace

double contrast_ratio(const QColor& first, const QColor& second) {
    const double a = relative_luminance(first);
    const double b = relative_luminance(second);
    // The lighter colour goes on top, so the order of the arguments does not matter. Black and
    // white give 1.05 / 0.05 = 21, equal luminances give 1.
    return (std::max(a, b) + 0.05) / (std::min(a, b) + 0.05);
}

QColor readable_text(const QColor& text, const QColor& face) {
    return contrast_ratio(text, face) >= readable_contrast ? text : QColor(Qt::black);
}

QColor frame_colour_on(const QColor& face) {
    const QColor black(Qt::black);
    const QColor white(Qt::white);
    return contrast_ratio(black, face) >= contrast_ratio(white, face) ? black : white;
}

}  // namespace ui
