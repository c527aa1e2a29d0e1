#pragma once

#include <QTemporaryDir>
#include <QVariantMap>

namespace ui {

// The program keeps no settings of its own, but Qt's file dialog keeps a history in Qt's user
// settings, shared by every Qt program: the folders where the user chose files, which a tool
// that protects files must not leave behind. Where those settings are files (Linux), they go to
// a private temporary folder of the run, removed when this object ends. On Windows, where they
// are in the registry (HKCU\Software\QtProject), the file dialog's entry is put back as it was
// before the run, and a key the run created is removed. Make one before any dialog, for the
// whole run; a run that crashes leaves what it wrote.
class RunSettings {
  public:
    RunSettings();
    ~RunSettings();
    RunSettings(const RunSettings&) = delete;
    RunSettings& operator=(const RunSettings&) = delete;

  private:
#ifdef Q_OS_WIN
    bool had_organization_ = false;
    QVariantMap file_dialog_before_;
#else
    QTemporaryDir folder_;
#endif
};

}  // namespace ui
