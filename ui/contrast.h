#pragma once

#include <QColor>

namespace ui {

// WCAG 2 contrast ratio of two colours, from 1 (same luminance) to 21.
double contrast_ratio(const QColor& first, const QColor& second);

// The least contrast WCAG AA asks of normal text.
inline constexpr double readable_contrast = 4.5;

// `text` where it is readable on `face`, else black: the buttons' faces are
// fixed colours, while the text colour comes from the desktop's theme.
QColor readable_text(const QColor& text, const QColor& face);

// The least contrast WCAG AA asks of a control's marks against what lies around them.
inline constexpr double visible_mark_contrast = 3.0;

// Black or white, whichever stands out more on `face`: the focus frame's colour.
QColor frame_colour_on(const QColor& face);

}  // namespace ui
