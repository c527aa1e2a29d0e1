/*
 * Sets up and tears down what a window test needs: a temporary current folder with or without
 * pictures, and the program's window on scripted services. A WorkingFolder has to exist before the
 * TestWindow that should find its pictures.
 */
#include "test_window.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QIcon>
#include <QTest>

WorkingFolder::WorkingFolder(Assets assets) : previous_(QDir::currentPath()) {
    for (const char* name : {"icon.ico", "key.gif"}) {
        const QString target = dir_.filePath(QString::fromLatin1(name));
        if (assets == Assets::Copied) {
            QFile::copy(QStringLiteral(ASSETS_DIR "/") + QString::fromLatin1(name), target);
        } else if (assets == Assets::Broken) {
            write_file(QString::fromLatin1(name), "not an image at all");
        }
    }
    QDir::setCurrent(dir_.path());
}

// Runs before `dir_` is destroyed, so the temporary folder is no longer the current one when it is
// removed.
WorkingFolder::~WorkingFolder() { QDir::setCurrent(previous_); }

QString WorkingFolder::path(const QString& name) const { return dir_.filePath(name); }

QString WorkingFolder::write_file(const QString& name, const QByteArray& content) const {
    QFile file(path(name));
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size()) return {};
    return file.fileName();
}

TestWindow::TestWindow(ui::JobFunction run_job, const QString& data_folder) : root(new QWidget) {
    if (!run_job) run_job = jobs.function();
    app = std::make_unique<EncryptDecryptApp>(
        root, EncryptDecryptApp::Services{dialogs, std::move(run_job), data_folder},
        EncryptDecryptApp::EventLoop::LeaveToCaller);
}

TestWindow::~TestWindow() {
    // Held jobs go first, or a worker could wait on during the teardown. `root` is null if the
    // window has already been deleted, and the delete then does nothing.
    jobs.release_all();
    delete root;
    app.reset();
    QApplication::setWindowIcon(QIcon());
}

bool TestWindow::wait_until_idle() {
    return QTest::qWaitFor([this] { return app->running_jobs() == 0; }, patience_ms);
}

std::string local_path(const QString& path) { return ui::core_path(path); }
