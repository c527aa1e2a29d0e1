#include "encrypt_decrypt_app.h"

#include <algorithm>
#include <exception>

#include <QApplication>
#include <QIcon>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QStyleOptionButton>
#include <QVBoxLayout>
#include <QWindow>

#include "ui/active_button.h"
#include "ui/contrast.h"
#include "ui/focus_frame_button.h"
#include "ui/keys.h"
#include "ui/request.h"
#include "ui/resources.h"
#include "ui/texts.h"
#include "ui/window_input.h"
#include "ui/window_place.h"

namespace {

constexpr int side_space = 30;
constexpr int space_above_banner = 20;
constexpr int space_around_encrypt = 20;
constexpr int button_width_chars = 12;
constexpr int button_text_lines = 3;
constexpr QSize inner_size{1000, 600};

const EncryptDecryptApp::ButtonLabels encrypt_labels{
    ui::text::encrypt_button, ui::encrypt_code, "encrypt_button", "Encrypt",
    "Choose a file and a password; the file is replaced by its encrypted .enc companion"};
const EncryptDecryptApp::ButtonLabels decrypt_labels{
    ui::text::decrypt_button, ui::decrypt_code, "decrypt_button", "Decrypt",
    "Choose an .enc file and its password; the original file is restored"};

QColor window_colour() { return QColor(QStringLiteral("#08CF9C")); }

void set_background(QWidget& widget, const QColor& colour) {
    QPalette palette = widget.palette();
    palette.setColor(QPalette::Window, colour);
    widget.setPalette(palette);
    widget.setAutoFillBackground(true);
}

// The colour the style actually paints behind the caption of a button with
// this face: styles shade the face (Fusion lightens "green" noticeably).
QColor painted_face(const QPushButton& button, const QColor& colour) {
    QStyleOptionButton option;
    option.initFrom(&button);
    option.rect = QRect(0, 0, 64, std::max(button.height(), 16));
    option.palette.setColor(QPalette::Button, colour);
    QImage image(option.rect.size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(colour);
    QPainter painter(&image);
    button.style()->drawControl(QStyle::CE_PushButtonBevel, &option, &painter, &button);
    painter.end();
    return image.pixelColor(option.rect.center());
}

// The theme's text colour stays where it can be read on the fixed face, and
// the focus frame stands out on it.
void set_face(ui::FocusFrameButton& button, const QColor& colour) {
    const QColor theme_text = QApplication::palette(&button).color(QPalette::ButtonText);
    const QColor painted = painted_face(button, colour);
    QPalette palette = button.palette();
    palette.setColor(QPalette::Button, colour);
    palette.setColor(QPalette::ButtonText, ui::readable_text(theme_text, painted));
    button.setPalette(palette);
    button.set_frame_colour(ui::frame_colour_on(painted));
}

// "Arial", or a sans-serif where a machine has no Arial (fontconfig and
// Windows would otherwise pick any family, often a serif).
QFont button_font() {
    QFont font(QStringLiteral("Arial"), 15, QFont::Bold);
    font.setStyleHint(QFont::SansSerif);
    return font;
}

// Three text lines of the button's font plus the style's padding and border.
int three_line_height(const QPushButton& button) {
    QStyleOptionButton option;
    option.initFrom(&button);
    option.text = button.text();
    const QFontMetrics metrics(button.font());
    const QSize text_area(metrics.horizontalAdvance(QLatin1Char('0')) * button_width_chars,
                          metrics.lineSpacing() * button_text_lines);
    return button.style()
        ->sizeFromContents(QStyle::CT_PushButton, &option, text_area, &button)
        .height();
}

}  // namespace

EncryptDecryptApp::EncryptDecryptApp(QWidget* root_window)
    : EncryptDecryptApp(root_window,
                        {ui::qt_dialogs(), ui::core_jobs(),
                         ui::installed_data_folder(QCoreApplication::applicationDirPath())},
                        EventLoop::Run) {}

EncryptDecryptApp::EncryptDecryptApp(QWidget* root_window, Services services, EventLoop loop)
    : root(root_window),
      dialogs_(services.dialogs),
      data_folder_(std::move(services.data_folder)),
      dialog_folder_(QCoreApplication::applicationDirPath()),
      desk_(services.dialogs, std::move(services.run_job)) {
    set_up_window();
    if (loop == EventLoop::Run) {
        run_event_loop();
    } else {
        root->show();
    }
}

EncryptDecryptApp::~EncryptDecryptApp() = default;

void EncryptDecryptApp::set_up_window() {
    root->setAttribute(Qt::WA_DeleteOnClose);
    root->setWindowTitle(QString::fromLatin1(ui::text::window_title));
    load_icon();
    place_window();
    set_background(*root, window_colour());
    input_ = std::make_unique<ui::WindowInput>(
        root, [this](QKeyEvent& event) { return on_key_press(event); },
        [this](const QPushButton& entered) { on_enter(entered); });
    lay_out();
    show_highlight();
    // Where the toolkit would put it when the window is first activated; set here so that it
    // is there, framed, from the first frame on.
    encrypt_button->setFocus(Qt::OtherFocusReason);
}

// 1000 x 600 with the frame at the top-left of the screen's free area, shrunk where
// scaling or a small screen leaves less room. The native window is made first, so
// that platforms that know the frame before showing (Windows) report it.
void EncryptDecryptApp::place_window() {
    root->winId();
    const QMargins frame = root->windowHandle() ? root->windowHandle()->frameMargins() : QMargins();
    const QRect available = root->screen()->availableGeometry();
    const QRect inner = ui::fitted_inner_area(available, frame, inner_size);
    root->resize(inner.size());
    root->move(available.topLeft());
}

void EncryptDecryptApp::lay_out() {
    auto* layout = new QVBoxLayout(root);
    layout->setContentsMargins(side_space, 0, side_space, 0);
    layout->setSpacing(0);
    // The window keeps the size the user gives it, even below the content's.
    layout->setSizeConstraint(QLayout::SetNoConstraint);
    add_banner(*layout);
    layout->addSpacing(space_around_encrypt);
    encrypt_button = add_button(*layout, encrypt_labels);
    layout->addSpacing(space_around_encrypt);
    decrypt_button = add_button(*layout, decrypt_labels);
    layout->addStretch();
}

void EncryptDecryptApp::load_icon() const {
    // A missing or unreadable icon leaves the toolkit's own.
    const QString path = ui::resource_path(icon_path, data_folder_);
    const QPixmap image(path);
    if (!image.isNull()) QApplication::setWindowIcon(QIcon(path));
}

void EncryptDecryptApp::add_banner(QVBoxLayout& layout) const {
    // A missing or unreadable image means no banner. A GIF loads as its first frame.
    const QPixmap image(ui::resource_path(image_path, data_folder_));
    if (image.isNull()) return;
    auto* banner = new QLabel;
    banner->setObjectName(QStringLiteral("banner"));
    banner->setAccessibleName(QStringLiteral("Banner: a key"));
    banner->setPixmap(image);
    banner->setAlignment(Qt::AlignCenter);
    banner->setFixedHeight(image.height());
    banner->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    // The widgets' standard face colour, not the window's.
    set_background(*banner, QApplication::palette().color(QPalette::Window));
    layout.addSpacing(space_above_banner);
    layout.addWidget(banner);
}

ui::FocusFrameButton* EncryptDecryptApp::add_button(QVBoxLayout& layout,
                                                    const ButtonLabels& labels) {
    auto* button = new ui::FocusFrameButton(QString::fromLatin1(labels.text));
    button->setObjectName(QString::fromLatin1(labels.object_name));
    button->setAccessibleName(QString::fromLatin1(labels.accessible_name));
    button->setAccessibleDescription(QString::fromLatin1(labels.description));
    button->setFont(button_font());
    button->setFixedHeight(three_line_height(*button));
    button->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    QObject::connect(button, &QPushButton::clicked, input_.get(),
                     [this, code = labels.code] { open_file_dialog(code); });
    input_->watch_button(button);
    layout.addWidget(button);
    return button;
}

// Only the faces change: the keyboard focus stays where Tab, Shift+Tab, Left or Right left it.
void EncryptDecryptApp::show_highlight() {
    const ui::ButtonColours colours = ui::colours_for(active_button);
    set_face(*encrypt_button, colours.encrypt);
    set_face(*decrypt_button, colours.decrypt);
}

void EncryptDecryptApp::run_event_loop() {
    QObject::connect(root, &QObject::destroyed, qApp, &QCoreApplication::quit);
    root->show();
    QApplication::exec();
}

void EncryptDecryptApp::open_file_dialog(ui::ButtonCode button) {
    try {
        std::optional<ui::JobRequest> request = ui::take_request(
            ui::job_kind_of(button), dialogs_, root, desk_.running_files(), dialog_folder_);
        if (request) start_job(request->kind, request->file_path, std::move(request->password));
    } catch (const std::exception& failure) {
        dialogs_.show_error(root, QString::fromLatin1(ui::text::error_title),
                            QString::fromUtf8(failure.what()));
    }
}

void EncryptDecryptApp::start_job(ui::JobKind kind, const QString& file_path,
                                  core::SecretBytes password) {
    desk_.start(root, ui::JobRequest{kind, file_path, std::move(password)});
}

void EncryptDecryptApp::toggle_buttons() {
    active_button = ui::toggled(active_button);
    show_highlight();
}

bool EncryptDecryptApp::on_key_press(QKeyEvent& event) {
    switch (ui::key_action(ui::windows_virtual_key(event))) {
        case ui::KeyAction::CloseWindow:
            root->close();
            return true;
        case ui::KeyAction::ToggleButtons:
            toggle_buttons();
            return true;
        case ui::KeyAction::MakeRequest:
            open_file_dialog(active_button);
            return true;
        case ui::KeyAction::None:
            break;
    }
    return false;
}

void EncryptDecryptApp::on_enter(const QPushButton& entered) {
    active_button = ui::code_for_text(entered.text());
    show_highlight();
}
