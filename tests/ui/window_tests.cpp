// The window as the user meets it: start-up, layout, colours, accessibility,
// and the highlight with its keyboard and pointer control beside the keyboard
// focus, which goes its own way.
#include <algorithm>
#include <functional>
#include <utility>

#include <QAccessible>
#include <QApplication>
#include <QImageReader>
#include <QKeyEvent>
#include <QKeySequence>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include "test_window.h"
#include "ui/active_button.h"
#include "ui/contrast.h"
#include "ui/keys.h"
#include "ui/resources.h"
#include "ui/texts.h"

namespace {

// Modifiers default to none, so a row can name a bare key as {Qt::Key_Up}. It is global to the
// test data only through the metatype declarations further down.
struct KeyStroke {
    Qt::Key key;
    Qt::KeyboardModifiers modifiers = Qt::NoModifier;
};

// The expected tops are built from this: 20 above the banner, 96 of picture and 20 below it put
// ENCRYPT at 136.
constexpr int banner_height = 96;  // assets/key.gif
constexpr int banner_width = 240;

// mapTo walks up the parents, so this works at any nesting depth, but root must be an ancestor of
// widget.
int top_of(const QWidget* widget, const QWidget* root) {
    return widget->mapTo(root, QPoint(0, 0)).y();
}

// Checks the 30-pixel space on both sides: in a window 1000 wide the widget runs from x 30 to 970,
// so it is 940 wide. By default a failed QCOMPARE in a helper records the failure and leaves only
// the helper; the calling test function goes on.
void expect_horizontal_place(const QWidget* widget, const QWidget* root) {
    QCOMPARE(widget->mapTo(root, QPoint(0, 0)).x(), 30);
    QCOMPARE(widget->width(), root->width() - 60);
}

// Sends every stroke to the one given widget, whatever has the focus. Use type() where the stroke
// has to go to the focused widget, as a real keyboard would send it.
void press(QWidget* target, const QList<KeyStroke>& strokes) {
    for (const KeyStroke& stroke : strokes) QTest::keyClick(target, stroke.key, stroke.modifiers);
}

// Reads the palette and not the painted pixels; colours_on_screen() checks what is really drawn.
QColor face_of(const QPushButton* button) { return button->palette().color(QPalette::Button); }

// Checks the stored code and the faces of both buttons, so a highlight that moved without
// recolouring one of them fails here.
void expect_highlight(const EncryptDecryptApp& app, ui::ButtonCode active) {
    QCOMPARE(app.active_button, active);
    const ui::ButtonColours colours = ui::colours_for(active);
    QCOMPARE(face_of(app.encrypt_button), colours.encrypt);
    QCOMPARE(face_of(app.decrypt_button), colours.decrypt);
}

// In the widget's own coordinates, which is what the QTest mouse functions expect together with
// that widget.
QPoint centre_of(const QWidget* widget) { return widget->rect().center(); }

// Any code other than encrypt_code counts as DECRYPT. The casts give both branches of the
// conditional one type.
QWidget* highlighted_button(const EncryptDecryptApp& app) {
    return app.active_button == ui::encrypt_code ? static_cast<QWidget*>(app.encrypt_button)
                                                 : static_cast<QWidget*>(app.decrypt_button);
}

// The highlight as colours and as the keyboard focus.
void expect_highlight_and_focus(const EncryptDecryptApp& app, ui::ButtonCode active) {
    expect_highlight(app, active);
    // focusWidget() covers the whole application and is null while none of its windows is active,
    // so callers wait for the window to become active first.
    QCOMPARE(QApplication::focusWidget(), highlighted_button(app));
}

// A key as the keyboard sends it: to the widget with the focus.
void type(const KeyStroke& stroke) {
    // The focus is looked up anew for each stroke, because the stroke before it may have moved it.
    // On null the check below returns before keyClick gets a target.
    QWidget* focused = QApplication::focusWidget();
    QVERIFY2(focused, "no widget has the keyboard focus");
    QTest::keyClick(focused, stroke.key, stroke.modifiers);
}

// What the user does in one step, and what it leaves: the highlighted and the focused button
// ('e' or 'd') and the request the step made ('e', 'd', or 0 for none).
struct Step {
    // A key as QKeySequence names it ("Shift+Tab", "Num+Enter" for the keypad's), or
    // "point ENCRYPT", "click DECRYPT" (where the pointer is), "point away".
    QString input;
    char highlight;
    char focus;
    char request;
};

// Any code but encrypt_code gives DECRYPT, so 0, which Step uses for no request, must not be
// passed here.
QPushButton* button_of(const TestWindow& window, char code) {
    return code == ui::encrypt_code ? window.app->encrypt_button.data()
                                    : window.app->decrypt_button.data();
}

// Names the button that must not show the focus frame when key_and_pointer_sequences() checks a
// step.
char other(char code) { return ui::toggled(code); }

// The number of words decides what the input is: "Shift+Tab" has no space and is a key, "point
// DECRYPT" has two words and is a pointer action. Key names in the rows must therefore be written
// without spaces.
void take_step(const TestWindow& window, const QString& input) {
    const QStringList words = input.split(QLatin1Char(' '));
    if (words.size() == 1) {
        // A QKeySequence can hold several combinations and the first is taken, so the input must
        // name a key Qt knows. "Num+Enter" becomes Key_Enter with the keypad modifier.
        const QKeyCombination key = QKeySequence::fromString(input)[0];
        type({key.key(), key.keyboardModifiers()});
        return;
    }
    // Handled before the caption lookup, since "away" is no button's text. In the 1000 x 600
    // window the point (990, 590) is background: the buttons end at x 970.
    if (words[1] == QLatin1String("away")) {
        QTest::mouseMove(window.root, QPoint(990, 590));
        return;
    }
    // The second word is the button's caption, so "point DECRYPT" goes from the text to the code
    // and from the code to the button. Any first word other than "point" is taken as a click.
    QPushButton* button = button_of(window, ui::code_for_text(words[1]));
    if (words[0] == QLatin1String("point")) {
        QTest::mouseMove(button, centre_of(button));
    } else {
        QTest::mouseClick(button, Qt::LeftButton, Qt::NoModifier, centre_of(button));
    }
    QTest::qWait(10);  // pointer events are queued
}

// Describes the state at the moment it is called, for use as a failure message. The number of
// dialogs is the total since the window opened and not what this step added.
QString step_report(const TestWindow& window, const Step& step) {
    const QWidget* focused = QApplication::focusWidget();
    return QStringLiteral("after %1: highlight %2, focus on %3, dialogs %4")
        .arg(step.input)
        .arg(window.app->active_button)
        .arg(focused ? focused->objectName() : QStringLiteral("nothing"))
        .arg(window.dialogs.events.size());
}

// The focus frame runs 4 to 6 pixels inside the button's edges; the face lies
// further in. How far a pixel inside the frame on the left and on the top
// stands out from the face beside it (1 where there is no frame).
double frame_contrast(QPushButton* button) {
    // Position 5 is the middle of the frame's 4 to 6 pixels and position 12 is face. The left pair
    // shares a row, so the face's vertical gradient does not affect it; the top pair lies 7 rows
    // apart, so even without a frame its contrast can be slightly above 1. Taking the smaller
    // value means that a frame missing on either side gives a low result.
    const QImage shot = button->grab().toImage();
    const int middle_y = button->height() / 2;
    const int middle_x = button->width() / 2;
    const double left =
        ui::contrast_ratio(shot.pixelColor(5, middle_y), shot.pixelColor(12, middle_y));
    const double top =
        ui::contrast_ratio(shot.pixelColor(middle_x, 5), shot.pixelColor(middle_x, 12));
    return std::min(left, top);
}

// A dark desktop theme for the lifetime of the object.
class DarkPalette {
  public:
    // The old palette is saved before the dark one is set, for the destructor to put back. Create
    // the object before the TestWindow: the window is then built under the dark palette, and it is
    // destroyed before the old palette returns.
    DarkPalette() : previous_(QApplication::palette()) {
        QPalette dark;
        for (auto role : {QPalette::Window, QPalette::Button, QPalette::Base}) {
            dark.setColor(role, QColor(0x35, 0x35, 0x35));
        }
        for (auto role : {QPalette::WindowText, QPalette::ButtonText, QPalette::Text}) {
            dark.setColor(role, Qt::white);
        }
        QApplication::setPalette(dark);
    }
    ~DarkPalette() { QApplication::setPalette(previous_); }
    // A copy would hold the same saved palette and put it back when it is destroyed, while the
    // first object should still keep the theme dark.
    DarkPalette(const DarkPalette&) = delete;
    DarkPalette& operator=(const DarkPalette&) = delete;

  private:
    QPalette previous_;
};

// How far the caption stands out from the face: the strongest contrast of a
// pixel in the middle of the button with the face at the same height, read
// near the button's left end (faces are vertical gradients).
double caption_contrast(QPushButton* button) {
    // Searches the middle half in both directions: for a button 940 wide, x runs from 235 to 704.
    // Glyph edges are blended with the face, so the strongest pixel is the one that stands for the
    // caption's real colour. Column 10 lies past the focus frame and is read on the same row.
    const QImage shot = button->grab().toImage();
    const QRect middle(button->width() / 4, button->height() / 4, button->width() / 2,
                       button->height() / 2);
    // 1 is the lowest ratio two colours can have, so a button with no visible caption returns
    // about 1.
    double strongest = 1;
    for (int y = middle.top(); y <= middle.bottom(); ++y) {
        const QColor face = shot.pixelColor(10, y);
        for (int x = middle.left(); x <= middle.right(); ++x) {
            strongest = std::max(strongest, ui::contrast_ratio(shot.pixelColor(x, y), face));
        }
    }
    return strongest;
}

// A single file-dialog request that was cancelled, as Return or a press makes.
QList<DialogEvent> one_cancelled_request(ui::JobKind kind) {
    return {file_dialog(kind), error_box(ui::text::select_a_file)};
}

// Lists exactly the dialogs a step may leave behind. For 0 the list is empty, so an unexpected
// dialog fails the step just as a missing one does.
QList<DialogEvent> requests_made(char request) {
    if (request == 0) return {};
    return one_cancelled_request(ui::job_kind_of(request));
}

}  // namespace

// Lets QTest::addColumn and QFETCH carry these types; lists of them then work without a
// declaration of their own. The macro has to stand at global scope, outside the anonymous
// namespace.
Q_DECLARE_METATYPE(KeyStroke)
Q_DECLARE_METATYPE(Step)
Q_DECLARE_METATYPE(WorkingFolder::Assets)
Q_DECLARE_METATYPE(ui::KeyAction)
Q_DECLARE_METATYPE(ui::JobKind)

class WindowTests : public QObject {
    Q_OBJECT

  private slots:
    // Qt Test runs the private slots in the order declared here. A slot whose name ends in _data
    // is not run as a test: it supplies the rows for the slot of the same name without the ending,
    // so the two must be renamed together.
    void start_up_with_resources();
    void widths_follow_the_window_and_heights_stay_data();
    void widths_follow_the_window_and_heights_stay();
    void start_up_without_usable_resources_data();
    void start_up_without_usable_resources();
    void colours_on_screen();
    void contrast_ratios_data();
    void contrast_ratios();
    void button_text_is_readable_on_a_dark_theme();
    void installed_data_folder_data();
    void installed_data_folder();
    void pictures_missing_here_come_from_the_data_folder();
    void screen_readers_get_names_and_descriptions();

    void virtual_key_codes_and_actions_data();
    void virtual_key_codes_and_actions();
    void native_code_counts_only_where_it_is_a_virtual_key_data();
    void native_code_counts_only_where_it_is_a_virtual_key();
    void keys_move_the_highlight_data();
    void keys_move_the_highlight();
    void every_auto_repeat_acts_and_release_does_nothing();
    void key_and_pointer_sequences_data();
    void key_and_pointer_sequences();
    void pointer_entering_a_button_highlights_it();
    void escape_closes_the_window_data();
    void escape_closes_the_window();
};

// The folder is declared before the window because the window looks for its pictures in the
// current folder while it starts. The reverse order of destruction also removes the window before
// its folder.
void WindowTests::start_up_with_resources() {
    const WorkingFolder folder(WorkingFolder::Assets::Copied);
    TestWindow window;
    QWidget* root = window.root;
    QVERIFY(QTest::qWaitForWindowExposed(root));

    QCOMPARE(root->windowTitle(), QStringLiteral("  File Encrypter and Decrypter"));
    // frameGeometry() includes the title bar and borders, while size() below is the inner area
    // alone. Both checks need a screen whose free area starts at 0,0 and has room for 1000 x 600
    // plus the frame.
    QCOMPARE(root->frameGeometry().topLeft(), QPoint(0, 0));
    QCOMPARE(root->size(), QSize(1000, 600));
    QVERIFY(!QApplication::windowIcon().isNull());
    QVERIFY(window.dialogs.events.isEmpty());

    const auto* banner = root->findChild<QLabel*>(QStringLiteral("banner"));
    QVERIFY(banner);
    QCOMPARE(banner->pixmap().size(), QSize(banner_width, banner_height));
    // The relative name is resolved in the working folder, so this compares the label with the
    // very file copied there.
    QCOMPARE(banner->pixmap().toImage(), QImageReader(QStringLiteral("key.gif")).read());
    QCOMPARE(top_of(banner, root), 20);
    QCOMPARE(banner->height(), banner_height);
    expect_horizontal_place(banner, root);

    const QPushButton* encrypt = window.app->encrypt_button;
    const QPushButton* decrypt = window.app->decrypt_button;
    QCOMPARE(encrypt->text(), QStringLiteral("ENCRYPT"));
    QCOMPARE(decrypt->text(), QStringLiteral("DECRYPT"));
    for (const QPushButton* button : {encrypt, decrypt}) {
        QCOMPARE(button->font().family(), QStringLiteral("Arial"));
        QCOMPARE(button->font().styleHint(), QFont::SansSerif);  // where Arial is missing
        QCOMPARE(button->font().pointSize(), 15);
        QVERIFY(button->font().bold());
        QVERIFY(button->height() > 3 * QFontMetrics(button->font()).lineSpacing());
        expect_horizontal_place(button, root);
    }
    // The height depends on the font in use, so it is measured and the tops are derived from it.
    // ENCRYPT starts at 20 + 96 + 20 = 136, and DECRYPT follows its height and another gap of 20:
    // with a height of 100 that is 256.
    const int button_height = encrypt->height();
    QCOMPARE(decrypt->height(), button_height);
    QCOMPARE(top_of(encrypt, root), banner_height + 40);
    QCOMPARE(top_of(decrypt, root), banner_height + button_height + 60);
    // Being exposed is not enough for the focus check below: only an active window has a focus
    // widget.
    QVERIFY(QTest::qWaitForWindowActive(root));
    expect_highlight_and_focus(*window.app, ui::encrypt_code);
}

void WindowTests::widths_follow_the_window_and_heights_stay_data() {
    QTest::addColumn<QSize>("size");
    QTest::newRow("wider") << QSize(1400, 600);
    QTest::newRow("narrower") << QSize(700, 600);
    QTest::newRow("taller") << QSize(1000, 900);
}

void WindowTests::widths_follow_the_window_and_heights_stay() {
    QFETCH(QSize, size);
    const WorkingFolder folder(WorkingFolder::Assets::Copied);
    TestWindow window;
    QWidget* root = window.root;
    QVERIFY(QTest::qWaitForWindowExposed(root));
    const auto* banner = root->findChild<QLabel*>(QStringLiteral("banner"));
    const QPushButton* encrypt = window.app->encrypt_button;
    const QPushButton* decrypt = window.app->decrypt_button;
    // Tops and heights are taken before the resize and compared with themselves afterwards, so no
    // font-dependent number has to be written down. In the "taller" row this means that the extra
    // height stays unused by the banner and the buttons.
    const QList<int> tops{top_of(banner, root), top_of(encrypt, root), top_of(decrypt, root)};
    const QList<int> heights{banner->height(), encrypt->height(), decrypt->height()};

    root->resize(size);

    // Retries until the layout has followed the new size: 1400 gives 1340 and 700 gives 640.
    QTRY_COMPARE(encrypt->width(), size.width() - 60);
    // The casts give the braced list one element type; a label and two buttons have none in common
    // that the compiler would deduce.
    for (const QWidget* widget :
         {static_cast<const QWidget*>(banner), static_cast<const QWidget*>(encrypt),
          static_cast<const QWidget*>(decrypt)}) {
        expect_horizontal_place(widget, root);
    }
    // The extra parentheses keep the commas inside the braces from being read as separators of
    // macro arguments.
    QCOMPARE((QList<int>{top_of(banner, root), top_of(encrypt, root), top_of(decrypt, root)}),
             tops);
    QCOMPARE((QList<int>{banner->height(), encrypt->height(), decrypt->height()}), heights);
}

void WindowTests::start_up_without_usable_resources_data() {
    QTest::addColumn<WorkingFolder::Assets>("assets");
    QTest::newRow("files missing") << WorkingFolder::Assets::Missing;
    QTest::newRow("files not images") << WorkingFolder::Assets::Broken;
}

// Missing and unreadable pictures must look the same to the user: no icon, no banner and no error
// box, with the buttons moved up into the free place.
void WindowTests::start_up_without_usable_resources() {
    QFETCH(WorkingFolder::Assets, assets);
    const WorkingFolder folder(assets);
    TestWindow window;
    QWidget* root = window.root;
    QVERIFY(QTest::qWaitForWindowExposed(root));

    // The icon belongs to the application and not to the window, so this also fails if one from an
    // earlier test is still set.
    QVERIFY(QApplication::windowIcon().isNull());
    QVERIFY(!root->findChild<QLabel*>(QStringLiteral("banner")));
    const QPushButton* encrypt = window.app->encrypt_button;
    // Without the banner ENCRYPT takes the first place at 20, and DECRYPT follows its height and a
    // gap of 20, hence height + 40.
    QCOMPARE(top_of(encrypt, root), 20);
    QCOMPARE(top_of(window.app->decrypt_button, root), encrypt->height() + 40);
    expect_horizontal_place(encrypt, root);
    QVERIFY(window.dialogs.events.isEmpty());
}

void WindowTests::colours_on_screen() {
    const WorkingFolder folder(WorkingFolder::Assets::Copied);
    TestWindow window;
    QWidget* root = window.root;
    QVERIFY(QTest::qWaitForWindowExposed(root));
    // The sampled row is 10 pixels below the button's top edge: past the focus frame and well
    // above the caption.
    const int encrypt_middle = top_of(window.app->encrypt_button, root) + 10;
    const int decrypt_middle = top_of(window.app->decrypt_button, root) + 10;
    // Button faces are style gradients: look at their hue, left of the caption.
    const auto hue_at = [&](int y) { return root->grab().toImage().pixelColor(60, y).hsvHue(); };

    const QImage shot = root->grab().toImage();
    // Both points are window background, in the bottom left and top right corners, outside the
    // span from x 30 to 970 that the widgets fill.
    QCOMPARE(shot.pixelColor(10, 590), QColor(QStringLiteral("#08CF9C")));
    QCOMPARE(shot.pixelColor(990, 10), QColor(QStringLiteral("#08CF9C")));
    // The point (35, 68) is 5 pixels inside the label and halfway down the picture. The label is
    // 940 wide and the picture 240, so this is the band beside the picture.
    QCOMPARE(shot.pixelColor(35, 20 + banner_height / 2),
             QApplication::palette().color(QPalette::Window));
    // Only the hue is compared, with 8 degrees to spare, because the style's gradient changes the
    // brightness from row to row.
    QVERIFY(qAbs(hue_at(encrypt_middle) - 120) <= 8);  // green
    QVERIFY(qAbs(hue_at(decrypt_middle) - 180) <= 8);  // cyan

    // hue_at grabs the window afresh on each call, so the checks below see the swapped colours;
    // the earlier shot would still show the old ones.
    window.app->toggle_buttons();
    QVERIFY(qAbs(hue_at(encrypt_middle) - 180) <= 8);
    QVERIFY(qAbs(hue_at(decrypt_middle) - 120) <= 8);
}

void WindowTests::contrast_ratios_data() {
    QTest::addColumn<QColor>("text");
    QTest::addColumn<QColor>("face");
    QTest::addColumn<double>("ratio");
    QTest::addColumn<QColor>("readable");
    const QColor white(Qt::white);
    const QColor black(Qt::black);
    // The colour name gives (0, 128, 0), which is darker than Qt::green with its 255. The ratios
    // below depend on that.
    const QColor green(QStringLiteral("green"));
    const QColor cyan(QStringLiteral("cyan"));
    QTest::newRow("white on black") << white << black << 21.0 << white;
    QTest::newRow("a colour on itself") << cyan << cyan << 1.0 << black;
    // The face's luminance is about 0.154 and white's is 1, so the ratio is 1.05 / 0.204 = 5.14.
    // That is enough for white to be kept, while on cyan it reaches only 1.25 and black is
    // expected instead.
    QTest::newRow("dark theme on green") << white << green << 5.14 << white;
    QTest::newRow("dark theme on cyan") << white << cyan << 1.25 << black;
    QTest::newRow("light theme on cyan") << black << cyan << 16.75 << black;
    QTest::newRow("grey text on green") << QColor(0xDD, 0xDD, 0xDD) << green << 3.78 << black;
}

void WindowTests::contrast_ratios() {
    QFETCH(QColor, text);
    QFETCH(QColor, face);
    QFETCH(double, ratio);
    QFETCH(QColor, readable);

    // The table gives ratios rounded to two decimals, hence the tolerance of 0.01.
    QVERIFY2(qAbs(ui::contrast_ratio(text, face) - ratio) < 0.01,
             qPrintable(QString::number(ui::contrast_ratio(text, face))));
    // The ratio must not depend on which of the two colours is passed as the text.
    QCOMPARE(ui::contrast_ratio(face, text), ui::contrast_ratio(text, face));
    QCOMPARE(ui::readable_text(text, face), readable);
}

void WindowTests::button_text_is_readable_on_a_dark_theme() {
    const WorkingFolder folder(WorkingFolder::Assets::Copied);
    const DarkPalette dark;
    TestWindow window;
    QVERIFY(QTest::qWaitForWindowExposed(window.root));
    // The focus frame runs outside the middle of the button, where the caption is read.

    for (int state = 0; state < 2; ++state) {
        for (QPushButton* button :
             {window.app->encrypt_button.data(), window.app->decrypt_button.data()}) {
            const double contrast = caption_contrast(button);
            // 4.5:1 is WCAG's minimum for text of normal size.
            QVERIFY2(contrast >= 4.5, qPrintable(QStringLiteral("%1, highlight %2: %3:1")
                                                     .arg(button->text())
                                                     .arg(window.app->active_button)
                                                     .arg(contrast)));
        }
        // Two passes with a toggle after each check both captions on both face colours and leave
        // the highlight where it started.
        window.app->toggle_buttons();
    }
    // The band beside the picture carries no text: it keeps the theme's face colour.
    const QImage shot = window.root->grab().toImage();
    QCOMPARE(shot.pixelColor(35, 20 + banner_height / 2), QColor(0x35, 0x35, 0x35));
}

void WindowTests::installed_data_folder_data() {
    QTest::addColumn<QString>("executable_folder");
    QTest::addColumn<QString>("data_folder");
#ifdef Q_OS_WIN
    // The installer puts the pictures beside the program, wherever that is.
    QTest::newRow("Program Files") << "C:/Program Files/File Encrypter and Decrypter"
                                   << "C:/Program Files/File Encrypter and Decrypter";
    // The folder's name plays no part on Windows: even a folder called bin is itself the data
    // folder.
    QTest::newRow("a bin folder") << "D:/fe/bin"
                                  << "D:/fe/bin";
#else
    // Elsewhere a last folder named bin or libexec is replaced by share/file-encrypter, so
    // /usr/bin leads to /usr/share/file-encrypter. Any other folder gives an empty string, meaning
    // that there is no installed data.
    QTest::newRow("bin") << "/usr/bin"
                         << "/usr/share/file-encrypter";
    QTest::newRow("libexec") << "/opt/fe/libexec"
                             << "/opt/fe/share/file-encrypter";
    QTest::newRow("a build tree") << "/home/ann/build/app" << QString();
    // The whole last folder name has to match: "robin" ends in the same letters but is a different
    // name.
    QTest::newRow("a folder that only ends in bin") << "/home/ann/robin" << QString();
#endif
}

void WindowTests::installed_data_folder() {
    QFETCH(QString, executable_folder);
    QFETCH(QString, data_folder);

    // The test creates none of these folders, so the result must come from the path alone.
    QCOMPARE(ui::installed_data_folder(executable_folder), data_folder);
}

void WindowTests::pictures_missing_here_come_from_the_data_folder() {
    const WorkingFolder installed(WorkingFolder::Assets::Copied);
    const QString data_folder = installed.path(QString());
    // At 120 x 48 and in one plain colour this cannot be mistaken for the installed picture, which
    // is twice as large each way.
    QImage own(banner_width / 2, banner_height / 2, QImage::Format_RGB32);
    own.fill(QColor(0xC8, 0x1E, 0xA0));

    // The first pass has no banner in the working folder, so the installed one must appear; the
    // second has both, and the one in the working folder must win. Each pass leaves its folder
    // before the next enters another.
    for (bool own_banner : {false, true}) {
        const WorkingFolder here(WorkingFolder::Assets::Missing);
        // Qt writes no GIF; the reader goes by the content.
        if (own_banner) QVERIFY(own.save(here.path(QStringLiteral("key.gif")), "PNG"));
        // The empty first argument keeps the scripted jobs; only the data folder differs from the
        // usual test window.
        TestWindow window({}, data_folder);

        const auto* banner = window.root->findChild<QLabel*>(QStringLiteral("banner"));
        QVERIFY(banner);
        QVERIFY(!QApplication::windowIcon().isNull());
        const QString expected = own_banner ? here.path(QStringLiteral("key.gif"))
                                            : installed.path(QStringLiteral("key.gif"));
        QCOMPARE(banner->pixmap().toImage(), QImageReader(expected).read());
    }
}

void WindowTests::screen_readers_get_names_and_descriptions() {
    const WorkingFolder folder(WorkingFolder::Assets::Copied);
    TestWindow window;
    // The placeholder returned for a null interface lets a comparison with an expected name fail
    // with a readable message instead of a crash.
    const auto text_of = [](QWidget* widget, QAccessible::Text kind) {
        QAccessibleInterface* face = QAccessible::queryAccessibleInterface(widget);
        return face ? face->text(kind) : QStringLiteral("<no interface>");
    };

    // Qt would fall back on the caption "ENCRYPT", so the mixed-case name shows that an accessible
    // name was set on its own.
    QCOMPARE(text_of(window.app->encrypt_button, QAccessible::Name), QStringLiteral("Encrypt"));
    QCOMPARE(text_of(window.app->decrypt_button, QAccessible::Name), QStringLiteral("Decrypt"));
    // Only a key word is checked, so the description can be reworded as long as it still says what
    // happens to the file.
    QVERIFY(text_of(window.app->encrypt_button, QAccessible::Description).contains("encrypted"));
    QVERIFY(text_of(window.app->decrypt_button, QAccessible::Description).contains("restored"));
    auto* banner = window.root->findChild<QLabel*>(QStringLiteral("banner"));
    QVERIFY(!text_of(banner, QAccessible::Name).isEmpty());
}

void WindowTests::virtual_key_codes_and_actions_data() {
    QTest::addColumn<KeyStroke>("stroke");
    QTest::addColumn<int>("code");
    QTest::addColumn<ui::KeyAction>("action");
    using enum ui::KeyAction;
    QTest::newRow("Escape") << KeyStroke{Qt::Key_Escape} << 27 << CloseWindow;
    QTest::newRow("Up") << KeyStroke{Qt::Key_Up} << 38 << ToggleButtons;
    QTest::newRow("Down") << KeyStroke{Qt::Key_Down} << 40 << ToggleButtons;
    QTest::newRow("Return") << KeyStroke{Qt::Key_Return} << 13 << MakeRequest;
    // Return and the keypad's Enter are different keys in Qt but must give the same code, 13, and
    // so the same action.
    QTest::newRow("keypad Enter") << KeyStroke{Qt::Key_Enter, Qt::KeypadModifier} << 13
                                  << MakeRequest;
    QTest::newRow("Shift+Up") << KeyStroke{Qt::Key_Up, Qt::ShiftModifier} << 38 << ToggleButtons;
    QTest::newRow("Control+Return")
        << KeyStroke{Qt::Key_Return, Qt::ControlModifier} << 13 << MakeRequest;
    QTest::newRow("Alt+Escape") << KeyStroke{Qt::Key_Escape, Qt::AltModifier} << 27 << CloseWindow;
    QTest::newRow("Left") << KeyStroke{Qt::Key_Left} << 0 << None;
    // Code 0 stands for a key the window does not act on. Space still makes a request, but through
    // the focused button's own handling, as key_and_pointer_sequences_data() shows.
    QTest::newRow("Space") << KeyStroke{Qt::Key_Space} << 0 << None;
    QTest::newRow("letter") << KeyStroke{Qt::Key_E} << 0 << None;
}

void WindowTests::virtual_key_codes_and_actions() {
    QFETCH(KeyStroke, stroke);
    QFETCH(int, code);
    QFETCH(ui::KeyAction, action);
    // An event built this way carries no native code, so on every platform the result has to come
    // from the Qt key.
    const QKeyEvent event(QEvent::KeyPress, stroke.key, stroke.modifiers);

    QCOMPARE(ui::windows_virtual_key(event), code);
    QCOMPARE(ui::key_action(code), action);
}

// Whether the native code is a virtual key is passed in as a flag, so the rules of both platforms
// are checked wherever the tests run.
void WindowTests::native_code_counts_only_where_it_is_a_virtual_key_data() {
    QTest::addColumn<int>("qt_key");
    QTest::addColumn<quint32>("native");
    QTest::addColumn<bool>("native_is_virtual_key");
    QTest::addColumn<int>("code");
    constexpr bool windows = true;
    constexpr bool x11 = false;
    QTest::newRow("Windows Up") << int{Qt::Key_Up} << quint32{38} << windows << 38;
    QTest::newRow("Windows keypad Enter") << int{Qt::Key_Enter} << quint32{13} << windows << 13;
    // The letter has no action of its own, yet its native code 65 is passed through; without a
    // usable native code a letter gives 0.
    QTest::newRow("Windows letter A") << int{Qt::Key_A} << quint32{65} << windows << 65;
    // A synthetic event has native code 0, so the code must be derived from the Qt key: Escape
    // gives 27.
    QTest::newRow("Windows, made by a program")
        << int{Qt::Key_Escape} << quint32{0} << windows << 27;
    // X11 gives keysyms: 38 is '&' there, 0xff52 is Up.
    QTest::newRow("X11 ampersand") << int{Qt::Key_Ampersand} << quint32{38} << x11 << 0;
    QTest::newRow("X11 Up") << int{Qt::Key_Up} << quint32{0xff52} << x11 << 38;
}

void WindowTests::native_code_counts_only_where_it_is_a_virtual_key() {
    QFETCH(int, qt_key);
    QFETCH(quint32, native);
    QFETCH(bool, native_is_virtual_key);
    QFETCH(int, code);
    // The last three arguments are the scan code, the native virtual key and the native modifiers;
    // only the middle one matters here.
    const QKeyEvent event(QEvent::KeyPress, qt_key, Qt::NoModifier, 0, native, 0);

    QCOMPARE(ui::virtual_key_of(event, native_is_virtual_key), code);
}

// With two buttons Up and Down do the same: each press moves to the other one. An odd number of
// presses from the start therefore ends on 'd' and an even number on 'e'.
void WindowTests::keys_move_the_highlight_data() {
    QTest::addColumn<QList<KeyStroke>>("strokes");
    QTest::addColumn<char>("active");
    QTest::newRow("Up") << QList<KeyStroke>{{Qt::Key_Up}} << 'd';
    QTest::newRow("Down") << QList<KeyStroke>{{Qt::Key_Down}} << 'd';
    QTest::newRow("Up twice comes back") << QList<KeyStroke>{{Qt::Key_Up}, {Qt::Key_Up}} << 'e';
    QTest::newRow("Down, Up comes back") << QList<KeyStroke>{{Qt::Key_Down}, {Qt::Key_Up}} << 'e';
    QTest::newRow("three Downs") << QList<KeyStroke>{{Qt::Key_Down}, {Qt::Key_Down}, {Qt::Key_Down}}
                                 << 'd';
    QTest::newRow("Shift+Up") << QList<KeyStroke>{{Qt::Key_Up, Qt::ShiftModifier}} << 'd';
    QTest::newRow("keypad Down") << QList<KeyStroke>{{Qt::Key_Down, Qt::KeypadModifier}} << 'd';
    QTest::newRow("other keys") << QList<KeyStroke>{{Qt::Key_Left},
                                                    {Qt::Key_Right},
                                                    {Qt::Key_A},
                                                    {Qt::Key_PageDown}}
                                << 'e';
}

void WindowTests::keys_move_the_highlight() {
    QFETCH(QList<KeyStroke>, strokes);
    QFETCH(char, active);
    const WorkingFolder folder;

    // Keys reach the handler whichever widget of the window they are sent to.
    for (const QString target_name : {"window", "encrypt_button", "decrypt_button"}) {
        // A new window for each target starts with ENCRYPT highlighted again, so the expected
        // result is the same for all three.
        TestWindow window;
        QVERIFY(QTest::qWaitForWindowExposed(window.root));
        QWidget* target = target_name == "window"
                              ? window.root.data()
                              : window.root->findChild<QPushButton*>(target_name);
        press(target, strokes);
        expect_highlight(*window.app, active);
        // Moving the highlight must not start a request.
        QVERIFY(window.dialogs.events.isEmpty());
    }
}

void WindowTests::every_auto_repeat_acts_and_release_does_nothing() {
    const WorkingFolder folder;
    TestWindow window;
    QWidget* target = window.app->decrypt_button;
    // QTest::keyClick has no argument for auto-repeat, so the event is built by hand. sendEvent
    // delivers it before returning, so the checks need no waiting.
    const auto send = [target](QEvent::Type type, bool repeat) {
        QKeyEvent event(type, Qt::Key_Down, Qt::NoModifier, QString(), repeat);
        QApplication::sendEvent(target, &event);
    };

    send(QEvent::KeyPress, false);
    send(QEvent::KeyPress, true);
    send(QEvent::KeyPress, true);
    expect_highlight(*window.app, ui::decrypt_code);
    // If the release toggled as well, the highlight would be back on ENCRYPT.
    send(QEvent::KeyRelease, false);
    expect_highlight(*window.app, ui::decrypt_code);
}

// Each row is what the user does, one step at a time, and what each step leaves: the
// highlighted button, the button with the keyboard focus and the request the step made, if
// any. The window starts with ENCRYPT highlighted and focused.
void WindowTests::key_and_pointer_sequences_data() {
    QTest::addColumn<QList<Step>>("steps");
    const char none = 0;
    QTest::newRow("Return at start")
        << QList<Step>{{"Return", 'e', 'e', 'e'}, {"Num+Enter", 'e', 'e', 'e'}};
    QTest::newRow("Space at start") << QList<Step>{{"Space", 'e', 'e', 'e'}};
    QTest::newRow("Up and Down move only the highlight")
        << QList<Step>{{"Up", 'd', 'e', none},
                       {"Up", 'e', 'e', none},
                       {"Down", 'd', 'e', none},
                       {"Shift+Up", 'e', 'e', none},
                       {"Num+Down", 'd', 'e', none}};
    QTest::newRow("Down, Tab, Down")
        << QList<Step>{{"Down", 'd', 'e', none}, {"Tab", 'd', 'd', none}, {"Down", 'e', 'd', none}};
    // There are only two buttons, so Tab goes round: the second one returns to ENCRYPT.
    QTest::newRow("Tab, Shift+Tab, Left and Right move only the focus") << QList<Step>{
        {"Tab", 'e', 'd', none},       {"Tab", 'e', 'e', none},   {"Shift+Tab", 'e', 'd', none},
        {"Shift+Tab", 'e', 'e', none}, {"Right", 'e', 'd', none}, {"Left", 'e', 'e', none}};
    // Shows the two rules apart: Return requests what is highlighted, here 'e', while Space
    // presses the button that has the focus, here 'd'.
    QTest::newRow("focus on DECRYPT, ENCRYPT highlighted")
        << QList<Step>{{"Tab", 'e', 'd', none},
                       {"Return", 'e', 'd', 'e'},
                       {"Space", 'e', 'd', 'd'},
                       {"Ctrl+Return", 'e', 'd', 'e'}};
    QTest::newRow("focus on ENCRYPT, DECRYPT highlighted") << QList<Step>{
        {"Down", 'd', 'e', none}, {"Space", 'd', 'e', 'e'}, {"Num+Enter", 'd', 'e', 'd'}};
    QTest::newRow("focus and highlight on DECRYPT") << QList<Step>{{"Tab", 'e', 'd', none},
                                                                   {"Down", 'd', 'd', none},
                                                                   {"Return", 'd', 'd', 'd'},
                                                                   {"Space", 'd', 'd', 'd'}};
    // The highlight reacts to the pointer entering a button and not to it resting there: the final
    // Up moves to DECRYPT although the pointer is still over ENCRYPT.
    QTest::newRow("the highlight stays on the last button entered")
        << QList<Step>{{"point DECRYPT", 'd', 'e', none},
                       {"point away", 'd', 'e', none},
                       {"Return", 'd', 'e', 'd'},
                       {"point ENCRYPT", 'e', 'e', none},
                       {"Up", 'd', 'e', none}};
    // After Down the pointer is still on ENCRYPT while DECRYPT is highlighted, and the click
    // requests 'e' without changing that. The last step shows that a click does not take the focus
    // either.
    QTest::newRow("a click is its button's request and moves neither")
        << QList<Step>{{"point ENCRYPT", 'e', 'e', none}, {"Down", 'd', 'e', none},
                       {"click ENCRYPT", 'd', 'e', 'e'},  {"point DECRYPT", 'd', 'e', none},
                       {"Tab", 'd', 'd', none},           {"point ENCRYPT", 'e', 'd', none},
                       {"click ENCRYPT", 'e', 'd', 'e'}};
    QTest::newRow("other keys do nothing")
        << QList<Step>{{"A", 'e', 'e', none}, {"PgDown", 'e', 'e', none}, {"F1", 'e', 'e', none}};
}

void WindowTests::key_and_pointer_sequences() {
    QFETCH(QList<Step>, steps);
    const WorkingFolder folder;
    TestWindow window;
    QVERIFY(QTest::qWaitForWindowActive(window.root));
    // A step makes one request at most, so one empty file name per step is enough. The empty name
    // is the answer of a cancelled file dialog.
    for (qsizetype i = 0; i < steps.size(); ++i) window.dialogs.files.push_back(QString());

    for (const Step& step : steps) {
        // The event list grows through the whole sequence, so its length before the step marks
        // where the step's own events begin.
        const qsizetype events_before = window.dialogs.events.size();
        take_step(window, step.input);
        const QString where = step_report(window, step);
        // Pointer events may arrive after the step has returned, so the highlight is given time to
        // change before the colours are compared.
        QTRY_VERIFY2(window.app->active_button == step.highlight, qPrintable(where));
        expect_highlight(*window.app, step.highlight);
        QVERIFY2(QApplication::focusWidget() == button_of(window, step.focus), qPrintable(where));
        // The frame shows on the focused button, whichever is highlighted; WCAG's 3:1 for
        // marks of a control.
        QVERIFY2(frame_contrast(button_of(window, step.focus)) >= 3.0, qPrintable(where));
        // The limit is 1.5 and not 1, because the face's gradient alone gives the two pixels at
        // the top a slight contrast.
        QVERIFY2(frame_contrast(button_of(window, other(step.focus))) < 1.5, qPrintable(where));
        const QList<DialogEvent> made = window.dialogs.events.mid(events_before);
        QVERIFY2(made == requests_made(step.request), qPrintable(where));
    }
}

void WindowTests::pointer_entering_a_button_highlights_it() {
    const WorkingFolder folder;
    TestWindow window;
    QWidget* root = window.root;
    QVERIFY(QTest::qWaitForWindowExposed(root));
    QPushButton* encrypt = window.app->encrypt_button;
    QPushButton* decrypt = window.app->decrypt_button;

    QTest::mouseMove(decrypt, centre_of(decrypt));
    QTRY_COMPARE(window.app->active_button, ui::decrypt_code);
    expect_highlight(*window.app, ui::decrypt_code);

    // Leaving the button, onto the background, keeps the highlight.
    QTest::mouseMove(root, QPoint(990, 590));
    // Nothing is expected to change, so a retrying check would pass at once. The fixed wait gives
    // a wrong change time to happen.
    QTest::qWait(20);
    expect_highlight(*window.app, ui::decrypt_code);
    window.dialogs.files = {QString()};
    // Sent to the window itself, so the highlight alone decides the request: Decryption, although
    // the pointer is on neither button.
    QTest::keyClick(root, Qt::Key_Return);
    QCOMPARE(window.dialogs.events, one_cancelled_request(ui::JobKind::Decryption));

    QTest::mouseMove(encrypt, centre_of(encrypt));
    QTRY_COMPARE(window.app->active_button, ui::encrypt_code);
    expect_highlight(*window.app, ui::encrypt_code);
}

void WindowTests::escape_closes_the_window_data() {
    QTest::addColumn<QString>("focused");
    QTest::newRow("window") << "window";
    QTest::newRow("a button has the focus") << "decrypt_button";
}

// Escape must close the window whether the key is sent to the window or to a button inside it.
void WindowTests::escape_closes_the_window() {
    QFETCH(QString, focused);
    const WorkingFolder folder;
    TestWindow window;
    QWidget* root = window.root;
    QVERIFY(QTest::qWaitForWindowExposed(root));
    QWidget* target = focused == "window" ? root : root->findChild<QPushButton*>(focused);

    QTest::keyClick(target, Qt::Key_Escape);

    // The QPointer becomes null only when the widget is destroyed, so a window that is merely
    // hidden fails. The local root is left dangling by then and must not be used any more.
    QTRY_VERIFY(window.root.isNull());
    QVERIFY(window.dialogs.events.isEmpty());
}

// Supplies main() with a QApplication and runs the class's slots. The include below is needed
// because a Q_OBJECT class defined in a .cpp file has its moc output compiled in here; its name
// follows the file's name.
QTEST_MAIN(WindowTests)
#include "window_tests.moc"
