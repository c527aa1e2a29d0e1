/*
 * Stands in for the program's dialogs in tests. A request is first recorded in `events`, then
 * answered from the front of `files` or `passwords`, so a test queues its answers before it
 * triggers a request and compares the record afterwards. The free functions build the expected
 * records from the program's own texts, and boxes() leaves just the error and success boxes in the
 * order shown.
 */
#include "scripted_dialogs.h"

#include <stdexcept>

#include <QTest>

#include "ui/request.h"
#include "ui/texts.h"

char* toString(const DialogEvent& event) {
    // Indexed by the enum's value, so the names must keep the order of DialogEvent::Kind.
    static const char* const kinds[] = {"OpenFile", "Password", "Error", "Info"};
    const QString text =
        QStringLiteral("%1 \"%2\" \"%3\"")
            .arg(QLatin1String(kinds[static_cast<int>(event.kind)]), event.title, event.text);
    return QTest::toString(text);
}

DialogEvent file_dialog(ui::JobKind kind) {
    const ui::RequestTexts texts = ui::request_texts(kind);
    return {DialogEvent::Kind::OpenFile, texts.file_title, texts.file_filter};
}

DialogEvent password_dialog(ui::JobKind kind) {
    return {DialogEvent::Kind::Password, ui::text::password_title,
            ui::request_texts(kind).password_prompt};
}

DialogEvent error_box(const QString& text) {
    return {DialogEvent::Kind::Error, ui::text::error_title, text};
}

DialogEvent success_box(const QString& text) {
    return {DialogEvent::Kind::Info, ui::text::success_title, text};
}

QList<DialogEvent> ScriptedDialogs::boxes() const {
    QList<DialogEvent> shown;
    for (const DialogEvent& event : events) {
        if (event.kind == DialogEvent::Kind::Error || event.kind == DialogEvent::Kind::Info) {
            shown.append(event);
        }
    }
    return shown;
}

QString ScriptedDialogs::open_file(QWidget*, const QString& title, const QString& filter,
                                   const QString& folder) {
    // Recorded before the check for an answer, so an unexpected dialog is in the list even though
    // this call throws.
    events.append({DialogEvent::Kind::OpenFile, title, filter});
    file_dialog_folders.append(folder);
    if (files.empty()) throw std::logic_error("no scripted answer for the open-file dialog");
    QString answer = files.front();
    files.pop_front();
    return answer;
}

std::optional<core::SecretBytes> ScriptedDialogs::ask_password(QWidget*, const QString& title,
                                                               const QString& prompt) {
    events.append({DialogEvent::Kind::Password, title, prompt});
    if (passwords.empty()) throw std::logic_error("no scripted answer for the password dialog");
    std::optional<QString> answer = passwords.front();
    passwords.pop_front();
    if (!answer) return std::nullopt;
    // The bytes need a name of their own: the string_view below points into them and must not
    // outlive them.
    const QByteArray utf8 = answer->toUtf8();
    return core::SecretBytes(std::string_view(utf8.constData(), utf8.size()));
}

void ScriptedDialogs::show_error(QWidget*, const QString& title, const QString& text) {
    events.append({DialogEvent::Kind::Error, title, text});
}

void ScriptedDialogs::show_info(QWidget*, const QString& title, const QString& text) {
    events.append({DialogEvent::Kind::Info, title, text});
}
