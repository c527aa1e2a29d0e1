// The checks of the two jobs that need no password, made ahead of a request's
// password dialog. The jobs make the same checks with the same texts when they
// run, so a file that changes meanwhile is still caught there.
#include "jobs.h"

namespace core {

namespace {

std::optional<std::string> unopenable_input(const std::string& path, FileSystem& fs) {
    try {
        FileHandle input = fs.open_input(path);
        fs.close(input);
    } catch (const FileError& failure) {
        return failure.what();
    }
    return std::nullopt;
}

std::optional<std::string> taken_output(const std::string& path, FileSystem& fs) {
    if (!fs.exists(path)) return std::nullopt;
    return failure_text("create", path, "a file of that name already exists");
}

}  // namespace

std::optional<std::string> encrypt_refusal(const std::string& file_path, FileSystem& fs) {
    if (auto refusal = unopenable_input(file_path, fs)) return refusal;
    return taken_output(companion_path(file_path), fs);
}

std::optional<std::string> decrypt_refusal(const std::string& file_path, FileSystem& fs) {
    const std::optional<std::string> output = restored_path(file_path);
    if (!output) {
        return failure_text("decrypt", file_path,
                            "the name is too short: the restored file is named by dropping its "
                            "last four characters");
    }
    if (auto refusal = unopenable_input(file_path, fs)) return refusal;
    return taken_output(*output, fs);
}

}  // namespace core
