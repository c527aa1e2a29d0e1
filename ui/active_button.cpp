/*
 * Maps a button code to its highlight colours and to the opposite code, and a button's shown text
 * back to its code.
 */
#include "active_button.h"

#include "texts.h"

namespace ui {
namespace {

QColor active_colour() { return QColor(QStringLiteral("green")); }
QColor other_colour() { return QColor(QStringLiteral("cyan")); }

}  // namespace

ButtonColours colours_for(ButtonCode active) {
    if (active == encrypt_code) return {active_colour(), other_colour()};
    return {other_colour(), active_colour()};
}

ButtonCode toggled(ButtonCode active) {
    return active == encrypt_code ? decrypt_code : encrypt_code;
}

// Any text other than the encrypt button's gives decrypt_code.
ButtonCode code_for_text(const QString& button_text) {
    return button_text == QLatin1String(text::encrypt_button) ? encrypt_code : decrypt_code;
}

}  // namespace ui
