/*
 * Reduces a key event to a Windows virtual-key code and maps that code to the window's action, so
 * that one table of actions serves every platform.
 */
#include "keys.h"

#include <QKeyEvent>

namespace ui {

namespace {

int virtual_key_of_qt_key(int qt_key) {
    switch (qt_key) {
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

}  // namespace

// A native code is passed on even when the window has no use for it: Left's 37 comes back as 37,
// and key_action() turns it into None. A native code of 0 falls through to Qt's key.
int virtual_key_of(const QKeyEvent& event, bool native_is_virtual_key) {
    // Elsewhere the native code means something else: an X11 keysym, where 38 is '&'.
    if (native_is_virtual_key && event.nativeVirtualKey() != 0) {
        return static_cast<int>(event.nativeVirtualKey());
    }
    return virtual_key_of_qt_key(event.key());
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
