// Run by the job tests as a child process: starts an encryption of the file
// named on the command line, closes the window while the job still runs, and
// says on stdout what happened in which order. The job is held until the
// event loop has ended, so closing cannot have waited for it.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>

#include <QApplication>
#include <QKeyEvent>
#include <QPushButton>
#include <QTimer>

#include "encrypt_decrypt_app.h"
#include "scripted_dialogs.h"

namespace {

void say(const char* line) {
    std::puts(line);
    std::fflush(stdout);
}

class Gate {
  public:
    void open() {
        {
            const std::lock_guard lock(mutex_);
            open_ = true;
        }
        opened_.notify_all();
    }
    void wait() {
        std::unique_lock lock(mutex_);
        opened_.wait_for(lock, std::chrono::seconds(20), [this] { return open_; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable opened_;
    bool open_ = false;
};

}  // namespace

int main(int argc, char* argv[]) {
    QApplication application(argc, argv);
    if (argc != 2) return 2;
    ScriptedDialogs dialogs;
    dialogs.files = {QString::fromLocal8Bit(argv[1])};
    dialogs.passwords = {QStringLiteral("pw")};
    Gate loop_ended;
    const ui::JobFunction run_job = [&loop_ended](ui::JobKind kind, const std::string& path,
                                                  std::string_view password) {
        say("job started");
        loop_ended.wait();
        core::JobOutcome outcome = ui::core_jobs()(kind, path, password);
        say("job finished");
        return outcome;
    };

    auto* root = new QWidget;
    QTimer::singleShot(0, root, [root] {
        root->findChild<QPushButton*>(QStringLiteral("encrypt_button"))->click();
        QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
        QApplication::sendEvent(root, &escape);
    });
    {
        const EncryptDecryptApp app(root, {dialogs, run_job, QString()},
                                    EncryptDecryptApp::EventLoop::Run);
        say("event loop ended");
        loop_ended.open();
    }
    std::printf("boxes shown: %d\n", static_cast<int>(dialogs.boxes().size()));
    return 0;
}
