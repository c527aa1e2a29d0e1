// Jobs on worker threads: the progress indicator, the hand-over of the
// outcome, requests while jobs run, the same-file refusal, and shutdown.
#include <stdexcept>

#include <QAccessible>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>

#include "test_window.h"
#include "ui/busy_bar.h"
#include "ui/texts.h"

// Plays the user of the window: a helper queues a file and a password for the dialogs and clicks a
// button, and the tests then compare the started jobs, the progress bars under the root widget and
// the recorded dialog events. Several tests hold a job by its local path before requesting it,
// look at the window while the job is stuck, then release it. Boxes are compared after waiting,
// since the outcome comes back from another thread. Two tests run real encryption, one of them in
// a helper process.
Q_DECLARE_METATYPE(ui::JobKind)
Q_DECLARE_METATYPE(core::JobOutcome)

namespace {

using ui::JobKind;

// The scripted jobs touch no file, but the checks before the password look
// at the chosen one: it is made when it does not exist yet.
void request(TestWindow& window, JobKind kind, const QString& path,
             const QString& password = QStringLiteral("pw")) {
    QFile chosen(path);
    // An existing file is left alone, since opening it with WriteOnly would empty it. By default
    // QFAIL returns from this helper only, so the calling test goes on to its own next check.
    if (!chosen.exists() && !chosen.open(QIODevice::WriteOnly)) QFAIL("cannot make the file");
    chosen.close();
    // Both answers must be in the queues before the click: click() emits its signal at once, so a
    // directly connected handler asks for them before it returns.
    window.dialogs.files.push_back(path);
    window.dialogs.passwords.push_back(password);
    QPushButton* button = kind == JobKind::Encryption ? window.app->encrypt_button.data()
                                                      : window.app->decrypt_button.data();
    button->click();
}

// Searches by object name at any depth and finds hidden bars too, so an empty list means the bars
// have left the widget tree and are not merely invisible.
QList<QProgressBar*> indicators(const TestWindow& window) {
    return window.root->findChildren<QProgressBar*>(QStringLiteral("progress_bar"));
}

// The middle of the block as the bar paints it: the columns of its middle row in the hue of
// the palette's highlight, with which the style fills the block (the groove is grey or white,
// the window's green shows at its rounded ends), or -1.
int painted_block_middle(ui::BusyBar& bar) {
    // The columns counted below are pixels of this image, which on a scaled display are not widget
    // coordinates. Compare the result only with other results of this function.
    const QImage shot = bar.grab().toImage();
    const int y = shot.height() / 2;
    const int hue = bar.palette().color(QPalette::Highlight).hsvHue();
    int first = -1;
    int last = -1;
    for (int x = 0; x < shot.width(); ++x) {
        const QColor pixel = shot.pixelColor(x, y);
        // Pale pixels go first, because the hue of a near-grey says little. With a highlight hue
        // of 210, hues from 195 to 225 then count as the block.
        if (pixel.hsvSaturation() < 80 || qAbs(pixel.hsvHue() - hue) > 15) continue;
        if (first < 0) first = x;
        last = x;
    }
    // Block pixels found from column 40 to column 59 give (40 + 59) / 2 = 49.
    return first < 0 ? -1 : (first + last) / 2;
}

// Compares each place with the one before it: 10, 14, 9 goes right and then left, so it returns
// true. A repeated place would count as a move to the left, so the list must hold no equal
// neighbours. Fewer than three places cannot show both moves.
bool moved_both_ways(const QList<int>& places) {
    bool right = false;
    bool left = false;
    for (qsizetype i = 1; i < places.size(); ++i) {
        (places[i] > places[i - 1] ? right : left) = true;
    }
    return right && left;
}

// Watches the painted block until it has moved both ways: the places it was seen at, in order.
QList<int> watch_block(ui::BusyBar& bar) {
    // The first reading goes in before the wait, so seen.back() below always has an element.
    QList<int> seen{painted_block_middle(bar)};
    // qWaitFor handles events between two calls of the lambda, which lets the bar's animation go
    // on. A reading of -1 is stored like a place: 30, -1, 30 would pass as a turn, so the caller
    // must also reject a list that contains -1.
    const bool turned = QTest::qWaitFor(
        [&] {
            const int now = painted_block_middle(bar);
            if (now != seen.back()) seen.append(now);
            return moved_both_ways(seen);
        },
        patience_ms);
    // After a time-out at most the first 20 places are returned, enough for a failure message.
    // They do not show both moves, so the caller sees the failure by asking moved_both_ways again.
    return turned ? seen : seen.mid(0, 20);
}

QList<DialogEvent> events_since(const TestWindow& window, qsizetype first) {
    return window.dialogs.events.mid(first);
}

bool is_read_only(const QString& path) {
    return !(QFileInfo(path).permissions() &
             (QFile::WriteOwner | QFile::WriteGroup | QFile::WriteOther));
}

// The marker keeps a file that cannot be opened apart from an empty one, so a comparison with the
// expected bytes fails visibly.
QByteArray content_of(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

}  // namespace

// Qt Test runs the private slots as tests in this order. The slot ending in _data is not a test:
// it fills the table from which the slot of the same name without that ending is run once per row.
class JobTests : public QObject {
    Q_OBJECT

  private slots:
    void an_indicator_moves_while_the_window_stays_live();
    void each_outcome_reaches_its_box_data();
    void each_outcome_reaches_its_box();
    void a_job_that_throws_reports_its_text();
    void a_second_request_while_a_job_runs();
    void a_file_being_processed_is_refused_before_the_password();
    void closing_during_a_job_lets_it_finish_and_shows_nothing();
    void the_process_waits_for_its_job_and_then_exits();
    void real_jobs_encrypt_and_restore_a_file();
};

void JobTests::an_indicator_moves_while_the_window_stays_live() {
    const WorkingFolder folder;
    TestWindow window;
    QWidget* root = window.root;
    QVERIFY(QTest::qWaitForWindowExposed(root));
    const QString plan = folder.write_file(QStringLiteral("plan.txt"), "plan");
    // Held before the request, or the job could end before the checks on its indicator. The spaces
    // around the password below must reach the job untrimmed.
    window.jobs.hold(local_path(plan));

    request(window, JobKind::Encryption, plan, QStringLiteral(" p w "));

    QTRY_COMPARE(window.jobs.started().size(), std::size_t{1});
    QCOMPARE(window.jobs.started().front(),
             (JobCall{JobKind::Encryption, local_path(plan), " p w "}));
    QCOMPARE(indicators(window).size(), 1);
    QProgressBar* indicator = indicators(window).front();
    QCOMPARE(indicator->geometry().topLeft(), QPoint(500, 300));
    QCOMPARE(indicator->width(), 200);
    QCOMPARE(indicator->orientation(), Qt::Horizontal);
    QCOMPARE(indicator->minimum(), 0);
    QCOMPARE(indicator->maximum(), 0);  // indeterminate
    QVERIFY(indicator->isVisible());
    // The point is the middle of the bar: 500 + 200 / 2 = 600 across, and half its height below
    // 300. childAt returns the topmost child there, so a widget covering the bar would fail this.
    QCOMPARE(root->childAt(QPoint(600, 300 + indicator->height() / 2)), indicator);
    QCOMPARE(QAccessible::queryAccessibleInterface(indicator)->text(QAccessible::Name),
             QStringLiteral("Encrypting a file"));
    QCOMPARE(indicator->height(), QProgressBar().sizeHint().height());  // the style's thickness

    auto* bar = dynamic_cast<ui::BusyBar*>(indicator);
    QVERIFY(bar);
    QVERIFY(bar->is_moving());
    QCOMPARE(bar->step_interval(), std::chrono::milliseconds(5));
    const QList<int> seen = watch_block(*bar);
    QVERIFY2(moved_both_ways(seen) && !seen.contains(-1),
             qPrintable(QStringLiteral("block seen at %1")
                            .arg(QStringList([&] {
                                     QStringList places;
                                     for (int x : seen) places << QString::number(x);
                                     return places;
                                 }())
                                     .join(QLatin1Char(' ')))));
    // It stays on the bar, with room for its whole length.
    const QRect block = bar->block();
    QVERIFY(bar->rect().contains(block));
    QVERIFY(block.width() >= ui::BusyBar::chunks_per_block);

    // The job is still held here, so the change of the active button shows that the window acts on
    // keys while a job runs.
    QTest::keyClick(root, Qt::Key_Down);
    QCOMPARE(window.app->active_button, ui::decrypt_code);
    QVERIFY(window.dialogs.boxes().isEmpty());

    window.jobs.release(local_path(plan));
    QVERIFY(window.wait_until_idle());
    QVERIFY(indicators(window).isEmpty());
    QCOMPARE(window.dialogs.boxes(), QList{success_box(ui::text::encrypted_successfully)});
}

void JobTests::each_outcome_reaches_its_box_data() {
    // Column names and types must match the QFETCH lines of the test, which look the values up by
    // name while it runs.
    QTest::addColumn<JobKind>("kind");
    QTest::addColumn<core::JobOutcome>("outcome");
    QTest::addColumn<DialogEvent>("box");
    QTest::newRow("decrypted") << JobKind::Decryption << core::JobOutcome::succeeded()
                               << success_box(ui::text::decrypted_successfully);
    QTest::newRow("wrong password") << JobKind::Decryption << core::JobOutcome::wrong_password()
                                    << error_box(ui::text::wrong_password);
    QTest::newRow("failed") << JobKind::Encryption
                            << core::JobOutcome::failed("Cannot delete \"x\": Permission denied")
                            << error_box(QStringLiteral("Cannot delete \"x\": Permission denied"));
}

void JobTests::each_outcome_reaches_its_box() {
    QFETCH(JobKind, kind);
    QFETCH(core::JobOutcome, outcome);
    QFETCH(DialogEvent, box);
    const WorkingFolder folder;
    TestWindow window;
    const QString file = folder.path(kind == JobKind::Encryption ? QStringLiteral("plan.txt")
                                                                 : QStringLiteral("plan.txt.enc"));
    // The answer is set before the request, as the job may start as soon as the button is clicked.
    window.jobs.answer(local_path(file), outcome);

    request(window, kind, file);

    QVERIFY(window.wait_until_idle());
    QCOMPARE(window.dialogs.boxes(), QList{box});
    QVERIFY(indicators(window).isEmpty());
}

void JobTests::a_job_that_throws_reports_its_text() {
    const WorkingFolder folder;
    // The return type is written out because a body that only throws would be deduced as void,
    // which does not convert to a function returning an outcome.
    TestWindow window([](JobKind, const std::string&, std::string_view) -> core::JobOutcome {
        throw std::runtime_error("disk went away");
    });

    request(window, JobKind::Encryption, folder.path(QStringLiteral("plan.txt")));

    QVERIFY(window.wait_until_idle());
    QCOMPARE(window.dialogs.boxes(), QList{error_box(QStringLiteral("disk went away"))});
    QVERIFY(indicators(window).isEmpty());
}

void JobTests::a_second_request_while_a_job_runs() {
    const WorkingFolder folder;
    TestWindow window;
    const QString first = folder.path(QStringLiteral("first.txt"));
    const QString second = folder.path(QStringLiteral("second.txt.enc"));
    window.jobs.hold(local_path(first));
    window.jobs.hold(local_path(second));

    request(window, JobKind::Encryption, first);
    request(window, JobKind::Decryption, second);

    // Both jobs are held, so two started jobs prove that the second did not queue behind the
    // first.
    QTRY_COMPARE(window.jobs.started().size(), std::size_t{2});
    QCOMPARE(indicators(window).size(), 2);
    for (const QProgressBar* indicator : indicators(window)) {
        QCOMPARE(indicator->pos(), QPoint(500, 300));
    }

    // The later request is released first, so the boxes must follow the order of finishing, not of
    // asking. Waiting for idle would not work here, as the first job is still held.
    window.jobs.release(local_path(second));
    QTRY_COMPARE(window.dialogs.boxes(), QList{success_box(ui::text::decrypted_successfully)});
    QCOMPARE(indicators(window).size(), 1);
    QCOMPARE(window.app->running_jobs(), std::size_t{1});

    window.jobs.release(local_path(first));
    QVERIFY(window.wait_until_idle());
    QCOMPARE(window.dialogs.boxes(), (QList{success_box(ui::text::decrypted_successfully),
                                            success_box(ui::text::encrypted_successfully)}));
    QVERIFY(indicators(window).isEmpty());
}

void JobTests::a_file_being_processed_is_refused_before_the_password() {
    const WorkingFolder folder;
    TestWindow window;
    const QString plan = folder.path(QStringLiteral("plan.txt"));
    const QString companion = plan + QStringLiteral(".enc");
    window.jobs.hold(local_path(plan));
    request(window, JobKind::Encryption, plan);
    QTRY_COMPARE(window.jobs.started().size(), std::size_t{1});

    // Two names are refused while the job runs: the file it reads and the .enc name beside it. The
    // dialog is opened directly rather than through request(), which would create the companion
    // and queue a password that nobody takes.
    for (auto [kind, path] :
         {std::pair{JobKind::Encryption, plan}, std::pair{JobKind::Decryption, companion}}) {
        const qsizetype first = window.dialogs.events.size();
        window.dialogs.files.push_back(path);
        window.app->open_file_dialog(kind == JobKind::Encryption ? 'e' : 'd');

        const QList<DialogEvent> events = events_since(window, first);
        // Exactly two events, the file dialog and the error: a password question would have been a
        // third.
        QCOMPARE(events.size(), 2);
        QCOMPARE(events[0], file_dialog(kind));
        QCOMPARE(events[1].kind, DialogEvent::Kind::Error);
        QCOMPARE(events[1].title, QStringLiteral("Error"));
        QVERIFY2(events[1].text.contains(QDir::toNativeSeparators(path)) &&
                     events[1].text.contains("is being processed"),
                 qPrintable(events[1].text));
    }
    QCOMPARE(window.jobs.started().size(), std::size_t{1});

    window.jobs.release(local_path(plan));
    QVERIFY(window.wait_until_idle());
    QFile::remove(plan);  // as the real job would have
    // The same companion is accepted now, so the refusal lasts only as long as the job. The
    // scripted job wrote no output, so request() creates the file.
    request(window, JobKind::Decryption, companion);
    QVERIFY(window.wait_until_idle());
    QCOMPARE(window.jobs.started().size(), std::size_t{2});
    QCOMPARE(window.dialogs.boxes().last(), success_box(ui::text::decrypted_successfully));
}

void JobTests::closing_during_a_job_lets_it_finish_and_shows_nothing() {
    const WorkingFolder folder;
    TestWindow window;
    QVERIFY(QTest::qWaitForWindowExposed(window.root));
    const QString plan = folder.path(QStringLiteral("plan.txt"));
    window.jobs.hold(local_path(plan));
    request(window, JobKind::Encryption, plan);
    QTRY_COMPARE(window.jobs.started().size(), std::size_t{1});

    QTest::keyClick(window.root, Qt::Key_Escape);
    // The root widget is destroyed while the job is still held, so from here on the test may use
    // only the parts of the window that outlive it.
    QTRY_VERIFY(window.root.isNull());
    QCOMPARE(window.jobs.finished_count(), std::size_t{0});  // closing did not wait for it

    window.jobs.release(local_path(plan));
    QVERIFY(window.wait_until_idle());
    QCOMPARE(window.jobs.finished_count(), std::size_t{1});
    // This says something only after the wait for idle, when the outcome has had its chance to
    // show a box.
    QVERIFY(window.dialogs.boxes().isEmpty());
}

void JobTests::the_process_waits_for_its_job_and_then_exits() {
    const WorkingFolder folder;
    const QString plan = folder.write_file(QStringLiteral("plan.txt"), "the plan");
    QProcess helper;
    // The helper's error output goes straight to the test's own, so standard output holds only the
    // lines checked below.
    helper.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    helper.start(QStringLiteral(SHUTDOWN_HELPER), {plan});

    QVERIFY(helper.waitForFinished(patience_ms * 2));
    QCOMPARE(helper.exitStatus(), QProcess::NormalExit);
    QCOMPARE(helper.exitCode(), 0);
    const QStringList said =
        // Windows' console output ends lines with CRLF.
        QString::fromUtf8(helper.readAllStandardOutput())
            .split(QRegularExpression(QStringLiteral("[\r\n]+")), Qt::SkipEmptyParts);
    QVERIFY2(said.contains("job started"), qPrintable(said.join('|')));
    const qsizetype loop_ended = said.indexOf("event loop ended");
    const qsizetype job_finished = said.indexOf("job finished");
    // indexOf gives -1 for a missing line. Since loop_ended must be at least 0, a missing "job
    // finished" fails the second comparison as well.
    QVERIFY2(loop_ended >= 0 && job_finished > loop_ended, qPrintable(said.join('|')));
    QCOMPARE(said.last(), QStringLiteral("boxes shown: 0"));
    QVERIFY(!QFile::exists(plan));
    QVERIFY(QFile::exists(plan + QStringLiteral(".enc")));
}

void JobTests::real_jobs_encrypt_and_restore_a_file() {
    const WorkingFolder folder;
    TestWindow window(ui::core_jobs());
    // The length is given because the zero byte would otherwise end the text: 9 bytes with the
    // line break, 4 for "and ", the zero, and 14 after it make 28.
    const QByteArray secret("one line\nand \x00 a binary byte", 28);
    const QString plan = folder.write_file(QStringLiteral("plan.txt"), secret);
    const QString companion = plan + QStringLiteral(".enc");
    const QString password = QStringLiteral(" pä ss ");

    request(window, JobKind::Encryption, plan, password);
    QVERIFY(window.wait_until_idle());
    QCOMPARE(window.dialogs.boxes().last(), success_box(ui::text::encrypted_successfully));
    QVERIFY(!QFile::exists(plan));
    QVERIFY(is_read_only(companion));

    // The same password without its outer spaces must be wrong, which shows that they count. The
    // companion has to survive this attempt, as the next request decrypts it.
    request(window, JobKind::Decryption, companion, QStringLiteral("pä ss"));
    QVERIFY(window.wait_until_idle());
    QCOMPARE(window.dialogs.boxes().last(), error_box(ui::text::wrong_password));
    QVERIFY(QFile::exists(companion));

    request(window, JobKind::Decryption, companion, password);
    QVERIFY(window.wait_until_idle());
    QCOMPARE(window.dialogs.boxes().last(), success_box(ui::text::decrypted_successfully));
    QVERIFY(!QFile::exists(companion));
    QCOMPARE(content_of(plan), secret);
}

// The class with Q_OBJECT is defined in a source file, so the code moc generates for it is
// included after the class.
QTEST_MAIN(JobTests)
#include "job_tests.moc"
