#include "window_input.h"

#include <QApplication>
#include <QKeyEvent>
#include <QPushButton>

namespace ui {

WindowInput::WindowInput(QWidget* window, KeyHandler on_key, ButtonHandler on_enter)
    : window_(window), on_key_(std::move(on_key)), on_enter_(std::move(on_enter)) {
    // Application-wide, because a key press goes to the focused widget first
    // and a button would take some keys before the window saw them.
    qApp->installEventFilter(this);
}

void WindowInput::watch_button(QPushButton* button) {
    watched_buttons_.emplace_back(button);
    button->installEventFilter(this);
}

bool WindowInput::is_in_window(QObject* object) const {
    // The type check makes the static_cast below valid, since an application filter also sees
    // events for objects that aren't widgets.
    if (!window_ || !object->isWidgetType()) return false;
    return static_cast<QWidget*>(object)->window() == window_;
}

bool WindowInput::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::KeyPress && is_in_window(watched)) {
        return on_key_(*static_cast<QKeyEvent*>(event));
    }
    if (event->type() != QEvent::Enter) return false;
    if (const QPushButton* button = watched_button(watched)) on_enter_(*button);
    return false;
}

const QPushButton* WindowInput::watched_button(const QObject* object) const {
    // A QPointer turns null when its button is destroyed, so a dead entry can't match a later
    // object at the same address.
    for (const QPointer<QPushButton>& button : watched_buttons_) {
        if (button.data() == object) return button.data();
    }
    return nullptr;
}

}  // namespace ui
