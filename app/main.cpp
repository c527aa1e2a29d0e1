#include <QApplication>
#include <QWidget>

#include "core/files/process_guard.h"
#include "encrypt_decrypt_app.h"
#include "ui/run_settings.h"

int main(int argc, char* argv[]) {
    // Before anything loads a DLL or holds a secret.
    core::guard_process();
    // The program takes no arguments, and Qt would act on options of its own
    // (-stylesheet, -platform, ...): it is handed the program's name only.
    static char fallback_name[] = "file-encrypter";
    char* qt_argv[] = {argc > 0 && argv[0] ? argv[0] : fallback_name, nullptr};
    int qt_argc = 1;
    QApplication application(qt_argc, qt_argv);
    const ui::RunSettings run_settings;
#ifdef Q_OS_WIN
    // Windows' own styles paint push buttons from the system theme and ignore their palette,
    // so the green and cyan of the highlight would not show; Qt's Fusion paints them.
    QApplication::setStyle(QStringLiteral("Fusion"));
#endif
    // Deletes itself when closed; that ends the event loop and the construction below.
    auto* root = new QWidget;
    EncryptDecryptApp app(root);
    return 0;
}
