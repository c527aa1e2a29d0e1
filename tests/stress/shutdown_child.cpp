// Run by the shutdown stress test as a child process, on the files named on
// its command line: makes one encryption request per file through the
// ENCRYPT button, waits until every job has written its output and is held
// just before publishing it, closes the window, and only then lets the jobs
// go on. It says on stdout what it saw at each stage.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>

#include <QApplication>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>

#include "encrypt_decrypt_app.h"
#include "stress_support.h"

namespace {

void say(const std::string& line) {
    std::puts(line.c_str());
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char* argv[]) {
    QApplication application(argc, argv);
    if (argc < 2) return 2;
    const int jobs = argc - 1;
    stress::RecordingDialogs dialogs;
    for (int i = 1; i < argc; ++i) {
        dialogs.files.push_back(QString::fromUtf8(argv[i]));
        dialogs.passwords.push_back(QStringLiteral("shutdown-") + QString::number(i - 1));
    }
    stress::Gate gate;
    std::atomic<int> finished = 0;
    const ui::JobFunction run_job = [&](ui::JobKind kind, const std::string& path,
                                        std::string_view password) {
        stress::HeldFileSystem fs(gate);
        const core::JobOutcome outcome = kind == ui::JobKind::Encryption
                                             ? core::encrypt(path, password, fs)
                                             : core::decrypt(path, password, fs);
        ++finished;
        return outcome;
    };

    auto* root = new QWidget;
    QTimer::singleShot(0, root, [&, root] {
        auto* encrypt = root->findChild<QPushButton*>(QStringLiteral("encrypt_button"));
        for (int i = 0; i < jobs; ++i) encrypt->click();
        const bool held = gate.wait_for_held(jobs, std::chrono::seconds(120));
        say(held ? "jobs held before the window closed: " + std::to_string(jobs)
                 : "not every job reached its last step within 120 s");
        say("progress indicators: " + std::to_string(root->findChildren<QProgressBar*>().size()));
        root->close();
    });
    {
        const EncryptDecryptApp app(root, {dialogs, run_job, QString()},
                                    EncryptDecryptApp::EventLoop::Run);
        say("event loop ended; jobs finished: " + std::to_string(finished));
        gate.open();
    }
    say("window owner gone; jobs finished: " + std::to_string(finished) +
        "; boxes shown: " + std::to_string(dialogs.boxes.size()) +
        "; dialog calls off the GUI thread: " + std::to_string(dialogs.calls_off_gui_thread));
    return 0;
}
