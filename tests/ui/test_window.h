#pragma once

#include <memory>

#include <QPointer>
#include <QString>
#include <QTemporaryDir>
#include <QWidget>

#include "encrypt_decrypt_app.h"
#include "scripted_dialogs.h"
#include "scripted_jobs.h"

// Generous, because CI may run these tests on two loaded cores.
inline constexpr int patience_ms = 20000;

// A fresh working folder, entered for the fixture's lifetime, with the
// program's resource files copied in, left out, or replaced by garbage.
class WorkingFolder {
  public:
    enum class Assets { Copied, Missing, Broken };

    explicit WorkingFolder(Assets assets = Assets::Copied);
    ~WorkingFolder();
    WorkingFolder(const WorkingFolder&) = delete;
    WorkingFolder& operator=(const WorkingFolder&) = delete;

    QString path(const QString& name) const;
    // Writes a file in the folder and returns its full path.
    QString write_file(const QString& name, const QByteArray& content) const;

  private:
    QTemporaryDir dir_;
    QString previous_;
};

// The program's window on scripted dialogs and, unless a job function is
// given, scripted jobs.
struct TestWindow {
    // `data_folder` stands for the installed pictures' folder.
    explicit TestWindow(ui::JobFunction run_job = {}, const QString& data_folder = {});
    ~TestWindow();
    TestWindow(const TestWindow&) = delete;
    TestWindow& operator=(const TestWindow&) = delete;

    // Lets the worker's hand-over reach the GUI thread.
    bool wait_until_idle();

    ScriptedDialogs dialogs;
    ScriptedJobs jobs;
    QPointer<QWidget> root;
    std::unique_ptr<EncryptDecryptApp> app;
};

std::string local_path(const QString& path);
