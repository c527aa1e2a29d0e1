#include <QApplication>
#include <QWidget>

#include "encrypt_decrypt_app.h"

int main(int argc, char* argv[]) {
    QApplication application(argc, argv);
    // Deletes itself when closed; that ends the event loop and the construction below.
    auto* root = new QWidget;
    EncryptDecryptApp app(root);
    return 0;
}
