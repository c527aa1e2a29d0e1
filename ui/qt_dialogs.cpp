#include <QClipboard>
#include <QFileDialog>
#include <QGuiApplication>
#include <QInputDialog>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMessageBox>

#include "box_text.h"
#include "dialogs.h"

namespace ui {
namespace {

// The secret is built first, since the fills leave only zeros in both the UTF-8 buffer and the
// caller's string.
core::SecretBytes take_utf8(QString& text) {
    QByteArray utf8 = text.toUtf8();
    core::SecretBytes secret{std::string_view(utf8.constData(), utf8.size())};
    utf8.fill('\0');
    text.fill(QChar(u'\0'));
    return secret;
}

// Its text may break after a path's separators. On Windows Ctrl+C copies a box's text; the copy
// is the text as given.
class MessageBox final : public QMessageBox {
  public:
    MessageBox(Icon icon, const QString& title, const QString& text, QWidget* parent)
        : QMessageBox(icon, title, breakable_at_separators(text), QMessageBox::Ok, parent) {}

#ifdef Q_OS_WIN
  protected:
    void keyPressEvent(QKeyEvent* event) override {
        QMessageBox::keyPressEvent(event);
        if (!event->matches(QKeySequence::Copy)) return;
        QClipboard* clipboard = QGuiApplication::clipboard();
        clipboard->setText(without_added_breaks(clipboard->text()));
    }
#endif
};

void show_box(QMessageBox::Icon icon, QWidget* parent, const QString& title, const QString& text) {
    MessageBox box(icon, title, text, parent);
    box.exec();
}

class QtDialogs final : public Dialogs {
  public:
    QString open_file(QWidget* parent, const QString& title, const QString& filter,
                      const QString& folder) override {
        // Qt takes the folder before the filter, the reverse of this interface; a cancelled dialog
        // gives a null string, which counts as empty.
        return QFileDialog::getOpenFileName(parent, title, folder, filter);
    }

    std::optional<core::SecretBytes> ask_password(QWidget* parent, const QString& title,
                                                  const QString& prompt) override {
        QInputDialog dialog(parent);
        dialog.setWindowTitle(title);
        dialog.setLabelText(prompt);
        dialog.setTextEchoMode(QLineEdit::Password);
        // Styles differ on the mask character (Fusion uses a dot); every typed
        // character shows as "*".
        dialog.setStyleSheet(QStringLiteral("QLineEdit { lineedit-password-character: 42; }"));
        // Cancelling gives nothing, while accepting an empty field gives an empty secret.
        if (dialog.exec() != QDialog::Accepted) return std::nullopt;
        QString text = dialog.textValue();
        // QString shares its data until a write, and fill() on shared data writes to a fresh copy,
        // so the dialog's value is replaced before take_utf8() runs.
        dialog.setTextValue(QString());
        return take_utf8(text);
    }

    void show_error(QWidget* parent, const QString& title, const QString& text) override {
        show_box(QMessageBox::Critical, parent, title, text);
    }

    void show_info(QWidget* parent, const QString& title, const QString& text) override {
        show_box(QMessageBox::Information, parent, title, text);
    }
};

}  // namespace

Dialogs& qt_dialogs() {
    static QtDialogs dialogs;
    return dialogs;
}

}  // namespace ui
