// The power-cut guest's helpers for disks that fail or lie and for an input
// saved while a job reads it. The guest has busybox only (no dmsetup, no
// filefrag) and no shared libraries, so this is linked statically.
//   disk_tool dm-create NAME "START LENGTH TARGET ARGS..." ...   one argument per target line;
//                                                     resumed at once, node /dev/mapper/NAME
//   disk_tool dm-remove NAME
//   disk_tool extents PATH        "FILE-SECTOR DISK-SECTOR SECTORS" for each contiguous run
//                                 of the file on its device, in 512-byte sectors
//   disk_tool keep-saving PATH    saves new content of the same size in place every ~20 ms
//                                 until SIGTERM; prints "PC-SAVING" after the first save,
//                                 "PC-SAVED <version>" at the end
#include <fcntl.h>
#include <linux/dm-ioctl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Prints the text for the current errno, so it belongs directly after the call that failed, before
// anything else can change errno. It exits with 1; malformed arguments exit with 2 instead,
// because errno says nothing about them.
[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "disk_tool: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(1);
}

// -- device mapper ----------------------------------------------------------

struct TargetLine {
    unsigned long long start = 0;
    unsigned long long length = 0;
    std::string type;
    std::string args;
};

// Splits one table line at its first three words and keeps the rest untouched. "0 2048 linear
// /dev/sda 0" gives start 0, length 2048, type "linear" and args "/dev/sda 0".
TargetLine parse_line(const char* text) {
    TargetLine line;
    char type[DM_MAX_TYPE_NAME] = {};
    int args_at = 0;
    // %15s leaves room for the terminating zero in the type buffer. %n stores how many characters
    // were consumed, which is where the arguments begin; it does not count towards the result, so
    // 3 means both numbers and the type were read.
    if (std::sscanf(text, "%llu %llu %15s %n", &line.start, &line.length, type, &args_at) < 3) {
        std::fprintf(stderr, "disk_tool: not a target line: %s\n", text);
        std::exit(2);
    }
    line.type = type;
    line.args = text + args_at;
    return line;
}

// One ioctl buffer: the header, then whatever the command carries.
class DmRequest {
  public:
    // The buffer starts zeroed, so every header field not set here, the flags included, is 0.
    // data_size covers header and payload together, and data_start tells the kernel where the
    // payload begins.
    explicit DmRequest(const std::string& name, std::size_t payload = 0)
        : bytes_(sizeof(dm_ioctl) + payload, 0) {
        dm_ioctl& head = header();
        head.version[0] = DM_VERSION_MAJOR;
        head.data_size = static_cast<__u32>(bytes_.size());
        head.data_start = sizeof(dm_ioctl);
        std::snprintf(head.name, sizeof head.name, "%s", name.c_str());
    }
    // The kernel writes its answer into the same buffer, so after send() this header holds the
    // reply. The vector is never resized, which keeps references and payload pointers valid for
    // the life of the request.
    dm_ioctl& header() { return *reinterpret_cast<dm_ioctl*>(bytes_.data()); }
    char* payload() { return bytes_.data() + sizeof(dm_ioctl); }

    void send(int control, unsigned long command, const char* what) {
        if (::ioctl(control, command, bytes_.data()) != 0) die(what);
    }

  private:
    std::vector<char> bytes_;
};

int open_dm_control() {
    const int control = ::open("/dev/mapper/control", O_RDWR | O_CLOEXEC);
    if (control < 0) die("open /dev/mapper/control");
    return control;
}

// Header, argument text and terminating zero, rounded up to a multiple of 8. With a 40-byte
// dm_target_spec and 10 characters of arguments, 40 + 10 + 1 = 51 becomes 56.
std::size_t target_entry_size(const TargetLine& line) {
    const std::size_t unaligned = sizeof(dm_target_spec) + line.args.size() + 1;
    return (unaligned + 7) & ~std::size_t{7};  // each target entry starts 8-byte aligned
}

// Makes two passes over the lines, one to size the buffer and one to fill it. Both must use
// target_entry_size, or the entries would run past the payload. The loaded table stays inactive
// until the device is resumed.
void load_table(int control, const std::string& name, const std::vector<TargetLine>& lines) {
    std::size_t payload = 0;
    for (const TargetLine& line : lines) payload += target_entry_size(line);
    DmRequest request(name, payload);
    request.header().target_count = static_cast<__u32>(lines.size());
    char* at = request.payload();
    for (const TargetLine& line : lines) {
        auto* entry = reinterpret_cast<dm_target_spec*>(at);
        entry->sector_start = line.start;
        entry->length = line.length;
        // The distance from the start of this entry to the start of the next one; the loop below
        // advances by the same number.
        entry->next = static_cast<__u32>(target_entry_size(line));
        std::snprintf(entry->target_type, sizeof entry->target_type, "%s", line.type.c_str());
        // The extra byte copies the terminating zero, since the kernel reads the arguments as a
        // string.
        std::memcpy(at + sizeof(dm_target_spec), line.args.c_str(), line.args.size() + 1);
        at += entry->next;
    }
    request.send(control, DM_TABLE_LOAD, "load the table");
}

// The order matters: a table can be loaded only into a device that exists, and resuming is what
// makes the loaded table live. The node is made last, so its path appears only once the device can
// be used. A failing step ends the process.
int dm_create(const std::string& name, const std::vector<TargetLine>& lines) {
    const int control = open_dm_control();
    DmRequest created(name);
    created.send(control, DM_DEV_CREATE, "create the device");
    // The device number was filled in by the kernel during the create call, so it cannot be read
    // any earlier.
    const auto device = static_cast<dev_t>(created.header().dev);
    load_table(control, name, lines);
    DmRequest resume(name);  // a suspend request without DM_SUSPEND_FLAG resumes
    resume.send(control, DM_DEV_SUSPEND, "resume the device");
    // A node left under this name by an earlier device would make mknod fail, so it is unlinked
    // first; having none to unlink is no error.
    const std::string node = "/dev/mapper/" + name;
    ::unlink(node.c_str());
    if (::mknod(node.c_str(), S_IFBLK | 0600, makedev(major(device), minor(device))) != 0)
        die("make " + node);
    std::printf("%s\n", node.c_str());
    return 0;
}

// The node goes only after the kernel has removed the device, because send() does not return on
// failure. The control descriptor is left for process exit to close.
int dm_remove(const std::string& name) {
    DmRequest request(name);
    request.send(open_dm_control(), DM_DEV_REMOVE, "remove the device");
    ::unlink(("/dev/mapper/" + name).c_str());
    return 0;
}

// -- where a file lies ------------------------------------------------------

void print_run(long long file_block, long long disk_block, long long blocks, int block_size) {
    const long long sectors = block_size / 512;
    std::printf("%lld %lld %lld\n", file_block * sectors, disk_block * sectors, blocks * sectors);
}

// Asks for the disk block of each file block and merges neighbours into runs. With 4096-byte
// blocks lying at 100, 101, hole, 200 it prints "0 800 16" and "24 1600 8". FIBMAP needs raw I/O
// privilege.
int extents(const char* path) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    struct stat info {};
    int block_size = 0;
    if (fd < 0 || ::fstat(fd, &info) != 0 || ::ioctl(fd, FIGETBSZ, &block_size) != 0)
        die(std::string("map ") + path);
    // Rounds up so that a partial last block is mapped too: 4097 bytes in 4096-byte blocks make 2.
    // An empty file has no blocks and prints nothing.
    const auto blocks = static_cast<int>((info.st_size + block_size - 1) / block_size);
    long long run_file = 0, run_disk = 0, run_blocks = 0;
    for (int index = 0; index < blocks; ++index) {
        // FIBMAP takes the file block in this variable and overwrites it with the disk block.
        int physical = index;
        if (::ioctl(fd, FIBMAP, &physical) != 0) die(std::string("map ") + path);
        // The run_blocks check keeps holes out: after a hole both run_disk and run_blocks are 0,
        // so a second hole would otherwise match 0 + 0 and start a run.
        if (run_blocks > 0 && physical == run_disk + run_blocks) {
            ++run_blocks;
            continue;
        }
        if (run_blocks > 0) print_run(run_file, run_disk, run_blocks, block_size);
        run_file = index, run_disk = physical, run_blocks = physical != 0;  // 0: a hole
    }
    // A run is printed only when a later block breaks it, so the last one is still pending here.
    if (run_blocks > 0) print_run(run_file, run_disk, run_blocks, block_size);
    return 0;
}

// -- an input saved in place while a job reads it -----------------------------

volatile sig_atomic_t stop_saving = 0;

// Only sets a flag, which a signal handler may do; the loop then completes the save it is in, so
// the file ends as one whole version.
void on_stop(int /*signal*/) { stop_saving = 1; }

// Version k: the original with k in the first 8 bytes of every 4 KiB block.
void stamp_version(std::vector<unsigned char>& content, std::uint64_t version) {
    for (std::size_t at = 0; at < content.size(); at += 4096) {
        unsigned char word[8];
        // Lowest byte first: version 258 is stored as 2, 1 and six zeros.
        for (int i = 0; i < 8; ++i) word[i] = static_cast<unsigned char>(version >> (8 * i));
        // The last block may be shorter than the stamp. In a 4100-byte file the second block gets
        // only 4 bytes.
        std::memcpy(content.data() + at, word, std::min<std::size_t>(8, content.size() - at));
    }
}

// Overwrites from offset 0 without truncating, so the size never changes and a reader can meet a
// mix of two versions. pwrite may write less than asked, hence the loop.
void write_all(int fd, const std::vector<unsigned char>& content, const char* path) {
    std::size_t done = 0;
    while (done < content.size()) {
        const ssize_t n =
            ::pwrite(fd, content.data() + done, content.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        // Zero bytes written counts as failure too, or the loop could spin without progress.
        if (n <= 0) die(std::string("save ") + path);
        done += static_cast<std::size_t>(n);
    }
}

int keep_saving(const char* path) {
    struct sigaction action {};
    action.sa_handler = on_stop;
    // Restarts interrupted calls where the system allows it. nanosleep is not restarted, so
    // SIGTERM also cuts the pause short.
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
    const int fd = ::open(path, O_RDWR | O_CLOEXEC);
    struct stat info {};
    if (fd < 0 || ::fstat(fd, &info) != 0) die(std::string("open ") + path);
    std::vector<unsigned char> content(static_cast<std::size_t>(info.st_size));
    if (::pread(fd, content.data(), content.size(), 0) != static_cast<ssize_t>(content.size()))
        die(std::string("read ") + path);
    std::uint64_t version = 0;
    const timespec pause{0, 20 * 1000 * 1000};
    while (!stop_saving) {
        stamp_version(content, ++version);
        write_all(fd, content, path);
        // Announced only after a complete save, so whoever waits for this line knows the file
        // already differs from the original. The flush matters when stdout is a pipe and would be
        // buffered.
        if (version == 1) {
            std::printf("PC-SAVING\n");
            std::fflush(stdout);
        }
        ::nanosleep(&pause, nullptr);
    }
    // Syncs before naming the version, so the final line is printed only if the sync reported
    // success.
    if (::fsync(fd) != 0) die(std::string("sync ") + path);
    std::printf("PC-SAVED %llu\n", static_cast<unsigned long long>(version));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "dm-create" && argc >= 4) {
        std::vector<TargetLine> lines;
        // Every line is parsed before the device is created, so a malformed one exits without
        // leaving a device behind.
        for (int i = 3; i < argc; ++i) lines.push_back(parse_line(argv[i]));
        return dm_create(argv[2], lines);
    }
    if (command == "dm-remove" && argc == 3) return dm_remove(argv[2]);
    if (command == "extents" && argc == 3) return extents(argv[2]);
    if (command == "keep-saving" && argc == 3) return keep_saving(argv[2]);
    std::fprintf(stderr,
                 "usage: %s dm-create NAME TARGET-LINE... | dm-remove NAME | extents PATH | "
                 "keep-saving PATH\n",
                 argv[0]);
    return 2;
}
