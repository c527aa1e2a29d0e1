// The decisions of a request, without a window: which checks turn it down and
// with which box, which files it may not touch, and which box tells how a job
// ended.
#include <optional>

#include <QTest>

#include "scripted_dialogs.h"
#include "ui/request.h"
#include "ui/result_box.h"
#include "ui/texts.h"

Q_DECLARE_METATYPE(std::optional<QString>)
Q_DECLARE_METATYPE(ui::JobKind)
Q_DECLARE_METATYPE(core::JobOutcome)

using ui::JobKind;

namespace {

constexpr auto encryption = JobKind::Encryption;
constexpr auto decryption = JobKind::Decryption;

std::string view_of(const core::SecretBytes& secret) { return std::string(secret.view()); }

}  // namespace

class RequestTests : public QObject {
    Q_OBJECT

  private slots:
    void takes_or_turns_down_a_request_data();
    void takes_or_turns_down_a_request();
    void files_of_running_jobs_refuse_a_request_data();
    void files_of_running_jobs_refuse_a_request();
    void a_released_job_frees_its_files();
    void result_boxes_data();
    void result_boxes();
};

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
        << 'e' << "/data/archive.enc.bak" << pw << QList{enc_file, already} << none;
    QTest::newRow(".enc at the start of a longer word")
        << 'e' << "/data/my.encoded.txt" << pw << QList{enc_file, already} << none;
    QTest::newRow("a name that is only .enc")
        << 'e' << "/data/.enc" << pw << QList{enc_file, already} << none;
    QTest::newRow("upper-case .ENC is another name")
        << 'e' << "/data/NOTES.ENC" << pw << QList{enc_file, enc_password} << pw;
    QTest::newRow(".enc in a folder name does not count")
        << 'e' << "/data/old.enc/plan.txt" << pw << QList{enc_file, enc_password} << pw;
    QTest::newRow("encryption, password cancelled")
        << 'e' << "/data/plan.txt" << none << QList{enc_file, enc_password, enter} << none;
    QTest::newRow("encryption, empty password starts the job")
        << 'e' << "/data/plan.txt" << std::optional<QString>(QString())
        << QList{enc_file, enc_password} << std::optional<QString>(QString());
    QTest::newRow("password kept exactly as typed")
        << 'e' << "/data/plan.txt" << std::optional<QString>(QStringLiteral(" Pä ss "))
        << QList{enc_file, enc_password} << std::optional<QString>(QStringLiteral(" Pä ss "));
    QTest::newRow("decryption, file dialog cancelled")
        << 'd' << QString() << pw << QList{dec_file, select} << none;
    QTest::newRow("decryption, password cancelled")
        << 'd' << "/data/plan.txt.enc" << none << QList{dec_file, dec_password, enter} << none;
    QTest::newRow("decryption, empty password starts the job")
        << 'd' << "/data/plan.txt.enc" << std::optional<QString>(QString())
        << QList{dec_file, dec_password} << std::optional<QString>(QString());
    QTest::newRow("decryption applies no test to the name")
        << 'd' << "/data/archive.enc.bak" << pw << QList{dec_file, dec_password} << pw;
    QTest::newRow("any code but e asks to decrypt")
        << 'x' << "/data/plan.txt.enc" << pw << QList{dec_file, dec_password} << pw;
}

void RequestTests::takes_or_turns_down_a_request() {
    QFETCH(char, button);
    QFETCH(QString, chosen_file);
    QFETCH(std::optional<QString>, password);
    QFETCH(QList<DialogEvent>, expected_events);
    QFETCH(std::optional<QString>, started_with_password);

    ScriptedDialogs dialogs;
    dialogs.files = {chosen_file};
    dialogs.passwords = {password};
    const ui::RunningFiles nothing_running;
    const JobKind kind = ui::job_kind_of(button);

    std::optional<ui::JobRequest> request =
        ui::take_request(kind, dialogs, nullptr, nothing_running);

    QCOMPARE(dialogs.events, expected_events);
    QCOMPARE(request.has_value(), started_with_password.has_value());
    if (request) {
        QCOMPARE(request->kind, kind);
        QCOMPARE(request->file_path, chosen_file);
        QCOMPARE(view_of(request->password), started_with_password->toStdString());
    }
}

void RequestTests::files_of_running_jobs_refuse_a_request_data() {
    QTest::addColumn<JobKind>("running_kind");
    QTest::addColumn<QString>("running_path");
    QTest::addColumn<JobKind>("request_kind");
    QTest::addColumn<QString>("request_path");
    QTest::addColumn<QString>("busy_file");  // empty: the request may go on

    QTest::newRow("same file encrypted twice")
        << encryption << "/d/plan.txt" << encryption << "/d/plan.txt"
        << "/d/plan.txt";
    QTest::newRow("decrypting the companion being written")
        << encryption << "/d/plan.txt" << decryption << "/d/plan.txt.enc"
        << "/d/plan.txt.enc";
    QTest::newRow("encrypting the file being restored")
        << decryption << "/d/plan.txt.enc" << encryption << "/d/plan.txt"
        << "/d/plan.txt";
    QTest::newRow("same companion decrypted twice")
        << decryption << "/d/plan.txt.enc" << decryption << "/d/plan.txt.enc"
        << "/d/plan.txt.enc";
    QTest::newRow("restoring onto a file being encrypted")
        << encryption << "/d/notes.e" << decryption << "/d/notes.eWXYZ"
        << "/d/notes.e";
    QTest::newRow("the same file written another way")
        << encryption << "/d/plan.txt" << encryption << "/d/sub/../plan.txt"
        << "/d/plan.txt";
    QTest::newRow("another file") << encryption << "/d/plan.txt" << encryption << "/d/other.txt"
                                  << QString();
    QTest::newRow("a name that only starts alike")
        << encryption << "/d/plan.txt" << encryption << "/d/plan.txt2" << QString();
}

void RequestTests::files_of_running_jobs_refuse_a_request() {
    QFETCH(JobKind, running_kind);
    QFETCH(QString, running_path);
    QFETCH(JobKind, request_kind);
    QFETCH(QString, request_path);
    QFETCH(QString, busy_file);

    ui::RunningFiles running;
    running.claim(1, ui::job_files(running_kind, running_path));
    const std::optional<QString> refusal =
        ui::refusal_before_password(request_kind, request_path, running);

    if (busy_file.isEmpty()) {
        QVERIFY2(!refusal, qPrintable(refusal.value_or(QString())));
    } else {
        QVERIFY(refusal.has_value());
        QVERIFY2(refusal->contains(QLatin1Char('"') + busy_file + QLatin1Char('"')),
                 qPrintable(*refusal));
        QVERIFY2(refusal->contains(QStringLiteral("is being processed")), qPrintable(*refusal));
    }
}

void RequestTests::a_released_job_frees_its_files() {
    ui::RunningFiles running;
    running.claim(1, ui::job_files(encryption, QStringLiteral("/d/plan.txt")));
    running.claim(2, ui::job_files(encryption, QStringLiteral("/d/other.txt")));
    running.release(1);

    QVERIFY(!ui::refusal_before_password(encryption, QStringLiteral("/d/plan.txt"), running));
    QVERIFY(ui::refusal_before_password(encryption, QStringLiteral("/d/other.txt"), running));
}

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
    QTest::newRow("decryption failed, text not ASCII")
        << decryption << core::JobOutcome::failed("Cannot read \"/d/Überweisung.enc\"")
        << error_box(QStringLiteral("Cannot read \"/d/Überweisung.enc\""));
}

void RequestTests::result_boxes() {
    QFETCH(JobKind, kind);
    QFETCH(core::JobOutcome, outcome);
    QFETCH(DialogEvent, expected_box);

    ScriptedDialogs dialogs;
    ui::show_box(dialogs, nullptr, ui::result_box(kind, outcome));

    QCOMPARE(dialogs.events, QList{expected_box});
}

QTEST_MAIN(RequestTests)
#include "request_tests.moc"
