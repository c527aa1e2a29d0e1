#include "run_settings.h"

#include <QSettings>

namespace ui {
namespace {

#ifdef Q_OS_WIN
const QString organization = QStringLiteral("QtProject");
const QString file_dialog_group = QStringLiteral("FileDialog");

QSettings users_software() {
    return QSettings(QStringLiteral("HKEY_CURRENT_USER\\Software"), QSettings::NativeFormat);
}

QVariantMap group_values(QSettings& settings, const QString& group) {
    QVariantMap values;
    settings.beginGroup(group);
    for (const QString& key : settings.allKeys()) values.insert(key, settings.value(key));
    settings.endGroup();
    return values;
}
#endif

}  // namespace

#ifdef Q_OS_WIN

RunSettings::RunSettings()
    : had_organization_(users_software().childGroups().contains(organization)) {
    QSettings qt(QSettings::UserScope, organization);
    file_dialog_before_ = group_values(qt, file_dialog_group);
}

RunSettings::~RunSettings() {
    if (!had_organization_) {
        users_software().remove(organization);
        return;
    }
    QSettings qt(QSettings::UserScope, organization);
    qt.remove(file_dialog_group);
    qt.beginGroup(file_dialog_group);
    for (auto value = file_dialog_before_.cbegin(); value != file_dialog_before_.cend(); ++value) {
        qt.setValue(value.key(), value.value());
    }
}

#else

// Qt's file dialog asks for the native format, which is a file here; the INI format too, should
// anything ask for it.
RunSettings::RunSettings() {
    if (!folder_.isValid()) return;  // nowhere private to put them: they stay where they are
    for (const QSettings::Format format : {QSettings::NativeFormat, QSettings::IniFormat}) {
        QSettings::setPath(format, QSettings::UserScope, folder_.path());
    }
}

RunSettings::~RunSettings() = default;

#endif

}  // namespace ui
