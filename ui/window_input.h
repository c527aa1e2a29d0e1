#pragma once

#include <functional>
#include <vector>

#include <QObject>
#include <QPointer>

class QKeyEvent;
class QPushButton;
class QWidget;

namespace ui {

// Hands the window's input to its handlers: every key press in the window,
// whichever of its widgets has the focus (but not in dialogs, which are
// windows of their own) and the pointer entering a watched button.
class WindowInput : public QObject {
  public:
    // Returns whether it acted on the key; such a key goes no further.
    using KeyHandler = std::function<bool(QKeyEvent& event)>;
    using ButtonHandler = std::function<void(const QPushButton& button)>;

    WindowInput(QWidget* window, KeyHandler on_key, ButtonHandler on_enter);

    void watch_button(QPushButton* button);

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    bool is_in_window(QObject* object) const;
    const QPushButton* watched_button(const QObject* object) const;

    QPointer<QWidget> window_;
    KeyHandler on_key_;
    ButtonHandler on_enter_;
    std::vector<QPointer<QPushButton>> watched_buttons_;
};

}  // namespace ui
