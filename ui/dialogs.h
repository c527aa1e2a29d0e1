#pragma once

#include <optional>

#include <QString>

#include "core/base/secret.h"

class QWidget;

namespace ui {

// Every modal dialog and message box the program shows goes through here, so
// tests can answer them from a script.
class Dialogs {
  public:
    virtual ~Dialogs() = default;

    // The chosen file's full path, or an empty path when the dialog was cancelled.
    // The dialog starts in `folder`.
    virtual QString open_file(QWidget* parent, const QString& title, const QString& filter,
                              const QString& folder) = 0;
    // The password exactly as typed, as UTF-8 (it may be empty); nothing when cancelled.
    virtual std::optional<core::SecretBytes> ask_password(QWidget* parent, const QString& title,
                                                          const QString& prompt) = 0;
    virtual void show_error(QWidget* parent, const QString& title, const QString& text) = 0;
    virtual void show_info(QWidget* parent, const QString& title, const QString& text) = 0;
};

// The real Qt dialogs; stateless, shared by the whole program.
Dialogs& qt_dialogs();

}  // namespace ui
