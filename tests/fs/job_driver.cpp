// Runs file jobs one after another in this one process and prints how each
// ended, so a test can see that a failed job leaves the process able to run
// the next one.
//
//   job_driver <job>...   each <job> one of
//     encrypt <path> <password>     decrypt <path> <password>
//     encrypt-refusal <path>        decrypt-refusal <path>
//
// One line per job on standard output: "<status>\t<failure text>"; for the
// refusal checks (what the program asks before the password), "Refused\t<text>"
// or "Accepted\t". The exit status is 0 once every job has run, whatever
// their outcomes.
//
// The crash and permission tests stop the process at one step of the
// file-system seam, named as <when>:<step>[#<n>] (<when> is before or after,
// <step> a member of core::FileSystem, n the step's n-th call in this
// process, 1 if left out):
//   JOB_DRIVER_KILL_AT    SIGKILLs the process there
//   JOB_DRIVER_PAUSE_AT   stops it there (SIGSTOP) until it gets SIGCONT
//   JOB_DRIVER_FALLBACK=1 renames that never replace and hard links are
//                         unsupported, as on exFAT through FUSE
// The failing-disk tests stop it part of the way through the output instead:
//   JOB_DRIVER_PAUSE_AT_OUTPUT=<bytes>  stops it (SIGSTOP) after the write that
//                         brings the output to that size, until it gets SIGCONT
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/jobs.h"
#include "tests/core/forwarding_file_system.h"

namespace {

constexpr int kUsageError = 2;

// Where the process stops itself, and how.
struct StopPoint {
    bool before = false;
    std::string step;
    int call = 1;
    int signal = SIGKILL;
};

std::optional<StopPoint> stop_point_from(const char* variable, int signal) {
    const char* value = std::getenv(variable);
    if (value == nullptr || *value == '\0') return std::nullopt;
    std::string text = value;
    StopPoint point;
    point.signal = signal;
    if (text.starts_with("before:")) {
        point.before = true;
    } else if (!text.starts_with("after:")) {
        std::cerr << "job_driver: " << variable << " must start with before: or after:\n";
        std::exit(kUsageError);
    }
    text.erase(0, text.find(':') + 1);
    if (const std::size_t hash = text.find('#'); hash != std::string::npos) {
        point.call = std::atoi(text.c_str() + hash + 1);
        text.erase(hash);
    }
    point.step = text;
    return point;
}

bool flag_set(const char* variable) {
    const char* value = std::getenv(variable);
    return value != nullptr && std::string_view(value) == "1";
}

std::optional<std::uint64_t> size_from(const char* variable) {
    const char* value = std::getenv(variable);
    if (value == nullptr || *value == '\0') return std::nullopt;
    char* end = nullptr;
    const std::uint64_t size = std::strtoull(value, &end, 10);
    if (*end != '\0') {
        std::cerr << "job_driver: " << variable << " must be a size in bytes\n";
        std::exit(kUsageError);
    }
    return size;
}

// The platform's file system, stopped at one step if asked, and without the
// publish steps exFAT through FUSE lacks if asked.
class SteppedFileSystem final : public jobtest::ForwardingFileSystem {
  public:
    SteppedFileSystem() : fallback_(flag_set("JOB_DRIVER_FALLBACK")) {
        for (auto point : {stop_point_from("JOB_DRIVER_KILL_AT", SIGKILL),
                           stop_point_from("JOB_DRIVER_PAUSE_AT", SIGSTOP)})
            if (point) points_.push_back(*point);
    }

    core::FileHandle open_input(const core::FolderHandle& folder,
                                const std::string& name) override {
        return at("open_input", [&] { return inner().open_input(folder, name); });
    }
    void clear_read_only(const core::FileHandle& file) override {
        at("clear_read_only", [&] { inner().clear_read_only(file); });
    }
    std::optional<core::FileHandle> create_new(const core::FolderHandle& folder,
                                               const std::string& name,
                                               const std::string& shown_as) override {
        return at("create_new", [&] { return inner().create_new(folder, name, shown_as); });
    }
    void reserve(core::FileHandle& file, std::uint64_t size) override {
        at("reserve", [&] { inner().reserve(file, size); });
    }
    void write(core::FileHandle& file, std::span<const std::uint8_t> bytes) override {
        at("write", [&] { inner().write(file, bytes); });
        stop_at_output_size(file.written);
    }
    void write_area(core::FileHandle& file, std::size_t used) override {
        at("write_area", [&] { inner().write_area(file, used); });
        stop_at_output_size(file.written);
    }
    void truncate(core::FileHandle& file, std::uint64_t size) override {
        at("truncate", [&] { inner().truncate(file, size); });
    }
    void set_final_access(const core::FileHandle& output, const core::FileHandle& source,
                          core::FinalAccess access) override {
        at("set_final_access", [&] { inner().set_final_access(output, source, access); });
    }
    void sync(core::FileHandle& file) override {
        at("sync", [&] { inner().sync(file); });
    }
    void read_back(core::FileHandle& file, std::uint64_t size,
                   const std::function<void(std::span<const std::uint8_t>)>& take) override {
        at("read_back", [&] { inner().read_back(file, size, take); });
    }
    void close(core::FileHandle& file) override {
        at("close", [&] { inner().close(file); });
    }
    core::NameStep rename_no_replace(const core::FolderHandle& folder, const std::string& from,
                                     const std::string& to) override {
        return at("rename_no_replace", [&] {
            return fallback_ ? core::NameStep::Unsupported
                             : inner().rename_no_replace(folder, from, to);
        });
    }
    core::NameStep link_no_replace(const core::FolderHandle& folder, const std::string& from,
                                   const std::string& to) override {
        return at("link_no_replace", [&] {
            return fallback_ ? core::NameStep::Unsupported
                             : inner().link_no_replace(folder, from, to);
        });
    }
    void rename_over(const core::FolderHandle& folder, const std::string& from,
                     const std::string& to) override {
        at("rename_over", [&] { inner().rename_over(folder, from, to); });
    }
    void sync_folder(const core::FolderHandle& folder) override {
        at("sync_folder", [&] { inner().sync_folder(folder); });
    }
    void remove(const core::FolderHandle& folder, const std::string& name) override {
        at("remove", [&] { inner().remove(folder, name); });
    }

  private:
    template <typename Step>
    std::invoke_result_t<Step> at(const std::string& step, Step run) {
        const int call = ++calls_[step];
        reached(step, call, true);
        if constexpr (std::is_void_v<decltype(run())>) {
            run();
            reached(step, call, false);
        } else {
            auto result = run();
            reached(step, call, false);
            return result;
        }
    }

    void reached(const std::string& step, int call, bool before) const {
        for (const StopPoint& point : points_) {
            if (point.step != step || point.call != call || point.before != before) continue;
            std::cout << std::flush;
            std::cerr << "job_driver: stopped " << (before ? "before " : "after ") << step << " #"
                      << call << std::endl;
            ::kill(::getpid(), point.signal);
        }
    }

    void stop_at_output_size(std::uint64_t written) {
        if (!output_stop_ || written < *output_stop_) return;
        output_stop_.reset();  // once per process
        std::cout << std::flush;
        std::cerr << "job_driver: stopped at " << written << " bytes of output" << std::endl;
        ::kill(::getpid(), SIGSTOP);
    }

    bool fallback_;
    std::vector<StopPoint> points_;
    std::optional<std::uint64_t> output_stop_ = size_from("JOB_DRIVER_PAUSE_AT_OUTPUT");
    std::map<std::string, int> calls_;
};

struct Job {
    std::string_view command;
    std::string path;
    std::string_view password;  // none for a refusal check
};

bool is_refusal(std::string_view command) {
    return command == "encrypt-refusal" || command == "decrypt-refusal";
}

bool is_job(std::string_view command) { return command == "encrypt" || command == "decrypt"; }

// Every job of the command line, or nothing if one is malformed.
std::optional<std::vector<Job>> jobs_from(int argc, char** argv) {
    std::vector<Job> jobs;
    for (int i = 1; i < argc;) {
        const std::string_view command = argv[i];
        const int arguments = is_refusal(command) ? 1 : 2;
        if (!is_job(command) && !is_refusal(command)) {
            std::cerr << "job_driver: unknown job \"" << command << "\"\n";
            return std::nullopt;
        }
        if (i + arguments >= argc) return std::nullopt;
        jobs.push_back({command, argv[i + 1], arguments == 2 ? argv[i + 2] : ""});
        i += 1 + arguments;
    }
    if (jobs.empty()) return std::nullopt;
    return jobs;
}

std::string outcome_line(const Job& job, core::FileSystem& fs) {
    if (is_refusal(job.command)) {
        const std::optional<std::string> refusal = job.command == "encrypt-refusal"
                                                       ? core::encrypt_refusal(job.path, fs)
                                                       : core::decrypt_refusal(job.path, fs);
        return refusal ? "Refused\t" + *refusal : "Accepted\t";
    }
    const core::JobOutcome outcome = job.command == "encrypt"
                                         ? core::encrypt(job.path, job.password, fs)
                                         : core::decrypt(job.path, job.password, fs);
    return std::string(core::status_name(outcome.status)) + '\t' + outcome.failure_text;
}

}  // namespace

int main(int argc, char** argv) {
    const std::optional<std::vector<Job>> jobs = jobs_from(argc, argv);
    if (!jobs) {
        std::cerr << "usage: job_driver ((encrypt|decrypt) <path> <password> | "
                     "(encrypt|decrypt)-refusal <path>)...\n";
        return kUsageError;
    }
    SteppedFileSystem fs;
    for (const Job& job : *jobs) std::cout << outcome_line(job, fs) << std::endl;
    return 0;
}
