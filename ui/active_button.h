#pragma once

#include <QColor>
#include <QString>

#include "button_code.h"

namespace ui {

// The highlight: the active button is green, the other one cyan.
struct ButtonColours {
    QColor encrypt;
    QColor decrypt;
};

ButtonColours colours_for(ButtonCode active);

// The other button's code.
ButtonCode toggled(ButtonCode active);

// The code of the button that shows `button_text`.
ButtonCode code_for_text(const QString& button_text);

}  // namespace ui
