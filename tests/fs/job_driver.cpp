// Runs file jobs one after another in this one process and prints how each
// ended, so a test can see that a failed job leaves the process able to run
// the next one.
//
//   job_driver (encrypt|decrypt) <path> <password> [(encrypt|decrypt) <path> <password>]...
//
// One line per job on standard output: "<status>\t<failure text>". The exit
// status is 0 once every job has run, whatever their outcomes.
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>

#include "core/jobs.h"

namespace {

core::JobOutcome run_job(std::string_view command, const std::string& path,
                         std::string_view password) {
    if (command == "encrypt") return core::encrypt(path, password);
    return core::decrypt(path, password);
}

constexpr int kUsageError = 2;

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4 || (argc - 1) % 3 != 0) {
        std::cerr << "usage: job_driver (encrypt|decrypt) <path> <password> ...\n";
        return kUsageError;
    }
    for (int i = 1; i + 2 < argc; i += 3) {
        const std::string_view command = argv[i];
        if (command != "encrypt" && command != "decrypt") {
            std::cerr << "job_driver: unknown job \"" << command << "\"\n";
            return kUsageError;
        }
        const core::JobOutcome outcome = run_job(command, argv[i + 1], argv[i + 2]);
        std::cout << core::status_name(outcome.status) << '\t' << outcome.failure_text << std::endl;
    }
    return 0;
}
