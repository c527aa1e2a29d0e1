/*
 * Finds the program's data files, looking in the working folder before the installed data folder.
 */
#include "resources.h"

#include <QDir>
#include <QFileInfo>

namespace ui {

QString installed_data_folder(const QString& executable_folder) {
#ifdef Q_OS_WIN
    return executable_folder;
#else
    const QFileInfo folder(executable_folder);
    const QString name = folder.fileName();
    // An empty result makes resource_path() return the bare name.
    if (name != QLatin1String("bin") && name != QLatin1String("libexec")) return {};
    // For /opt/app/bin this gives /opt/app/share/file-encrypter.
    return QDir::cleanPath(folder.absoluteFilePath() + QStringLiteral("/../share/file-encrypter"));
#endif
}

QString resource_path(const QString& name, const QString& data_folder) {
    if (QFileInfo::exists(name) || data_folder.isEmpty()) return name;
    return QDir(data_folder).filePath(name);
}

}  // namespace ui
