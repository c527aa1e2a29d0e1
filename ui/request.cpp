/*
 * Gathers what a job needs by asking for a file, checking it, and only then asking for the
 * password. take_request() drives this: DialogFolder supplies the starting folder and remembers
 * the choice, refusal_before_password() decides whether to go on, and the end is either a
 * JobRequest or an error box. Path helpers convert between Qt's strings and the core's, and
 * job_files() gives the names by which a new request is compared with running jobs.
 */
#include "request.h"

#include <utility>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "core/jobs.h"
#include "texts.h"

namespace ui {

RequestTexts request_texts(JobKind kind) {
    if (kind == JobKind::Encryption) {
        return {text::encrypt_file_title, text::all_files_filter, text::create_password};
    }
    return {text::decrypt_file_title, text::encrypted_files_filter, text::enter_password};
}

bool has_encrypted_name(const QString& path) {
    // Only the last component counts: "notes.enc.txt" matches, "backup.enc/notes.txt" does not.
    return QFileInfo(path).fileName().contains(QStringLiteral(".enc"), Qt::CaseSensitive);
}

// Windows' 8-bit file names are the ANSI code page, which cannot name every file; the core's
// Windows seam takes UTF-8 and converts to UTF-16 itself.
std::string core_path(const QString& path) {
#ifdef Q_OS_WIN
    return path.toStdString();
#else
    return QFile::encodeName(path).toStdString();
#endif
}

QString from_core_path(const std::string& path) {
#ifdef Q_OS_WIN
    return QString::fromStdString(path);
#else
    return QFile::decodeName(QByteArray::fromStdString(path));
#endif
}

std::vector<std::string> job_files(JobKind kind, const QString& path) {
    // RunningFiles compares plain strings, so the path is made absolute and cleaned first: from
    // /home/u, "a/../b.txt" and "b.txt" both become "/home/u/b.txt".
    std::string input = core_path(QDir::cleanPath(QFileInfo(path).absoluteFilePath()));
    // restored_path() may have no output name to give; then only the input is listed.
    std::optional<std::string> output = kind == JobKind::Encryption
                                            ? std::optional(core::companion_path(input))
                                            : core::restored_path(input);
    std::vector<std::string> files{std::move(input)};
    if (output) files.push_back(std::move(*output));
    return files;
}

QString being_processed_text(const std::string& file) {
    return QStringLiteral("\"%1\" is being processed. Try again when its job has ended.")
        .arg(from_core_path(core::shown_path(file)));
}

std::optional<QString> refusal_before_password(JobKind kind, const QString& path,
                                               const RunningFiles& running) {
    if (kind == JobKind::Encryption && has_encrypted_name(path)) return text::already_encrypted;
    // A cancelled dialog arrives here as an empty path; has_encrypted_name() is false for it, so
    // this is the text it gets.
    if (path.isEmpty()) return text::select_a_file;
    if (auto busy = running.busy_one_of(job_files(kind, path))) return being_processed_text(*busy);
    const std::string file = core_path(path);
    const std::optional<std::string> refusal =
        kind == JobKind::Encryption ? core::encrypt_refusal(file) : core::decrypt_refusal(file);
    if (refusal) return QString::fromStdString(*refusal);
    return std::nullopt;
}

DialogFolder::DialogFolder(QString program_folder) : program_folder_(std::move(program_folder)) {}

QString DialogFolder::next() const {
    if (!last_.isEmpty()) return last_;
    const QString working = QDir::currentPath();
    // Comparing as QFileInfo matches the same folder even when the two paths are spelled
    // differently.
    if (!program_folder_.isEmpty() && QFileInfo(working) == QFileInfo(program_folder_)) {
        return QDir::homePath();
    }
    return working;
}

void DialogFolder::chosen(const QString& path) {
    if (!path.isEmpty()) last_ = QFileInfo(path).absolutePath();
}

std::optional<JobRequest> take_request(JobKind kind, Dialogs& dialogs, QWidget* parent,
                                       const RunningFiles& running, DialogFolder& folder) {
    const RequestTexts texts = request_texts(kind);
    QString path = dialogs.open_file(parent, texts.file_title, texts.file_filter, folder.next());
    // Recorded before the checks, so the folder of a refused file is remembered too.
    folder.chosen(path);
    if (auto refusal = refusal_before_password(kind, path, running)) {
        dialogs.show_error(parent, text::error_title, *refusal);
        return std::nullopt;
    }
    std::optional<core::SecretBytes> password =
        dialogs.ask_password(parent, text::password_title, texts.password_prompt);
    // An empty password goes on to the job; only a cancelled dialog ends here.
    if (!password) {
        dialogs.show_error(parent, text::error_title, text::enter_a_password);
        return std::nullopt;
    }
    return JobRequest{kind, std::move(path), std::move(*password)};
}

}  // namespace ui
