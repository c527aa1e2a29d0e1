// The decisions of a request, without a window: which checks turn it down and
// with which box, which files it may not touch, and which box tells how a job
// ended.
#include <optional>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <QDir>
#include <QFileInfo>
#include <QTest>

#include "scripted_dialogs.h"
#include "test_window.h"
#include "ui/request.h"
#include "ui/result_box.h"
#include "ui/texts.h"

// Checks the steps of a request one by one, with scripted dialogs that record each event and no
// window as parent. take_request() asks for a file, applies its checks and asks for a password,
// and gives a request only when nothing turned it down; the recorded events show how far it came.
// refusal_before_password() is also called directly, against files claimed for running jobs.
// Further tests cover the folder a file dialog starts in, the box for each outcome and the dialog
// filters. Files are made in a fresh folder for each row, so the checks meet real ones.
Q_DECLARE_METATYPE(std::optional<QString>)
Q_DECLARE_METATYPE(ui::JobKind)
Q_DECLARE_METATYPE(core::JobOutcome)

using ui::JobKind;

namespace {

constexpr auto encryption = JobKind::Encryption;
constexpr auto decryption = JobKind::Decryption;

// Copies the bytes out, so the comparison prints them as a string and does not depend on how long
// the secret lives.
std::string view_of(const core::SecretBytes& secret) { return std::string(secret.view()); }

// The chosen file as a regular file in `folder`, its own folders made first.
QString chosen_in(const WorkingFolder& folder, const QString& name) {
    // An empty name stands for a cancelled file dialog: no file is made, and the empty path is
    // what the scripted dialog returns.
    if (name.isEmpty()) return {};
    QDir().mkpath(QFileInfo(folder.path(name)).absolutePath());
    return folder.write_file(name, "content");
}

// What a request may meet at the chosen name, besides a regular file.
enum class Fixture { Link, Folder, Pipe, Device, Missing, OutputTaken, Regular };

// Makes `name` in `folder` as `fixture` says and returns its full path; a
// device is the system's own /dev/null.
QString make_fixture(const WorkingFolder& folder, const QString& name, Fixture fixture,
                     ui::JobKind kind) {
    const QString path = folder.path(name);
    switch (fixture) {
        case Fixture::Device:
            // `name` is not used for a device, which is why its table row leaves it empty.
            return QStringLiteral("/dev/null");
        case Fixture::Link:
            // The link points to a regular file that exists, so a refusal is due to the link
            // itself and not to a missing target.
            QFile::link(folder.write_file(QStringLiteral("target"), "content"), path);
            break;
        case Fixture::Folder:
            QDir().mkpath(path);
            break;
        case Fixture::Pipe:
#ifndef _WIN32
            ::mkfifo(QFile::encodeName(path).constData(), 0600);
#endif
            break;
        // Makes nothing: the returned path names a file that is not there.
        case Fixture::Missing:
            break;
        // Makes the chosen file and also the file the job would write. Encrypting plan.txt takes
        // plan.txt.enc, and decrypting plan.txt.enc takes plan.txt.
        case Fixture::OutputTaken: {
            folder.write_file(name, "content");
            const std::string file = local_path(path);
            const std::string output = kind == ui::JobKind::Encryption
                                           ? core::companion_path(file)
                                           : core::restored_path(file).value_or(file);
            // Only the file name is passed, because write_file works relative to the folder. The
            // output lies beside the chosen file, so this is the right place.
            folder.write_file(QFileInfo(ui::from_core_path(output)).fileName(), "mine");
            break;
        }
        case Fixture::Regular:
            folder.write_file(name, "content");
            break;
    }
    return path;
}

// Runs the real job on the file and returns its failure text. It may be called only after the
// request has been checked, as a job that did succeed would change the files.
std::string job_failure(ui::JobKind kind, const QString& path) {
    const std::string file = local_path(path);
    const core::JobOutcome outcome =
        kind == ui::JobKind::Encryption ? core::encrypt(file, "pw") : core::decrypt(file, "pw");
    return outcome.failure_text;
}

}  // namespace

// Placed here because the macro needs the complete enum and has to stand at global scope, outside
// the unnamed namespace.
Q_DECLARE_METATYPE(Fixture)

class RequestTests : public QObject {
    Q_OBJECT

  private slots:
    void takes_or_turns_down_a_request_data();
    void takes_or_turns_down_a_request();
    void the_jobs_refusals_come_before_the_password_data();
    void the_jobs_refusals_come_before_the_password();
    void the_file_dialog_starts_in_the_working_then_the_last_folder();
    void a_program_started_in_its_own_folder_starts_its_dialog_at_home();
    void files_of_running_jobs_refuse_a_request_data();
    void files_of_running_jobs_refuse_a_request();
    void a_released_job_frees_its_files();
    void result_boxes_data();
    void result_boxes();
    void file_dialog_filters_data();
    void file_dialog_filters();
};

// The two optional columns hold what the password dialog answers and what the job would get. No
// value means cancelled or not started; a value with an empty string is an empty password, which
// does start a job. The expected events also prove which dialogs were not shown.
void RequestTests::takes_or_turns_down_a_request_data() {
    QTest::addColumn<char>("button");
    QTest::addColumn<QString>("chosen_file");
    QTest::addColumn<std::optional<QString>>("password");
    QTest::addColumn<QList<DialogEvent>>("expected_events");
    QTest::addColumn<std::optional<QString>>("started_with_password");

    const auto none = std::optional<QString>();
    const auto already = error_box(ui::text::already_encrypted);
    const auto select = error_box(ui::text::select_a_file);
    const auto enter = error_box(ui::text::enter_a_password);
    const auto enc_file = file_dialog(encryption);
    const auto dec_file = file_dialog(decryption);
    const auto enc_password = password_dialog(encryption);
    const auto dec_password = password_dialog(decryption);
    const auto pw = std::optional<QString>(QStringLiteral("pw"));

    // The name check sees an empty base name and passes; the path check then fails.
    QTest::newRow("encryption, file dialog cancelled")
        << 'e' << QString() << none << QList{enc_file, select} << none;
    QTest::newRow(".enc in the middle of the name")
        << 'e' << "archive.enc.bak" << pw << QList{enc_file, already} << none;
    // The check looks for .enc anywhere in the base name, so the start of ".encoded" is enough.
    QTest::newRow(".enc at the start of a longer word")
        << 'e' << "my.encoded.txt" << pw << QList{enc_file, already} << none;
    QTest::newRow("a name that is only .enc")
        << 'e' << ".enc" << pw << QList{enc_file, already} << none;
    // The check is case-sensitive: .ENC does not match, and the request goes on to the password.
    QTest::newRow("upper-case .ENC is another name")
        << 'e' << "NOTES.ENC" << pw << QList{enc_file, enc_password} << pw;
    // Only the base name, plan.txt, is tested; the folder's name plays no part.
    QTest::newRow(".enc in a folder name does not count")
        << 'e' << "old.enc/plan.txt" << pw << QList{enc_file, enc_password} << pw;
    QTest::newRow("encryption, password cancelled")
        << 'e' << "plan.txt" << none << QList{enc_file, enc_password, enter} << none;
    QTest::newRow("encryption, empty password starts the job")
        << 'e' << "plan.txt" << std::optional<QString>(QString()) << QList{enc_file, enc_password}
        << std::optional<QString>(QString());
    QTest::newRow("password kept exactly as typed")
        << 'e' << "plan.txt" << std::optional<QString>(QStringLiteral(" Pä ss "))
        << QList{enc_file, enc_password} << std::optional<QString>(QStringLiteral(" Pä ss "));
    // A password is queued but must not be asked for, as the empty path already ends the request.
    QTest::newRow("decryption, file dialog cancelled")
        << 'd' << QString() << pw << QList{dec_file, select} << none;
    QTest::newRow("decryption, password cancelled")
        << 'd' << "plan.txt.enc" << none << QList{dec_file, dec_password, enter} << none;
    QTest::newRow("decryption, empty password starts the job")
        << 'd' << "plan.txt.enc" << std::optional<QString>(QString())
        << QList{dec_file, dec_password} << std::optional<QString>(QString());
    // The same name is refused for encryption in a row above; here the request goes through.
    QTest::newRow("decryption applies no test to the name")
        << 'd' << "archive.enc.bak" << pw << QList{dec_file, dec_password} << pw;
    // job_kind_of treats 'e' alone as encryption, so a code such as 'x' gives a decryption.
    QTest::newRow("any code but e asks to decrypt")
        << 'x' << "plan.txt.enc" << pw << QList{dec_file, dec_password} << pw;
}

void RequestTests::takes_or_turns_down_a_request() {
    QFETCH(char, button);
    QFETCH(QString, chosen_file);
    QFETCH(std::optional<QString>, password);
    QFETCH(QList<DialogEvent>, expected_events);
    QFETCH(std::optional<QString>, started_with_password);

    const WorkingFolder folder(WorkingFolder::Assets::Missing);
    // The file is really made, since the checks before the password look at the disk and would
    // refuse a missing one.
    const QString chosen_path = chosen_in(folder, chosen_file);
    ScriptedDialogs dialogs;
    dialogs.files = {chosen_path};
    dialogs.passwords = {password};
    const ui::RunningFiles nothing_running;
    ui::DialogFolder dialog_folder;
    const JobKind kind = ui::job_kind_of(button);

    std::optional<ui::JobRequest> request =
        ui::take_request(kind, dialogs, nullptr, nothing_running, dialog_folder);

    // Compares the whole list in order, so a dialog too many, one missing or two swapped would
    // fail here.
    QCOMPARE(dialogs.events, expected_events);
    QCOMPARE(request.has_value(), started_with_password.has_value());
    if (request) {
        QCOMPARE(request->kind, kind);
        QCOMPARE(request->file_path, chosen_path);
        // Compared as UTF-8 bytes: " Pä ss " has seven characters and eight bytes, and the spaces
        // at both ends must be there.
        QCOMPARE(view_of(request->password), started_with_password->toStdString());
    }
}

// Each row puts something at the chosen path that the job itself would refuse. The user must hear
// of it before typing a password, in the job's own words unless fixed_text is set.
void RequestTests::the_jobs_refusals_come_before_the_password_data() {
    QTest::addColumn<JobKind>("kind");
    QTest::addColumn<QString>("name");
    QTest::addColumn<Fixture>("fixture");
    QTest::addColumn<QString>("fixed_text");  // empty: the job's own failure text

    const QString already = ui::text::already_encrypted;
    // Windows has no FIFO, QFile::link makes a .lnk shortcut there (a regular file) and a
    // device has no name in a folder: those rows are POSIX's.
#ifndef _WIN32
    QTest::newRow("encrypting a link") << encryption << "plan.txt" << Fixture::Link << QString();
    QTest::newRow("encrypting a pipe") << encryption << "plan.fifo" << Fixture::Pipe << QString();
    QTest::newRow("encrypting a device") << encryption << "" << Fixture::Device << QString();
    QTest::newRow("decrypting a link")
        << decryption << "plan.txt.enc" << Fixture::Link << QString();
    QTest::newRow("decrypting a pipe") << decryption << "plan.enc" << Fixture::Pipe << QString();
#endif
    QTest::newRow("encrypting a folder") << encryption << "plans" << Fixture::Folder << QString();
    QTest::newRow("encrypting a file gone since it was chosen")
        << encryption << "plan.txt" << Fixture::Missing << QString();
    QTest::newRow("the companion's name is taken")
        << encryption << "plan.txt" << Fixture::OutputTaken << QString();
    QTest::newRow("decrypting a folder")
        << decryption << "plans.enc" << Fixture::Folder << QString();
    // The mirror of the companion row: plan.txt already exists, so restoring plan.txt.enc would
    // have to overwrite it.
    QTest::newRow("the restored name is taken")
        << decryption << "plan.txt.enc" << Fixture::OutputTaken << QString();
    // Taking .enc off leaves an empty name. The file itself is a regular one, so only its name can
    // be the reason for the refusal.
    QTest::newRow("a companion name too short to leave a name")
        << decryption << ".enc" << Fixture::Regular << QString();
    // The name checks come first, as before.
    QTest::newRow("an .enc name that is also a folder")
        << encryption << "old.enc.d" << Fixture::Folder << already;
    QTest::newRow("an .enc name that is gone")
        << encryption << "x.enc" << Fixture::Missing << already;
}

void RequestTests::the_jobs_refusals_come_before_the_password() {
    QFETCH(JobKind, kind);
    QFETCH(QString, name);
    QFETCH(Fixture, fixture);
    QFETCH(QString, fixed_text);
    const WorkingFolder folder(WorkingFolder::Assets::Missing);
    const QString path = make_fixture(folder, name, fixture, kind);
    ScriptedDialogs dialogs;
    dialogs.files = {path};
    // Queued although it must not be used: if the password were asked for, a third event would
    // show it.
    dialogs.passwords = {QStringLiteral("pw")};
    ui::DialogFolder dialog_folder;

    const std::optional<ui::JobRequest> request =
        ui::take_request(kind, dialogs, nullptr, ui::RunningFiles(), dialog_folder);

    QVERIFY(!request);
    QCOMPARE(dialogs.events.size(), 2);
    QCOMPARE(dialogs.events[0], file_dialog(kind));
    const DialogEvent& box = dialogs.events[1];
    QCOMPARE(box.kind, DialogEvent::Kind::Error);
    QCOMPARE(box.title, QStringLiteral("Error"));
    // The rows with a fixed text are decided by the name alone, so there is no failure of a job to
    // compare with.
    if (!fixed_text.isEmpty()) {
        QCOMPARE(box.text, fixed_text);
        return;
    }
    // The text has to name the file with its folder, after an opening quote: for /dev/null it must
    // contain "/dev with the quote in front.
    QVERIFY2(box.text.contains(QLatin1Char('"') + QDir::toNativeSeparators(QFileInfo(path).path())),
             qPrintable(box.text));
    // Word for word what the job itself reports when it meets the same file.
    QCOMPARE(box.text.toStdString(), job_failure(kind, path));
}

void RequestTests::the_file_dialog_starts_in_the_working_then_the_last_folder() {
    const WorkingFolder folder(WorkingFolder::Assets::Missing);
    const QString elsewhere = chosen_in(folder, QStringLiteral("sub/plan.txt"));
    ScriptedDialogs dialogs;
    // One answer for each of the four requests below: cancelled, a file in sub, cancelled, and a
    // name that encryption refuses.
    dialogs.files = {QString(), elsewhere, QString(), folder.path(QStringLiteral("x.enc"))};
    // One password answer is enough. Only the second request gets as far as the password; the
    // first and third have no file, and the fourth is refused for its name.
    dialogs.passwords = {std::nullopt};
    ui::DialogFolder dialog_folder;

    // The same dialog_folder goes through the four requests, as it carries the last folder from
    // one to the next. They start in working, working, sub and sub; the fourth file lies in the
    // working folder, so next() then gives that.
    for (JobKind kind : {encryption, encryption, decryption, encryption}) {
        static_cast<void>(
            ui::take_request(kind, dialogs, nullptr, ui::RunningFiles(), dialog_folder));
    }

    // A cancelled dialog keeps the folder; a refused file's folder counts.
    const QString working = QDir::currentPath();
    const QString sub = QFileInfo(elsewhere).absolutePath();
    QCOMPARE(dialogs.file_dialog_folders, (QStringList{working, working, sub, sub}));
    QCOMPARE(dialog_folder.next(), working);
}

// DialogFolder is given the program's own folder. When that is also the working folder, the first
// dialog starts in the home folder; otherwise it starts in the working folder.
void RequestTests::a_program_started_in_its_own_folder_starts_its_dialog_at_home() {
    const WorkingFolder folder(WorkingFolder::Assets::Missing);
    const QString working = QDir::currentPath();
    QCOMPARE(ui::DialogFolder(working).next(), QDir::homePath());
    // The same folder named another way (a trailing slash) is still the program's.
    QCOMPARE(ui::DialogFolder(working + QLatin1Char('/')).next(), QDir::homePath());
    QCOMPARE(ui::DialogFolder(folder.path(QStringLiteral("elsewhere"))).next(), working);

    ui::DialogFolder started_at_home(working);
    const QString chosen = chosen_in(folder, QStringLiteral("sub/plan.txt"));
    // Once a file has been chosen, its folder takes precedence over the home folder.
    started_at_home.chosen(chosen);
    QCOMPARE(started_at_home.next(), QFileInfo(chosen).absolutePath());
}

// Each row sets one running job against one new request. busy_file is the file that the refusal
// must name, which is not always the requested one.
void RequestTests::files_of_running_jobs_refuse_a_request_data() {
    QTest::addColumn<JobKind>("running_kind");
    QTest::addColumn<QString>("running_path");
    QTest::addColumn<JobKind>("request_kind");
    QTest::addColumn<QString>("request_path");
    QTest::addColumn<QString>("busy_file");  // empty: the request may go on

    QTest::newRow("same file encrypted twice")
        << encryption << "/d/plan.txt" << encryption << "/d/plan.txt"
        << "/d/plan.txt";
    // An encryption claims its output as well as its input: plan.txt.enc belongs to the job that
    // is still writing it.
    QTest::newRow("decrypting the companion being written")
        << encryption << "/d/plan.txt" << decryption << "/d/plan.txt.enc"
        << "/d/plan.txt.enc";
    QTest::newRow("encrypting the file being restored")
        << decryption << "/d/plan.txt.enc" << encryption << "/d/plan.txt"
        << "/d/plan.txt";
    QTest::newRow("same companion decrypted twice")
        << decryption << "/d/plan.txt.enc" << decryption << "/d/plan.txt.enc"
        << "/d/plan.txt.enc";
    // The restored name is the chosen one without its last four characters: notes.eWXYZ gives
    // notes.e, which the running job is reading. The refusal names that output and not the chosen
    // file.
    QTest::newRow("restoring onto a file being encrypted")
        << encryption << "/d/notes.e" << decryption << "/d/notes.eWXYZ"
        << "/d/notes.e";
    // Paths are compared after sub/.. has been resolved, and the text names the resolved path.
    QTest::newRow("the same file written another way")
        << encryption << "/d/plan.txt" << encryption << "/d/sub/../plan.txt"
        << "/d/plan.txt";
    QTest::newRow("another file") << encryption << "/d/plan.txt" << encryption << "/d/other.txt"
                                  << QString();
    // Whole paths are compared: plan.txt is only the beginning of plan.txt2, so the two do not
    // clash.
    QTest::newRow("a name that only starts alike")
        << encryption << "/d/plan.txt" << encryption << "/d/plan.txt2" << QString();
}

void RequestTests::files_of_running_jobs_refuse_a_request() {
    QFETCH(JobKind, running_kind);
    QFETCH(QString, running_path);
    QFETCH(JobKind, request_kind);
    QFETCH(QString, request_path);
    QFETCH(QString, busy_file);

    // The table's "/d/" is a fresh folder, in which the requested file exists.
    const WorkingFolder folder(WorkingFolder::Assets::Missing);
    // The folder has to exist for the path sub/../plan.txt to lead anywhere on disk.
    QDir().mkpath(folder.path(QStringLiteral("sub")));
    // Drops the three characters "/d/" and puts the rest into the fresh folder, so /d/plan.txt
    // becomes plan.txt there. An empty path stays empty, as it means that no file is busy.
    const auto in_folder = [&](const QString& path) {
        return path.isEmpty() ? path : folder.path(path.mid(3));
    };
    // Without this file the rows that may go on would be refused for a missing file.
    chosen_in(folder, request_path.mid(3));
    ui::RunningFiles running;
    // The claim works by name: the running job's file need not exist, and in several rows it does
    // not.
    running.claim(1, ui::job_files(running_kind, in_folder(running_path)));
    const std::optional<QString> refusal =
        ui::refusal_before_password(request_kind, in_folder(request_path), running);
    busy_file = in_folder(busy_file);

    if (busy_file.isEmpty()) {
        QVERIFY2(!refusal, qPrintable(refusal.value_or(QString())));
    } else {
        QVERIFY(refusal.has_value());
        // Named as the platform writes paths: with backslashes on Windows.
        const QString shown = QDir::toNativeSeparators(busy_file);
        // The quotes on both sides make the match exact. Without them, notes.e would also be found
        // inside notes.eWXYZ.
        QVERIFY2(refusal->contains(QLatin1Char('"') + shown + QLatin1Char('"')),
                 qPrintable(*refusal));
        QVERIFY2(refusal->contains(QStringLiteral("is being processed")), qPrintable(*refusal));
    }
}

// Two jobs are claimed and only the first is released. Its file must be free again while the other
// stays refused, so release() has to go by the job's number and leave other claims alone.
void RequestTests::a_released_job_frees_its_files() {
    const WorkingFolder folder(WorkingFolder::Assets::Missing);
    const QString plan = chosen_in(folder, QStringLiteral("plan.txt"));
    const QString other = chosen_in(folder, QStringLiteral("other.txt"));
    ui::RunningFiles running;
    running.claim(1, ui::job_files(encryption, plan));
    running.claim(2, ui::job_files(encryption, other));
    running.release(1);

    QVERIFY(!ui::refusal_before_password(encryption, plan, running));
    QVERIFY(ui::refusal_before_password(encryption, other, running));
}

// Success depends on the kind of job for its text. A failure brings its own text, which must reach
// the box unchanged.
void RequestTests::result_boxes_data() {
    QTest::addColumn<JobKind>("kind");
    QTest::addColumn<core::JobOutcome>("outcome");
    QTest::addColumn<DialogEvent>("expected_box");

    const QString failure = QStringLiteral("Cannot write \"/d/plan.txt.enc\": No space left");
    QTest::newRow("encryption succeeded") << encryption << core::JobOutcome::succeeded()
                                          << success_box(ui::text::encrypted_successfully);
    QTest::newRow("decryption succeeded") << decryption << core::JobOutcome::succeeded()
                                          << success_box(ui::text::decrypted_successfully);
    QTest::newRow("wrong password")
        << decryption << core::JobOutcome::wrong_password() << error_box(ui::text::wrong_password);
    QTest::newRow("encryption failed")
        << encryption << core::JobOutcome::failed(failure.toStdString()) << error_box(failure);
    // The outcome carries its text as UTF-8 in a std::string; read in another encoding, the Ü
    // would turn into other characters.
    QTest::newRow("decryption failed, text not ASCII")
        << decryption << core::JobOutcome::failed("Cannot read \"/d/Überweisung.enc\"")
        << error_box(QStringLiteral("Cannot read \"/d/Überweisung.enc\""));
}

void RequestTests::result_boxes() {
    QFETCH(JobKind, kind);
    QFETCH(core::JobOutcome, outcome);
    QFETCH(DialogEvent, expected_box);

    ScriptedDialogs dialogs;
    // The choice of the box and its display are two steps: result_box() only describes the box,
    // and show_box() passes it to the dialogs, which record it.
    ui::show_box(dialogs, nullptr, ui::result_box(kind, outcome));

    QCOMPARE(dialogs.events, QList{expected_box});
}

// The expected strings are written out in full, because the part in parentheses is the pattern by
// which the dialog selects names. What the patterns really list is checked with the real dialog in
// the dialog tests.
void RequestTests::file_dialog_filters_data() {
    QTest::addColumn<JobKind>("kind");
    QTest::addColumn<QString>("filter");
#ifdef _WIN32
    QTest::newRow("encryption, as Windows names every file") << encryption << "All Files (*.*)";
#else
    // "*.*" would hide the names without a dot.
    QTest::newRow("encryption, every name on Linux") << encryption << "All Files (*)";
#endif
    QTest::newRow("decryption") << decryption << "Encrypted Files (*.enc)";
}

void RequestTests::file_dialog_filters() {
    QFETCH(JobKind, kind);
    QFETCH(QString, filter);

    QCOMPARE(ui::request_texts(kind).file_filter, filter);
}

QTEST_MAIN(RequestTests)
#include "request_tests.moc"
