#pragma once

#include <deque>
#include <optional>

#include <QList>
#include <QMetaType>
#include <QString>

#include "ui/button_code.h"
#include "ui/dialogs.h"

// One dialog or box as the program asked for it.
struct DialogEvent {
    enum class Kind { OpenFile, Password, Error, Info };
    Kind kind = Kind::Error;
    QString title;
    QString text;  // the filter, the prompt or the box's text
    bool operator==(const DialogEvent&) const = default;
};
Q_DECLARE_METATYPE(DialogEvent)

char* toString(const DialogEvent& event);

DialogEvent file_dialog(ui::JobKind kind);
DialogEvent password_dialog(ui::JobKind kind);
DialogEvent error_box(const QString& text);
DialogEvent success_box(const QString& text);

// Answers the dialogs from a script and records everything shown. A dialog
// with no answer left fails with an exception, which the program shows as an
// error box, so an unexpected dialog is visible in `events`.
class ScriptedDialogs final : public ui::Dialogs {
  public:
    std::deque<QString> files;                     // "" answers as a cancelled dialog
    std::deque<std::optional<QString>> passwords;  // nothing answers as Cancel
    QList<DialogEvent> events;
    QStringList file_dialog_folders;  // where each open-file dialog started

    QList<DialogEvent> boxes() const;

    QString open_file(QWidget* parent, const QString& title, const QString& filter,
                      const QString& folder) override;
    std::optional<core::SecretBytes> ask_password(QWidget* parent, const QString& title,
                                                  const QString& prompt) override;
    void show_error(QWidget* parent, const QString& title, const QString& text) override;
    void show_info(QWidget* parent, const QString& title, const QString& text) override;
};
