// Measures the real file jobs on a generated file: wall and CPU time, the
// process's peak resident memory and the bytes it read and wrote. Each job runs
// in a process of its own, so one job's peak never shows in the other's figure.
//
//   fe_bench --size BYTES --dir DIR          generate, encrypt, decrypt, check, clean up
//   fe_bench --generate BYTES --file PATH    write BYTES random bytes to a new file PATH
//   fe_bench --job encrypt|decrypt --file PATH [--password TEXT]
//                                            run one job in this process and print its line
#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/rand.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/cipher/fernet.h"
#include "core/jobs.h"

// posix_spawn takes the environment as an argument, and POSIX leaves it to the program to declare
// this variable.
extern char** environ;

namespace {

// The round trip passes no --password, so both of its child processes fall back to this one and
// the decryption matches the encryption.
constexpr const char* kDefaultPassword = "benchmark password";
constexpr double kMiB = 1024.0 * 1024.0;

// Status 2 tells a benchmark that could not run from a job that ran and failed, which gives 1.
[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "fe_bench: %s\n", what.c_str());
    std::exit(2);
}

// strtod stops at the first character outside the number and the rest is taken as the unit: "1.5M"
// gives 1.5 and "M", so 1572864 bytes. Text without a number is left whole as the unit and is
// refused.
std::uint64_t parse_size(const std::string& text) {
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    const std::string unit(end);
    double factor = 1;
    if (unit == "K" || unit == "KiB")
        factor = 1024;
    else if (unit == "M" || unit == "MiB")
        factor = kMiB;
    else if (unit == "G" || unit == "GiB")
        factor = kMiB * 1024;
    else if (!unit.empty())
        die("unknown size unit in " + text);
    // A fraction of a byte is cut off: "0.3K" is 307.2 and becomes 307.
    return static_cast<std::uint64_t>(value * factor);
}

void generate(std::uint64_t size, const std::string& path) {
    // O_EXCL makes an existing file an error instead of overwriting it.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) die("cannot create " + path + ": " + std::strerror(errno));
    std::vector<unsigned char> chunk(1 << 20);
    for (std::uint64_t done = 0; done < size;) {
        // The last piece is shorter: 2.5 MiB goes out as 1 MiB, 1 MiB and 512 KiB. A size of 0
        // skips the loop and leaves an empty file.
        const std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), size - done));
        if (RAND_bytes(chunk.data(), static_cast<int>(n)) != 1) die("no random bytes");
        // A short write counts as a failure; the rest of the piece is not retried.
        if (::write(fd, chunk.data(), n) != static_cast<ssize_t>(n)) die("cannot write " + path);
        done += n;
    }
    if (::close(fd) != 0) die("cannot close " + path);
}

std::uint64_t file_size(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) die("cannot stat " + path);
    return static_cast<std::uint64_t>(info.st_size);
}

// The I/O counters of this process. read_bytes and write_bytes are what
// reached (or would reach) the storage, rchar and wchar what passed through
// read and write calls, page cache or not.
std::map<std::string, std::uint64_t> io_counters() {
    std::ifstream file("/proc/self/io");
    if (!file) die("cannot read /proc/self/io");
    std::map<std::string, std::uint64_t> counters;
    // A line reads like "rchar: 4096"; the key is extracted with its colon, which substr then
    // drops.
    std::string key;
    std::uint64_t value = 0;
    while (file >> key >> value) counters[key.substr(0, key.size() - 1)] = value;
    return counters;
}

struct JobCost {
    double wall_s = 0;
    double cpu_s = 0;
    // The highest value since the process started, in KiB on Linux. Unlike the other figures it
    // can't be taken as a difference.
    long peak_rss_kib = 0;
    long minor_faults = 0;
    std::map<std::string, std::uint64_t> io;  // during the job only
};

double seconds(const timeval& time) {
    return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
}

// The clock is read innermost, right around the job, so that reading the counters does not add to
// the wall time.
template <typename Job>
JobCost measure(Job job) {
    const auto io_before = io_counters();
    rusage before{};
    ::getrusage(RUSAGE_SELF, &before);
    const auto start = std::chrono::steady_clock::now();
    job();
    JobCost cost;
    cost.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    rusage after{};
    ::getrusage(RUSAGE_SELF, &after);
    // User plus system time of all the process's threads, so it can exceed the wall time when a
    // job uses several.
    cost.cpu_s = seconds(after.ru_utime) + seconds(after.ru_stime) - seconds(before.ru_utime) -
                 seconds(before.ru_stime);
    cost.peak_rss_kib = after.ru_maxrss;
    cost.minor_faults = after.ru_minflt - before.ru_minflt;
    // Both readings come from the same kernel and so have the same keys; at() would throw on one
    // that was missing before.
    for (const auto& [key, value] : io_counters()) cost.io[key] = value - io_before.at(key);
    return cost;
}

double ratio(std::uint64_t part, std::uint64_t whole) {
    return static_cast<double>(part) / static_cast<double>(whole);
}

// `data` is the plain size, `token` the encrypted size and `output` the size of the file the job
// produced. A peak of 51200 KiB for a token of 104857600 bytes prints peak_per_token=0.500.
void print_cost(const std::string& job, std::uint64_t data, std::uint64_t token,
                std::uint64_t output, const JobCost& cost) {
    const auto& io = cost.io;
    std::printf(
        "job=%s data_bytes=%llu token_bytes=%llu wall_s=%.4f cpu_s=%.4f mib_per_s=%.1f "
        "peak_rss_kib=%ld peak_per_token=%.3f minor_faults=%ld rchar=%llu wchar=%llu "
        "read_bytes=%llu write_bytes=%llu cancelled_write_bytes=%llu written_per_output=%.3f\n",
        job.c_str(), static_cast<unsigned long long>(data), static_cast<unsigned long long>(token),
        cost.wall_s, cost.cpu_s, static_cast<double>(data) / kMiB / cost.wall_s, cost.peak_rss_kib,
        ratio(static_cast<std::uint64_t>(cost.peak_rss_kib) * 1024, token), cost.minor_faults,
        static_cast<unsigned long long>(io.at("rchar")),
        static_cast<unsigned long long>(io.at("wchar")),
        static_cast<unsigned long long>(io.at("read_bytes")),
        static_cast<unsigned long long>(io.at("write_bytes")),
        static_cast<unsigned long long>(io.at("cancelled_write_bytes")),
        ratio(io.at("write_bytes"), output));
}

// One machine-readable line: key=value pairs.
int run_job(const std::string& job, const std::string& path, const std::string& password) {
    const bool encrypting = job == "encrypt";
    if (!encrypting && job != "decrypt") die("--job is encrypt or decrypt");
    // Read before the job runs, because encrypting replaces the file by its .enc companion.
    const std::uint64_t input_size = file_size(path);
    core::JobOutcome outcome;
    const JobCost cost = measure([&] {
        outcome = encrypting ? core::encrypt(path, password) : core::decrypt(path, password);
    });
    // A failed job prints no cost line; the parent process learns of it from the exit status.
    if (outcome.status != core::JobStatus::Succeeded) {
        std::fprintf(stderr, "fe_bench: %s ended %s %s\n", job.c_str(),
                     core::status_name(outcome.status), outcome.failure_text.c_str());
        return 1;
    }
    // When decrypting, the input is itself the token; when encrypting, its size is computed from
    // the input's.
    const std::uint64_t token =
        encrypting ? core::FernetCipher::token_size(input_size) : input_size;
    // Dropping the four characters of ".enc" gives the restored file: "a.bin.enc" becomes "a.bin".
    const std::uint64_t data = encrypting ? input_size : file_size(path.substr(0, path.size() - 4));
    print_cost(job, data, token, encrypting ? token : data, cost);
    return 0;
}

int spawn_self(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    // The pointers refer to the strings in `args`, which must outlive the spawn call.
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    // /proc/self/exe starts this same program whatever the working folder is; args[0] is only the
    // name it is shown. posix_spawn returns an error number, not -1.
    if (::posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv.data(), environ) != 0)
        die("cannot start a job process");
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) die("cannot wait for a job process");
    // A child ended by a signal gives 128 plus its number, as in a shell: signal 9 gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool same_content(const std::string& a, const std::string& b) {
    const std::uint64_t size = file_size(a);
    if (size != file_size(b)) return false;
    // mmap refuses a length of 0, so two empty files are settled here.
    if (size == 0) return true;
    const int fa = ::open(a.c_str(), O_RDONLY | O_CLOEXEC),
              fb = ::open(b.c_str(), O_RDONLY | O_CLOEXEC);
    void* pa = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fa, 0);
    void* pb = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fb, 0);
    // A failed open is caught here too, since mapping descriptor -1 fails.
    if (pa == MAP_FAILED || pb == MAP_FAILED) die("cannot map files to compare");
    const bool same = std::memcmp(pa, pb, size) == 0;
    ::munmap(pa, size);
    ::munmap(pb, size);
    ::close(fa);
    ::close(fb);
    return same;
}

// Generates a file, encrypts and decrypts it in two fresh processes, checks the
// round trip against a second name of the original, and removes everything.
int run_round_trip(std::uint64_t size, const std::string& dir) {
    const std::string file = dir + "/fe-bench-" + std::to_string(size) + ".bin";
    const std::string keep = file + ".original";
    generate(size, file);
    // A hard link keeps the original bytes reachable after the job removes the first name, without
    // copying them. The file system must support hard links.
    if (::link(file.c_str(), keep.c_str()) != 0) die("cannot link " + keep);
    int failed = spawn_self({"fe_bench", "--job", "encrypt", "--file", file});
    // Runs only after a successful encryption, so `failed` keeps the status of the first step that
    // went wrong.
    if (failed == 0) failed = spawn_self({"fe_bench", "--job", "decrypt", "--file", file + ".enc"});
    if (failed == 0 && !same_content(file, keep)) {
        std::fprintf(stderr, "fe_bench: the restored file differs from the original\n");
        failed = 1;
    }
    // Results are ignored because some of these names may not exist, depending on how far the jobs
    // got.
    for (const std::string& path : {file, file + ".enc", keep}) ::unlink(path.c_str());
    return failed;
}

void usage() {
    std::fprintf(stderr,
                 "usage: fe_bench --size BYTES[K|M|G] --dir DIR\n"
                 "       fe_bench --generate BYTES[K|M|G] --file PATH\n"
                 "       fe_bench --job encrypt|decrypt --file PATH [--password TEXT]\n");
    std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
    std::string job, file, dir, size_text, generate_text, password = kDefaultPassword;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        // Each option needs a value, so one left without it at the end shows the usage.
        if (i + 1 >= argc) usage();
        const std::string value = argv[++i];
        if (option == "--job")
            job = value;
        else if (option == "--file")
            file = value;
        else if (option == "--dir")
            dir = value;
        else if (option == "--size")
            size_text = value;
        else if (option == "--generate")
            generate_text = value;
        else if (option == "--password")
            password = value;
        else
            usage();
    }
    try {
        // With --file given, --job wins over --generate; an incomplete combination falls through
        // to the usage text.
        if (!job.empty() && !file.empty()) return run_job(job, file, password);
        if (!generate_text.empty() && !file.empty()) {
            generate(parse_size(generate_text), file);
            return 0;
        }
        if (!size_text.empty() && !dir.empty()) return run_round_trip(parse_size(size_text), dir);
    } catch (const std::exception& error) {
        // Exceptions from a job or a counter lookup end as a message and status 2.
        die(error.what());
    }
    usage();
}
