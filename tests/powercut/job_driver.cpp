// Runs one file job inside the power-cut guest and says how it ended on the
// console. Linked statically: the guest has no shared libraries.
#include <cstdio>
#include <cstring>
#include <string>

#include "core/jobs.h"
#include "tests/powercut/sync_dropping_file_system.h"

namespace {

constexpr const char* kPassword = "power cut";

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

core::JobOutcome run(const std::string& job, const std::string& path, core::FileSystem& fs) {
    return job == "encrypt" ? core::encrypt(path, kPassword, fs)
                            : core::decrypt(path, kPassword, fs);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3 ||
        (std::strcmp(argv[1], "encrypt") != 0 && std::strcmp(argv[1], "decrypt") != 0)) {
        std::fprintf(stderr, "usage: %s encrypt|decrypt PATH [drop-syncs]\n", argv[0]);
        return 2;
    }
    const bool drop_syncs = argc > 3 && std::strcmp(argv[3], "drop-syncs") == 0;
    powercut::SyncDroppingFileSystem dropping;
    core::FileSystem& fs = drop_syncs ? dropping : core::platform_file_system();
    const core::JobOutcome outcome = run(argv[1], argv[2], fs);
    std::printf("PC-JOB-END %s %s\n", rig_status_word(outcome.status),
                outcome.failure_text.c_str());
    std::fflush(stdout);
    return outcome.status == core::JobStatus::Succeeded ? 0 : 1;
}
