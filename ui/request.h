#pragma once

#include <optional>
#include <string>
#include <vector>

#include <QString>

#include "button_code.h"
#include "core/base/secret.h"
#include "dialogs.h"
#include "running_files.h"

class QWidget;

namespace ui {

// What a request has gathered by the time its job can start.
struct JobRequest {
    JobKind kind = JobKind::Encryption;
    QString file_path;
    core::SecretBytes password;
};

struct RequestTexts {
    QString file_title;
    QString file_filter;
    QString password_prompt;
};

RequestTexts request_texts(JobKind kind);

// Whether the last component of `path` holds ".enc" anywhere (case-sensitive).
bool has_encrypted_name(const QString& path);

// A path from a dialog as the core takes it: the file system's own encoding of the name on
// POSIX, UTF-8 on Windows.
std::string core_path(const QString& path);

// A path of the core's as the dialogs show it; the inverse of core_path.
QString from_core_path(const std::string& path);

// The files a job reads and writes, as the file system names them: the input
// and, when it has one, the output.
std::vector<std::string> job_files(JobKind kind, const QString& path);

QString being_processed_text(const std::string& file);

// Why a request for `path` is turned down before its password is asked for;
// nothing when it may go on. The checks run in this order: encrypted name
// (encryption only), no file chosen, a file that a running job works on, and
// then the job's own checks that need no password (input and output names).
std::optional<QString> refusal_before_password(JobKind kind, const QString& path,
                                               const RunningFiles& running);

// Where the next open-file dialog starts: the working folder at first, then
// the folder of the file chosen last. Kept for the run only, never stored.
// A program started in its own folder (Windows' shortcuts and Explorer do
// that) starts in the home folder instead, never among its DLLs.
class DialogFolder {
  public:
    explicit DialogFolder(QString program_folder = {});
    QString next() const;
    void chosen(const QString& path);

  private:
    QString program_folder_;
    QString last_;
};

// Asks for the file and then the password. When a check fails it shows that
// check's error box and returns nothing.
std::optional<JobRequest> take_request(JobKind kind, Dialogs& dialogs, QWidget* parent,
                                       const RunningFiles& running, DialogFolder& folder);

}  // namespace ui
