#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/files/file_system.h"

namespace core {

enum class JobStatus { Succeeded, WrongPassword, Failed };

// The status's own name ("Succeeded", ...), for the tools that print outcomes.
constexpr const char* status_name(JobStatus status) {
    switch (status) {
        case JobStatus::Succeeded:
            return "Succeeded";
        case JobStatus::WrongPassword:
            return "WrongPassword";
        case JobStatus::Failed:
            return "Failed";
    }
    return "Unknown";
}

// How one file job ended. failure_text is set only for Failed and names the file.
struct [[nodiscard]] JobOutcome {
    JobStatus status = JobStatus::Failed;
    std::string failure_text;

    static JobOutcome succeeded() { return {JobStatus::Succeeded, {}}; }
    static JobOutcome wrong_password() { return {JobStatus::WrongPassword, {}}; }
    static JobOutcome failed(std::string text) { return {JobStatus::Failed, std::move(text)}; }
    bool operator==(const JobOutcome&) const = default;
};

// "<file_path>.enc"
std::string companion_path(const std::string& file_path);
// The companion's path less its last four characters (Unicode characters of
// the UTF-8 text), or nothing when that would leave an empty base name or cut
// into the folder part.
std::optional<std::string> restored_path(const std::string& companion);

// The failure text the job would give for the checks that need no password
// (the input is a link, a folder, a pipe, a device or a socket, or cannot be
// opened; the output's name is taken; the companion's name is too short), in
// the job's order; nothing when they pass. The job checks again when it runs.
std::optional<std::string> encrypt_refusal(const std::string& file_path,
                                           FileSystem& fs = platform_file_system());
std::optional<std::string> decrypt_refusal(const std::string& file_path,
                                           FileSystem& fs = platform_file_system());

// Replaces file_path by its read-only companion. Succeeded or Failed.
JobOutcome encrypt(const std::string& file_path, std::string_view password,
                   FileSystem& fs = platform_file_system());
// Restores the file from its companion. Succeeded, WrongPassword or Failed.
JobOutcome decrypt(const std::string& file_path, std::string_view password,
                   FileSystem& fs = platform_file_system());

}  // namespace core
