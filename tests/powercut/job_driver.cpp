// Runs one file job inside the power-cut guest and says how it ended on the
// console. Linked statically: the guest has no shared libraries.
#include <cstdio>
#include <cstring>
#include <string>

#include "core/jobs.h"
#include "tests/powercut/cached_read_back_file_system.h"
#include "tests/powercut/sync_dropping_file_system.h"

namespace {

constexpr const char* kPassword = "power cut";

// Failed shares the final return with any value outside the enumeration. With no default case, a
// compiler can warn when a new status is not handled here.
const char* rig_status_word(core::JobStatus status) {
    switch (status) {
        case core::JobStatus::Succeeded:
            return "succeeded";
        case core::JobStatus::WrongPassword:
            return "wrong-password";
        case core::JobStatus::Failed:
            break;
    }
    return "failed";
}

// Any job other than "encrypt" decrypts, so main must reject unknown words before calling this.
core::JobOutcome run(const std::string& job, const std::string& path, core::FileSystem& fs) {
    return job == "encrypt" ? core::encrypt(path, kPassword, fs)
                            : core::decrypt(path, kPassword, fs);
}

}  // namespace

// The file system a self-check names, or the platform's.
core::FileSystem& file_system_for(const char* fault) {
    // Static, because the function returns a reference that must stay valid after it returns.
    static powercut::SyncDroppingFileSystem dropping;
    static powercut::CachedReadBackFileSystem cached_read_back;
    if (std::strcmp(fault, "drop-syncs") == 0) return dropping;
    if (std::strcmp(fault, "read-back-through-cache") == 0) return cached_read_back;
    return core::platform_file_system();
}

int main(int argc, char** argv) {
    if (argc < 3 ||
        (std::strcmp(argv[1], "encrypt") != 0 && std::strcmp(argv[1], "decrypt") != 0)) {
        std::fprintf(stderr,
                     "usage: %s encrypt|decrypt PATH [drop-syncs|read-back-through-cache]\n",
                     argv[0]);
        return 2;
    }
    core::FileSystem& fs = file_system_for(argc > 3 ? argv[3] : "");
    const core::JobOutcome outcome = run(argv[1], argv[2], fs);
    // The status word comes first and has no spaces, so the free text after it can be split off.
    std::printf("PC-JOB-END %s %s\n", rig_status_word(outcome.status),
                outcome.failure_text.c_str());
    std::fflush(stdout);
    // A wrong password and a failure both exit with 1; only the printed word tells them apart.
    return outcome.status == core::JobStatus::Succeeded ? 0 : 1;
}
