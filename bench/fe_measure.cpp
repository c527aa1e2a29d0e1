// Runs one command and prints what it cost, measured the same way whatever the
// command is: wall time, CPU time, peak resident memory and the I/O counters of
// /proc/<pid>/io, read while the child is a zombie (after it exited, before it
// is reaped), so that nothing of it is missed and nothing of ours is counted.
//
//   fe_measure [--cgroup-procs FILE] [--report FILE] -- COMMAND [ARG...]
//
// --cgroup-procs: the child joins that cgroup (its cgroup.procs file) before
// it starts the command, so a memory limit applies to the command alone.
// The command's standard output goes to /dev/null; the report is one line of
// key=value pairs on standard output, or in --report FILE.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "fe_measure: %s\n", what.c_str());
    std::exit(2);
}

struct Options {
    std::string cgroup_procs;
    std::string report;
    std::vector<char*> command;
};

Options parse(int argc, char** argv) {
    Options options;
    int i = 1;
    for (; i < argc && std::strcmp(argv[i], "--") != 0; i += 2) {
        if (i + 1 >= argc) die("missing value for " + std::string(argv[i]));
        if (std::strcmp(argv[i], "--cgroup-procs") == 0)
            options.cgroup_procs = argv[i + 1];
        else if (std::strcmp(argv[i], "--report") == 0)
            options.report = argv[i + 1];
        else
            die("unknown option " + std::string(argv[i]));
    }
    for (++i; i < argc; ++i) options.command.push_back(argv[i]);
    if (options.command.empty())
        die("usage: fe_measure [--cgroup-procs FILE] [--report FILE] -- COMMAND [ARG...]");
    options.command.push_back(nullptr);
    return options;
}

// Runs in the forked child of a single-threaded parent, so stdio is safe here.
[[noreturn]] void become(const Options& options) {
    if (!options.cgroup_procs.empty()) {
        const int procs = ::open(options.cgroup_procs.c_str(), O_WRONLY | O_CLOEXEC);
        if (procs < 0 || ::write(procs, "0\n", 2) != 2) {
            std::fprintf(stderr, "fe_measure: cannot join the cgroup through %s: %s\n",
                         options.cgroup_procs.c_str(), std::strerror(errno));
            _exit(126);
        }
        ::close(procs);
    }
    const int null = ::open("/dev/null", O_WRONLY);
    if (null < 0 || ::dup2(null, STDOUT_FILENO) < 0) _exit(126);
    ::execvp(options.command[0], options.command.data());
    std::fprintf(stderr, "fe_measure: cannot run %s: %s\n", options.command[0],
                 std::strerror(errno));
    _exit(127);
}

std::map<std::string, unsigned long long> io_counters(pid_t pid) {
    const std::string path = "/proc/" + std::to_string(pid) + "/io";
    std::ifstream file(path);
    if (!file) die("cannot read " + path);
    std::map<std::string, unsigned long long> counters;
    std::string key;
    unsigned long long value = 0;
    while (file >> key >> value) counters[key.substr(0, key.size() - 1)] = value;
    return counters;
}

double seconds(const timeval& time) {
    return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
}

void write_report(const Options& options, const std::string& line) {
    if (options.report.empty()) {
        std::printf("%s\n", line.c_str());
        return;
    }
    std::ofstream report(options.report);
    report << line << '\n';
    if (!report.flush()) die("cannot write " + options.report);
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = parse(argc, argv);
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid < 0) die(std::string("cannot fork: ") + std::strerror(errno));
    if (pid == 0) become(options);

    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0)
        die(std::string("cannot wait: ") + std::strerror(errno));
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const auto io = io_counters(pid);
    int status = 0;
    rusage usage{};
    if (::wait4(pid, &status, 0, &usage) != pid)
        die(std::string("cannot reap: ") + std::strerror(errno));

    const int exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::ostringstream line;
    line << "exit=" << exit_code << " wall_s=" << wall << " user_s=" << seconds(usage.ru_utime)
         << " sys_s=" << seconds(usage.ru_stime) << " peak_rss_kib=" << usage.ru_maxrss;
    for (const char* key : {"rchar", "wchar", "read_bytes", "write_bytes", "cancelled_write_bytes"})
        line << ' ' << key << '=' << (io.count(key) != 0 ? io.at(key) : 0);
    write_report(options, line.str());
    return exit_code;
}
