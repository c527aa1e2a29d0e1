// Helper for the crash test: encrypts and decrypts one file back and forth
// until it is killed. Usage: job_crash_child <folder> <file name> <password> [fallback]
// Whichever of the file and its companion exists is the next job's input.
// With "fallback" the jobs see a file system without no-replace renames or
// links, and publish over a placeholder.

#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "core/jobs.h"
#include "publish_fallback_file_system.h"

int main(int argc, char** argv) {
    if (argc != 4 && argc != 5) {
        std::fprintf(stderr, "usage: %s <folder> <file name> <password> [fallback]\n", argv[0]);
        return 64;
    }
    jobtest::NoNoReplaceFileSystem without_no_replace;
    core::FileSystem& fs = argc == 5 && std::string(argv[4]) == "fallback"
                               ? static_cast<core::FileSystem&>(without_no_replace)
                               : core::platform_file_system();
    const std::string plain = std::string(argv[1]) + "/" + argv[2];
    const std::string companion = core::companion_path(plain);
    const std::string password = argv[3];
    for (;;) {
        struct stat st;
        const bool encrypting = ::lstat(plain.c_str(), &st) == 0;
        const core::JobOutcome outcome = encrypting ? core::encrypt(plain, password, fs)
                                                    : core::decrypt(companion, password, fs);
        if (outcome.status != core::JobStatus::Succeeded) {
            std::fprintf(stderr, "job_crash_child: %s ended with status %d: %s\n",
                         encrypting ? "encryption" : "decryption", static_cast<int>(outcome.status),
                         outcome.failure_text.c_str());
            return 1;
        }
    }
}
