// Key presses as Windows delivers them: the native code is the virtual-key code and decides,
// also where Qt names the key differently; events made by a program carry none.
#include <QApplication>
#include <QKeyEvent>
#include <QTest>

#include "ui/keys.h"

Q_DECLARE_METATYPE(ui::KeyAction)

class WindowsKeysTests : public QObject {
    Q_OBJECT

  private slots:
    void native_virtual_key_decides_data();
    void native_virtual_key_decides();
};

void WindowsKeysTests::native_virtual_key_decides_data() {
    QTest::addColumn<int>("qt_key");
    QTest::addColumn<Qt::KeyboardModifiers>("modifiers");
    QTest::addColumn<quint32>("native");
    QTest::addColumn<ui::KeyAction>("action");
    using enum ui::KeyAction;
    const Qt::KeyboardModifiers none = Qt::NoModifier;
    QTest::newRow("Escape") << int{Qt::Key_Escape} << none << quint32{27} << CloseWindow;
    QTest::newRow("Up") << int{Qt::Key_Up} << none << quint32{38} << ToggleButtons;
    QTest::newRow("Down") << int{Qt::Key_Down} << none << quint32{40} << ToggleButtons;
    QTest::newRow("Return") << int{Qt::Key_Return} << none << quint32{13} << MakeRequest;
    QTest::newRow("keypad Enter") << int{Qt::Key_Enter} << Qt::KeyboardModifiers{Qt::KeypadModifier}
                                  << quint32{13} << MakeRequest;
    QTest::newRow("Shift+Up") << int{Qt::Key_Up} << Qt::KeyboardModifiers{Qt::ShiftModifier}
                              << quint32{38} << ToggleButtons;
    // A key Qt has no name for still acts by its virtual-key code.
    QTest::newRow("unnamed key with the code of Up")
        << int{Qt::Key_unknown} << none << quint32{38} << ToggleButtons;
    QTest::newRow("Left") << int{Qt::Key_Left} << none << quint32{37} << None;
    QTest::newRow("made by a program") << int{Qt::Key_Down} << none << quint32{0} << ToggleButtons;
}

void WindowsKeysTests::native_virtual_key_decides() {
    QFETCH(int, qt_key);
    QFETCH(Qt::KeyboardModifiers, modifiers);
    QFETCH(quint32, native);
    QFETCH(ui::KeyAction, action);
    const QKeyEvent event(QEvent::KeyPress, qt_key, modifiers, 0, native, 0);

    QCOMPARE(ui::key_action(ui::windows_virtual_key(event)), action);
}

QTEST_MAIN(WindowsKeysTests)
#include "keys_tests.moc"
