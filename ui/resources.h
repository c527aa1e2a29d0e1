#pragma once

#include <QString>

namespace ui {

// The folder an installed program keeps its pictures in, worked out from the
// executable's own folder: share/file-encrypter beside a bin/ or libexec/
// folder, or the executable's folder itself on Windows. Empty when the
// executable is not installed that way (a build tree).
QString installed_data_folder(const QString& executable_folder);

// `name` in the working folder when a file of that name exists there, else
// that name in `data_folder` (when there is one).
QString resource_path(const QString& name, const QString& data_folder);

}  // namespace ui
