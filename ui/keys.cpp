#include "keys.h"

#include <QKeyEvent>

namespace ui {

int windows_virtual_key(const QKeyEvent& event) {
#ifdef Q_OS_WIN
    // There the native virtual key already is the code.
    if (event.nativeVirtualKey() != 0) return static_cast<int>(event.nativeVirtualKey());
#endif
    switch (event.key()) {
        case Qt::Key_Escape:
            return virtual_key::escape;
        case Qt::Key_Up:
            return virtual_key::up;
        case Qt::Key_Down:
            return virtual_key::down;
        case Qt::Key_Return:
        case Qt::Key_Enter:
            return virtual_key::enter;
        default:
            return virtual_key::none;
    }
}

KeyAction key_action(int windows_virtual_key) {
    switch (windows_virtual_key) {
        case virtual_key::escape:
            return KeyAction::CloseWindow;
        case virtual_key::up:
        case virtual_key::down:
            return KeyAction::ToggleButtons;
        case virtual_key::enter:
            return KeyAction::MakeRequest;
        default:
            return KeyAction::None;
    }
}

}  // namespace ui
