// The window on the screen it opens on: 1000 x 600 at the top-left of the free area where that
// fits, shrunk where scaling, a small screen or a taskbar leaves less room, and the progress
// indicator in its place inside it.
#include <QFile>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QTest>

#include "test_window.h"
#include "ui/window_place.h"

namespace {

constexpr QSize wanted{1000, 600};
// Windows 10's frame of a resizable window: the caption and the resize borders.
constexpr QMargins windows_frame{8, 31, 8, 8};

// The inner size this run's screen leaves, as its CTest entry states it ("849x529").
QSize expected_inner_area() {
    const QList<QByteArray> parts = qgetenv("EXPECTED_INNER_AREA").split('x');
    if (parts.size() != 2) return {};
    return {parts[0].toInt(), parts[1].toInt()};
}

}  // namespace

class WindowFitTests : public QObject {
    Q_OBJECT

  private slots:
    void fitted_inner_area_data();
    void fitted_inner_area();
    void the_window_lies_within_the_free_area();
    void the_indicator_stays_at_its_place_inside_the_window();
};

void WindowFitTests::fitted_inner_area_data() {
    QTest::addColumn<QRect>("available");
    QTest::addColumn<QMargins>("frame");
    QTest::addColumn<QRect>("inner");

    // Free areas in logical pixels: the screen divided by the scaling, less the taskbar.
    QTest::newRow("100 %, 1920 x 1080, taskbar below")
        << QRect(0, 0, 1920, 1040) << windows_frame << QRect(8, 31, 1000, 600);
    QTest::newRow("150 %, 1280 x 800, taskbar below")
        << QRect(0, 0, 853, 493) << windows_frame << QRect(8, 31, 837, 454);
    QTest::newRow("125 %, 1366 x 768, taskbar below: only the height shrinks")
        << QRect(0, 0, 1093, 574) << windows_frame << QRect(8, 31, 1000, 535);
    QTest::newRow("taskbar on the left")
        << QRect(62, 0, 1858, 1080) << windows_frame << QRect(70, 31, 1000, 600);
    QTest::newRow("taskbar at the top")
        << QRect(0, 40, 1280, 984) << windows_frame << QRect(8, 71, 1000, 600);
    QTest::newRow("a screen left of the primary one")
        << QRect(-1280, 0, 1280, 984) << windows_frame << QRect(-1272, 31, 1000, 600);
    QTest::newRow("exactly the room needed")
        << QRect(0, 0, 1016, 639) << windows_frame << QRect(8, 31, 1000, 600);
    QTest::newRow("frame not known yet")
        << QRect(0, 0, 853, 493) << QMargins() << QRect(0, 0, 853, 493);
    QTest::newRow("less room than the frame")
        << QRect(0, 0, 10, 20) << windows_frame << QRect(8, 31, 1, 1);
}

void WindowFitTests::fitted_inner_area() {
    QFETCH(QRect, available);
    QFETCH(QMargins, frame);
    QFETCH(QRect, inner);

    const QRect fitted = ui::fitted_inner_area(available, frame, wanted);

    QCOMPARE(fitted, inner);
    if (available.width() > frame.left() + frame.right()) {
        QVERIFY(available.contains(fitted.marginsAdded(frame)));
    }
}

void WindowFitTests::the_window_lies_within_the_free_area() {
    const QSize expected = expected_inner_area();
    QVERIFY2(expected.isValid(), "EXPECTED_INNER_AREA is not set");
    const WorkingFolder folder;
    TestWindow window;
    QWidget* root = window.root;
    QVERIFY(QTest::qWaitForWindowExposed(root));
    const QRect available = root->screen()->availableGeometry();
    const QString where = QStringLiteral("free area %1x%2, frame %3x%4 at %5,%6")
                              .arg(available.width())
                              .arg(available.height())
                              .arg(root->frameGeometry().width())
                              .arg(root->frameGeometry().height())
                              .arg(root->frameGeometry().x())
                              .arg(root->frameGeometry().y());

    QVERIFY2(available.contains(root->frameGeometry()), qPrintable(where));
    QCOMPARE(root->frameGeometry().topLeft(), available.topLeft());
    QCOMPARE(root->size(), expected);
    // The buttons still span the window less their side spaces.
    QCOMPARE(window.app->encrypt_button->width(), expected.width() - 60);
}

void WindowFitTests::the_indicator_stays_at_its_place_inside_the_window() {
    const WorkingFolder folder;
    TestWindow window;
    QVERIFY(QTest::qWaitForWindowExposed(window.root));
    const QString plan = folder.write_file(QStringLiteral("plan.txt"), "content");
    window.jobs.hold(local_path(plan));
    window.dialogs.files.push_back(plan);
    window.dialogs.passwords.push_back(QStringLiteral("pw"));

    window.app->encrypt_button->click();
    QTRY_COMPARE(window.jobs.started().size(), std::size_t{1});

    const auto* indicator = window.root->findChild<QProgressBar*>(QStringLiteral("progress_bar"));
    QVERIFY(indicator);
    QCOMPARE(indicator->pos(), QPoint(500, 300));
    QCOMPARE(indicator->width(), 200);
    QVERIFY2(
        window.root->rect().contains(indicator->geometry()),
        qPrintable(
            QStringLiteral("window %1x%2").arg(window.root->width()).arg(window.root->height())));
    window.jobs.release(local_path(plan));
    QVERIFY(window.wait_until_idle());
}

QTEST_MAIN(WindowFitTests)
#include "window_fit_tests.moc"
