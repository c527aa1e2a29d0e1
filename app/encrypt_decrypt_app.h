#pragma once

#include <cstddef>
#include <memory>

#include <QPointer>
#include <QString>

#include "core/base/secret.h"
#include "ui/button_code.h"
#include "ui/dialogs.h"
#include "ui/focus_frame_button.h"
#include "ui/job_desk.h"
#include "ui/request.h"

class QKeyEvent;
class QPushButton;
class QVBoxLayout;
class QWidget;

namespace ui {
class WindowInput;
}

// The program's one window: a banner, the ENCRYPT and DECRYPT buttons, the
// highlighted active button and the requests they make. The highlight is not
// the keyboard focus: Up, Down and the pointer move the one, Tab, Shift+Tab and
// the arrows Left and Right the other.
class EncryptDecryptApp {
  public:
    enum class EventLoop {
        Run,            // construction returns once the window has been destroyed
        LeaveToCaller,  // construction shows the window and returns; for tests
    };

    struct Services {
        ui::Dialogs& dialogs;
        ui::JobFunction run_job;
        // Where the pictures are read from when the working folder lacks them.
        QString data_folder;
    };

    // Sets `root` up and runs the event loop until `root` is destroyed. `root`
    // must be a heap-allocated top-level widget; it deletes itself when closed.
    explicit EncryptDecryptApp(QWidget* root);
    EncryptDecryptApp(QWidget* root, Services services, EventLoop loop);
    // Waits for every running job to finish its file work.
    ~EncryptDecryptApp();
    EncryptDecryptApp(const EncryptDecryptApp&) = delete;
    EncryptDecryptApp& operator=(const EncryptDecryptApp&) = delete;

    void open_file_dialog(ui::ButtonCode button);
    void start_job(ui::JobKind kind, const QString& file_path, core::SecretBytes password);
    void toggle_buttons();
    // Returns whether it acted on the key.
    bool on_key_press(QKeyEvent& event);
    void on_enter(const QPushButton& entered);

    std::size_t running_jobs() const { return desk_.running_count(); }

    // What a button shows and tells a screen reader, and the code it requests.
    struct ButtonLabels {
        const char* text;
        ui::ButtonCode code;
        const char* object_name;
        const char* accessible_name;
        const char* description;
    };

    QPointer<QWidget> root;
    ui::ButtonCode active_button = ui::encrypt_code;
    QString icon_path = QStringLiteral("icon.ico");
    QString image_path = QStringLiteral("key.gif");
    QPointer<ui::FocusFrameButton> encrypt_button;
    QPointer<ui::FocusFrameButton> decrypt_button;

  private:
    void set_up_window();
    void place_window();
    void lay_out();
    void load_icon() const;
    void add_banner(QVBoxLayout& layout) const;
    ui::FocusFrameButton* add_button(QVBoxLayout& layout, const ButtonLabels& labels);
    void show_highlight();
    void run_event_loop();

    ui::Dialogs& dialogs_;
    QString data_folder_;
    ui::DialogFolder dialog_folder_;
    ui::JobDesk desk_;
    std::unique_ptr<ui::WindowInput> input_;
};
