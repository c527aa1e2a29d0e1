// The real Qt dialogs and boxes, driven as a user would: find the modal
// dialog, type into it, accept it.
#include <algorithm>
#include <functional>

#include <QApplication>
#include <QClipboard>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QInputDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QStandardPaths>
#include <QTest>
#include <QTextLayout>
#include <QTimer>
#include <QtMath>

#include "test_window.h"
#include "ui/dialogs.h"
#include "ui/request.h"
#include "ui/run_settings.h"
#include "ui/texts.h"

// Opens the real Qt dialogs and operates them from inside, since each call to one blocks until the
// dialog closes. A test first registers an action with when_shown(), whose timer keeps firing in
// the dialog's own event loop, and then makes the blocking call. The action copies what it sees
// into the test's variables and closes the dialog by a key; the checks follow after the call has
// returned. Where one dialog leads to the next, the action for the next is registered inside the
// current one or beforehand. Two tests send a whole request through the application this way.
Q_DECLARE_METATYPE(ui::JobKind)
Q_DECLARE_METATYPE(QMessageBox::Icon)

namespace {

using ui::JobKind;

// Runs `act` on the next modal dialog of type T once it is shown. When none
// comes in time, whatever modal widget blocks the test is closed instead, so
// a wrong dialog fails the test's checks rather than hanging it.
template <typename T>
void when_shown(std::function<void(T*)> act) {
    // Owned by the application object, so a timer that never found its dialog is still deleted at
    // the end.
    auto* poll = new QTimer(qApp);
    // The time starts to run here, at registration, and not when the dialog is expected to open.
    const QDeadlineTimer deadline(patience_ms);
    // The captures are copies because when_shown returns before the first tick. What `act` itself
    // refers to must live until it has run, which holds when the test blocks or waits before
    // leaving its scope.
    QObject::connect(poll, &QTimer::timeout, [poll, act, deadline] {
        QWidget* modal = QApplication::activeModalWidget();
        T* dialog = qobject_cast<T*>(modal);
        // Keeps polling while the wanted dialog is not visible and time is left. A different modal
        // widget in front is left alone until the deadline.
        if (!(dialog && dialog->isVisible()) && !deadline.hasExpired()) return;
        // Stopped before `act` runs: an action can run an event loop of its own, as listed_names
        // does, and a further tick there would run the action a second time.
        poll->stop();
        // Deleted later because this code runs inside the timer's own signal.
        poll->deleteLater();
        if (dialog && dialog->isVisible()) {
            act(dialog);
        } else if (modal) {
            modal->close();
        }
    });
    poll->start(10);
}

// Looks up the name field by the object name it has in Qt's own file dialog; the platform's native
// dialog has no such child. Return accepts the dialog, so this has to be an action's last step on
// it.
void choose_file(QFileDialog* dialog, const QString& path) {
    auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    name->setText(path);
    QTest::keyClick(name, Qt::Key_Return);
}

// The names the dialog lists in its current folder, once it has read them.
QStringList listed_names(QFileDialog* dialog, int expected_count) {
    // The model reads folders in the background, so the rows arrive some time after the dialog has
    // opened.
    auto* model = dialog->findChild<QFileSystemModel*>();
    const QModelIndex folder = model->index(dialog->directory().absolutePath());
    // The result is dropped on purpose: after a timeout the list is simply too short, and the
    // caller's comparison fails with the names in its message.
    static_cast<void>(
        QTest::qWaitFor([&] { return model->rowCount(folder) >= expected_count; }, patience_ms));
    QTest::qWait(50);  // any name left over would show up now
    QStringList names;
    for (int row = 0; row < model->rowCount(folder); ++row) {
        names << model->index(row, 0, folder).data().toString();
    }
    // Sorted to be independent of the view's order. Capitals come first, so README stands before
    // plan.txt, and the expected lists are written in that order.
    names.sort();
    return names;
}

// Types text as key presses that carry it, the way an input method delivers
// characters that have no key of their own.
void type_text(QWidget* widget, const QString& text) {
    // Sends one press and one release for each QChar, so "pässwörd" gives eight pairs. sendEvent
    // delivers at once, which is why the events can live on the stack.
    for (const QChar character : text) {
        QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, QString(character));
        QApplication::sendEvent(widget, &press);
        QKeyEvent release(QEvent::KeyRelease, Qt::Key_unknown, Qt::NoModifier, QString(character));
        QApplication::sendEvent(widget, &release);
    }
}

// A copy of what a message box showed, as the box itself may be gone by the time of the checks.
// The defaults mean that no box was seen: an empty title and no buttons.
struct SeenBox {
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QString title;
    QString text;
    qsizetype buttons = 0;
    bool operator==(const SeenBox&) const = default;
};

void read_and_close(QMessageBox* box, SeenBox& seen) {
    // Read before the key press, which closes the box. Escape works here because a message box
    // with a single button treats that button as its escape button.
    seen = {box->icon(), box->windowTitle(), box->text(), box->buttons().size()};
    QTest::keyClick(box, Qt::Key_Escape);
}

// The widest line of `text` laid out in `font` as a word-wrapping label of width `room` lays it.
int widest_line(const QString& text, const QFont& font, int room) {
    QTextLayout layout(text, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WordWrap);
    layout.setTextOption(option);
    layout.beginLayout();
    qreal widest = 0;
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(room);
        widest = std::max(widest, line.naturalTextWidth());
    }
    layout.endLayout();
    return qCeil(widest);
}

// A path of about 260 characters in folders of about 30, as a user's deep folders make.
QString long_path(QChar separator, const QString& start) {
    QStringList parts{start};
    for (int n = 1; n <= 8; ++n) {
        parts << QStringLiteral("folder_number_%1_with_a_long_name").arg(n);
    }
    parts << QStringLiteral("plan.txt.enc");
    return parts.join(separator);
}

}  // namespace

class RealDialogTests : public QObject {
    Q_OBJECT

  private slots:
    void file_dialogs_list_what_their_filter_names_data();
    void file_dialogs_list_what_their_filter_names();
    void the_password_dialog_masks_with_stars_and_keeps_the_text_data();
    void the_password_dialog_masks_with_stars_and_keeps_the_text();
    void cancelling_the_password_dialog_gives_nothing();
    void message_boxes_data();
    void message_boxes();
    void a_long_path_breaks_after_its_separators_data();
    void a_long_path_breaks_after_its_separators();
    void a_request_through_the_real_dialogs();
    void keys_in_a_dialog_go_to_the_dialog();
    void the_file_dialogs_history_lasts_only_the_run();
};

// Each row gives the names the filter must show and a name to type. Both typed names matter:
// README has no dot, and plan.txt is hidden by the decryption filter yet must still be accepted.
void RealDialogTests::file_dialogs_list_what_their_filter_names_data() {
    QTest::addColumn<JobKind>("kind");
    QTest::addColumn<QStringList>("listed");
    QTest::addColumn<QString>("typed");
#ifdef _WIN32
    // "*.*" is Windows' wording for every file, and Windows' own dialog lists them all; Qt's
    // dialog, which these offscreen tests get, reads it as names with a dot. A name without
    // one can still be typed.
    QTest::newRow("encryption, Qt's dialog on Windows")
        << JobKind::Encryption << QStringList{"plan.txt", "plan.txt.enc"} << "README";
#else
    QTest::newRow("encryption lists every file, with or without a dot")
        << JobKind::Encryption << QStringList{"README", "plan.txt", "plan.txt.enc"} << "README";
#endif
    // Any existing file can still be chosen by typing its name.
    QTest::newRow("decryption lists companions")
        << JobKind::Decryption << QStringList{"plan.txt.enc"} << "plan.txt";
}

void RealDialogTests::file_dialogs_list_what_their_filter_names() {
    QFETCH(JobKind, kind);
    QFETCH(QStringList, listed);
    QFETCH(QString, typed);
    const WorkingFolder folder(WorkingFolder::Assets::Missing);
    // Neither the working folder nor one Qt remembers from an earlier dialog.
    QVERIFY(QDir(folder.path(QString())).mkdir(QStringLiteral("start")));
    const QString start = folder.path(QStringLiteral("start"));
    for (const char* name : {"README", "plan.txt", "plan.txt.enc"}) {
        folder.write_file(QStringLiteral("start/") + QString::fromLatin1(name), "x");
    }
    const ui::RequestTexts texts = ui::request_texts(kind);
    // Filled in by the action and compared after the dialog has closed. A failing QCOMPARE inside
    // the lambda would return from the lambda only and leave the dialog open.
    QString title;
    QStringList filters;
    QStringList names;
    QString opened_in;
    // Starts with a value other than the expected one, so the check fails if the action never ran.
    QFileDialog::FileMode mode = QFileDialog::Directory;
    when_shown<QFileDialog>([&](QFileDialog* dialog) {
        title = dialog->windowTitle();
        filters = dialog->nameFilters();
        mode = dialog->fileMode();
        opened_in = dialog->directory().absolutePath();
        // Has to come before choose_file, which closes the dialog.
        names = listed_names(dialog, static_cast<int>(listed.size()));
        choose_file(dialog, typed);  // relative to the folder it opened in
    });

    const QString chosen =
        ui::qt_dialogs().open_file(nullptr, texts.file_title, texts.file_filter, start);

    QCOMPARE(title, texts.file_title);
    QCOMPARE(filters, QStringList{texts.file_filter});
    QCOMPARE(mode, QFileDialog::ExistingFile);
    QCOMPARE(opened_in, start);
    QCOMPARE(names, listed);
    // The name was typed without a folder but comes back as a full path: README gives the start
    // folder followed by /README.
    QCOMPARE(chosen, QDir(start).filePath(typed));
}

void RealDialogTests::the_password_dialog_masks_with_stars_and_keeps_the_text_data() {
    QTest::addColumn<QString>("typed");
    QTest::newRow("spaces inside and around") << " a b ";
    QTest::newRow("not ASCII") << "pässwörd";
    // An empty entry that is accepted must give a value holding an empty password; only cancelling
    // gives no value.
    QTest::newRow("empty is a password") << "";
}

void RealDialogTests::the_password_dialog_masks_with_stars_and_keeps_the_text() {
    QFETCH(QString, typed);
    QString title;
    QString prompt;
    QString shown;
    bool entry_had_focus = false;
    when_shown<QInputDialog>([&](QInputDialog* dialog) {
        auto* entry = dialog->findChild<QLineEdit*>();
        title = dialog->windowTitle();
        prompt = dialog->findChild<QLabel*>()->text();
        // Both are read before any typing: the user can start at once, and nothing is filled in
        // beforehand.
        entry_had_focus = dialog->focusWidget() == entry && entry->text().isEmpty();
        type_text(entry, typed);
        // displayText is what the field paints, while text() would return the password itself. It
        // must be read before Return closes the dialog.
        shown = entry->displayText();
        QTest::keyClick(entry, Qt::Key_Return);
    });

    const std::optional<core::SecretBytes> password =
        ui::qt_dialogs().ask_password(nullptr, ui::text::password_title, ui::text::create_password);

    QCOMPARE(title, QStringLiteral("Password"));
    QCOMPARE(prompt, QStringLiteral("Create Password"));
    QVERIFY(entry_had_focus);
    // One star for each character typed, spaces included: " a b " shows five.
    QCOMPARE(shown, QString(typed.size(), QLatin1Char('*')));
    // Checked first, since the next line reads through the optional.
    QVERIFY(password.has_value());
    // The password arrives as UTF-8: "pässwörd" is eight characters on the screen but ten bytes
    // here.
    QCOMPARE(std::string(password->view()), typed.toStdString());
}

// Text is typed first, so the test shows that cancelling discards it and does not return what had
// been entered.
void RealDialogTests::cancelling_the_password_dialog_gives_nothing() {
    when_shown<QInputDialog>([](QInputDialog* dialog) {
        auto* entry = dialog->findChild<QLineEdit*>();
        QTest::keyClicks(entry, "typed, then cancelled");
        QTest::keyClick(entry, Qt::Key_Escape);
    });

    const std::optional<core::SecretBytes> password =
        ui::qt_dialogs().ask_password(nullptr, ui::text::password_title, ui::text::enter_password);

    QVERIFY(!password.has_value());
}

void RealDialogTests::message_boxes_data() {
    QTest::addColumn<bool>("error");
    QTest::addColumn<QMessageBox::Icon>("icon");
    QTest::newRow("error") << true << QMessageBox::Critical;
    QTest::newRow("information") << false << QMessageBox::Information;
}

void RealDialogTests::message_boxes() {
    QFETCH(bool, error);
    QFETCH(QMessageBox::Icon, icon);
    SeenBox seen;
    when_shown<QMessageBox>([&](QMessageBox* box) { read_and_close(box, seen); });

    if (error) {
        ui::qt_dialogs().show_error(nullptr, "Error", "Wrong Password !!");
    } else {
        ui::qt_dialogs().show_info(nullptr, "Success", "File Decrypted Successfully !!");
    }

    const SeenBox expected = error ? SeenBox{icon, "Error", "Wrong Password !!", 1}
                                   : SeenBox{icon, "Success", "File Decrypted Successfully !!", 1};
    // Compared field by field so that a failure names the field and prints both values.
    QCOMPARE(seen.icon, expected.icon);
    QCOMPARE(seen.title, expected.title);
    QCOMPARE(seen.text, expected.text);
    QCOMPARE(seen.buttons, qsizetype{1});
}

void RealDialogTests::a_long_path_breaks_after_its_separators_data() {
    QTest::addColumn<QString>("path");
    QTest::newRow("slashes") << long_path(QLatin1Char('/'), QStringLiteral("/home/ann"));
    QTest::newRow("backslashes") << long_path(QLatin1Char('\\'), QStringLiteral("C:\\Users\\ann"));
}

// The whole text shows: no line is wider than the label. On Windows, where Ctrl+C copies a
// box, the copy has the path as it was given.
void RealDialogTests::a_long_path_breaks_after_its_separators() {
    QFETCH(QString, path);
    const QString text =
        QStringLiteral("Cannot create \"%1\": a file of that name already exists").arg(path);
    int widest = 0;
    int room = 0;
    QString copied;
    when_shown<QMessageBox>([&](QMessageBox* box) {
        const auto* label = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_label"));
        room = label->contentsRect().width();
        widest = widest_line(label->text(), label->font(), room);
#ifdef Q_OS_WIN
        QTest::keySequence(box, QKeySequence::Copy);
        copied = QGuiApplication::clipboard()->text();
#endif
        QTest::keyClick(box, Qt::Key_Escape);
    });

    ui::qt_dialogs().show_error(nullptr, QStringLiteral("Error"), text);

    QVERIFY2(
        room > 0 && widest <= room,
        qPrintable(QStringLiteral("widest line %1 px in a label of %2 px").arg(widest).arg(room)));
#ifdef Q_OS_WIN
    QVERIFY2(copied.contains(text), qPrintable(copied));
#endif
}

void RealDialogTests::a_request_through_the_real_dialogs() {
    const WorkingFolder folder;
    const QString plan = folder.write_file(QStringLiteral("plan.txt"), "the plan");
    // A QPointer turns null when the widget is deleted elsewhere, which makes the delete at the
    // end harmless in that case.
    QPointer<QWidget> root = new QWidget;
    // With LeaveToCaller the event loop is left to the test, which drives it through the dialogs
    // and the waits below.
    EncryptDecryptApp app(root, {ui::qt_dialogs(), ui::core_jobs(), QString()},
                          EncryptDecryptApp::EventLoop::LeaveToCaller);
    QVERIFY(QTest::qWaitForWindowExposed(root));
    SeenBox result;
    when_shown<QFileDialog>([&](QFileDialog* dialog) {
        // Registered before the file is accepted, because the password dialog opens right after.
        // Its waiting time thus starts only once the file dialog has been shown.
        when_shown<QInputDialog>([](QInputDialog* password) {
            auto* entry = password->findChild<QLineEdit*>();
            QTest::keyClicks(entry, "pw");
            QTest::keyClick(entry, Qt::Key_Return);
        });
        choose_file(dialog, plan);
    });
    // Registered before the key press, so its waiting time has to cover both dialogs and the job.
    when_shown<QMessageBox>([&](QMessageBox* box) { read_and_close(box, result); });

    QTest::keyClick(root, Qt::Key_Return);

    // The key press returns once the password has been entered, while the job may still run. A
    // title that is no longer empty tells that the box has been read.
    QTRY_VERIFY_WITH_TIMEOUT(!result.title.isEmpty(), patience_ms);
    QCOMPARE(result,
             (SeenBox{QMessageBox::Information, "Success", "File Encrypted Successfully !!", 1}));
    QVERIFY(!QFile::exists(plan));
    QVERIFY(QFile::exists(plan + QStringLiteral(".enc")));
    // The result is recorded while the box is still open, so the job's end may not be fully
    // handled yet; the window is deleted only after the count has dropped to zero.
    QVERIFY(QTest::qWaitFor([&] { return app.running_jobs() == 0; }, patience_ms));
    delete root;
}

// Up, Down and Escape also mean something to the main window, where Escape closes it. Pressed in
// the password dialog, they may only cancel that dialog: the window stays, its active button is
// unchanged and no job starts.
void RealDialogTests::keys_in_a_dialog_go_to_the_dialog() {
    const WorkingFolder folder;
    const QString plan = folder.write_file(QStringLiteral("plan.txt"), "the plan");
    QPointer<QWidget> root = new QWidget;
    EncryptDecryptApp app(root, {ui::qt_dialogs(), ui::core_jobs(), QString()},
                          EncryptDecryptApp::EventLoop::LeaveToCaller);
    QVERIFY(QTest::qWaitForWindowExposed(root));
    SeenBox refusal;
    when_shown<QFileDialog>([&](QFileDialog* dialog) {
        when_shown<QInputDialog>([&](QInputDialog* password) {
            // Registered before Escape is pressed, since cancelling the password leads straight to
            // this error box.
            when_shown<QMessageBox>([&](QMessageBox* box) { read_and_close(box, refusal); });
            auto* entry = password->findChild<QLineEdit*>();
            for (Qt::Key key : {Qt::Key_Up, Qt::Key_Down, Qt::Key_Up}) QTest::keyClick(entry, key);
            QTest::keyClick(entry, Qt::Key_Escape);
        });
        choose_file(dialog, plan);
    });

    QTest::keyClick(root, Qt::Key_Return);

    // No wait is needed: the three dialogs open and close within the key press above, and no job
    // was started.
    QCOMPARE(refusal, (SeenBox{QMessageBox::Critical, "Error", "Please,Enter A Password!!", 1}));
    QCOMPARE(app.active_button, ui::encrypt_code);
    QVERIFY(!root.isNull());
    QVERIFY(QFile::exists(plan));
    QCOMPARE(app.running_jobs(), std::size_t{0});
    delete root;
}

QByteArray content_or_none(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<none>");
}

// Qt's file dialog writes the folders it visited to Qt's user settings when it closes; during a
// run they go to a private folder, and after the run neither it nor the user's file holds them.
void RealDialogTests::the_file_dialogs_history_lasts_only_the_run() {
#ifdef Q_OS_WIN
    QSKIP("the registry's part is checked by the Windows end-to-end run");
#else
    const QString users_file = QSettings(QSettings::UserScope, "QtProject").fileName();
    const QByteArray users_before = content_or_none(users_file);
    const WorkingFolder folder;
    const QString plan = folder.write_file(QStringLiteral("plan.txt"), "the plan");
    QString run_file;
    QString visited;
    {
        const ui::RunSettings run;
        run_file = QSettings(QSettings::UserScope, "QtProject").fileName();
        when_shown<QFileDialog>([&](QFileDialog* dialog) { choose_file(dialog, plan); });
        QCOMPARE(ui::qt_dialogs().open_file(nullptr, "Select File To Encrypt", "All Files (*)",
                                            folder.path(QString())),
                 plan);
        visited =
            QSettings(QSettings::UserScope, "QtProject").value("FileDialog/lastVisited").toString();
        QVERIFY2(QFileInfo(QFileInfo(run_file).path()).permissions() ==
                     (QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadUser |
                      QFile::WriteUser | QFile::ExeUser),
                 qPrintable(run_file));
    }
    // Later dialogs of this test program write where they did before.
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope,
                       QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation));

    QVERIFY2(run_file != users_file, qPrintable(run_file));
    QVERIFY2(visited.contains(QFileInfo(plan).dir().dirName()), qPrintable(visited));
    QVERIFY2(!QFileInfo::exists(QFileInfo(run_file).path()), qPrintable(run_file));
    QCOMPARE(content_or_none(users_file), users_before);
#endif
}

QTEST_MAIN(RealDialogTests)
#include "real_dialog_tests.moc"
