// Bad input the job tests do not already cover: a huge companion of junk, a
// folder the user cannot write, a full disk, and the real /dev/zero. Each must
// end in a clear outcome with nothing lost.

#ifndef _WIN32
#include <grp.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <string>

#include "job_test_support.h"

namespace {

using core::JobOutcome;
using core::JobStatus;
using jobtest::JobFolder;
using jobtest::kPassword;
using jobtest::Names;
using jobtest::random_bytes;
using jobtest::read_bytes;
using jobtest::write_bytes;

// ---------------------------------------------------------------------------
// A companion of 100 MiB that is no token: refused as a wrong password, the
// companion kept byte for byte, and no temporary output left behind.

TEST(BadInput, HundredMiBOfJunkAsACompanionIsAWrongPasswordAndLosesNothing) {
    constexpr std::size_t kSize = std::size_t{100} << 20;
    std::string alphabet_junk(kSize, 'A');
    // Valid base64 throughout, so the whole of it is decoded and MACed.
    const std::string pattern = random_bytes(4096, 7);
    constexpr std::string_view kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    for (std::size_t i = 0; i < kSize; ++i)
        alphabet_junk[i] =
            kAlphabet[static_cast<unsigned char>(pattern[i % 4096] ^ (i >> 12)) % 64];
    alphabet_junk[0] = 'g';  // decodes to the version byte 0x80

    struct Case {
        const char* what;
        std::function<std::string()> content;
    };
    const Case cases[] = {
        {"random bytes", [] { return random_bytes(kSize, 100); }},
        {"base64 text that is no token", [&] { return alphabet_junk; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        JobFolder folder;
        const std::string companion = folder.path("big.bin.enc");
        write_bytes(companion, c.content(), 0444);
        EXPECT_EQ(core::decrypt(companion, kPassword), JobOutcome::wrong_password());
        EXPECT_EQ(folder.names(), Names{"big.bin.enc"});
        EXPECT_TRUE(read_bytes(companion) == c.content()) << "the companion changed";
    }
}

#ifndef _WIN32  // other users, tmpfs mounts and device files: POSIX
using jobtest::fails_naming;
using jobtest::mode_of;

::testing::AssertionResult says(const JobOutcome& outcome, int error) {
    if (outcome.failure_text.find(std::strerror(error)) != std::string::npos)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "\"" << outcome.failure_text << "\" does not say \"" << std::strerror(error) << "\"";
}

// ---------------------------------------------------------------------------
// A folder without write permission, whose name has spaces and non-ASCII.

// Root may write anywhere, so the job runs in a forked child that has become
// the unprivileged user "nobody"; the outcome comes back through a pipe.
// Nothing when privileges cannot be dropped here, with the reason in *why.
std::optional<JobOutcome> run_as_nobody(const std::function<JobOutcome()>& job, std::string* why) {
    if (::geteuid() != 0) return job();
    int fds[2];
    if (::pipe(fds) != 0) {
        *why = std::strerror(errno);
        return std::nullopt;
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(fds[0]);
        constexpr uid_t kNobody = 65534;
        std::string message;
        if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
            ::setresuid(kNobody, kNobody, kNobody) != 0) {
            message = std::string("!cannot become nobody: ") + std::strerror(errno);
        } else {
            const JobOutcome outcome = job();
            message = std::to_string(static_cast<int>(outcome.status)) + outcome.failure_text;
        }
        const bool sent =
            ::write(fds[1], message.data(), message.size()) == static_cast<ssize_t>(message.size());
        ::_exit(sent ? 0 : 1);
    }
    ::close(fds[1]);
    std::string message;
    char buffer[1024];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;)
        message.append(buffer, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (message.empty() || message[0] == '!') {
        *why = message.empty() ? "the child reported nothing" : message.substr(1);
        return std::nullopt;
    }
    return JobOutcome{static_cast<JobStatus>(message[0] - '0'), message.substr(1)};
}

TEST(BadInput, FolderWithoutWritePermissionIsRefusedBeforeThePasswordNamingTheOutput) {
    JobFolder folder;
    ASSERT_EQ(::chmod(folder.dir().c_str(), 0755), 0);  // so that nobody can reach inside
    const std::string dir = folder.path("папка без записи ✎");
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    const std::string plain = dir + "/отчёт за год.txt";
    const std::string sealed = dir + "/секрет 2.txt.enc";
    write_bytes(plain, "plain text in a locked folder", 0644);
    write_bytes(dir + "/seed", "the secret in a locked folder");
    ASSERT_EQ(core::encrypt(dir + "/seed", kPassword), JobOutcome::succeeded());
    ASSERT_EQ(std::rename((dir + "/seed.enc").c_str(), sealed.c_str()), 0);
    const std::string token = read_bytes(sealed);
    ASSERT_EQ(::chmod(dir.c_str(), 0555), 0);
    const Names before = jobtest::entries(dir);

    struct Case {
        const char* what;
        std::function<JobOutcome()> job;
        std::string output;
    };
    // What is asked before the password refuses with the job's own text.
    const auto refused = [](const std::optional<std::string>& refusal) {
        return refusal ? JobOutcome::failed(*refusal) : JobOutcome::succeeded();
    };
    const Case cases[] = {
        {"encrypt", [&] { return core::encrypt(plain, kPassword); }, plain + ".enc"},
        {"decrypt", [&] { return core::decrypt(sealed, kPassword); }, dir + "/секрет 2.txt"},
        {"encrypt refusal", [&] { return refused(core::encrypt_refusal(plain)); }, plain + ".enc"},
        {"decrypt refusal", [&] { return refused(core::decrypt_refusal(sealed)); },
         dir + "/секрет 2.txt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string why;
        const std::optional<JobOutcome> outcome = run_as_nobody(c.job, &why);
        if (!outcome) GTEST_SKIP() << "cannot run as an unprivileged user: " << why;
        EXPECT_TRUE(fails_naming(*outcome, c.output));
        EXPECT_TRUE(says(*outcome, EACCES));
        EXPECT_EQ(jobtest::entries(dir), before);
    }
    EXPECT_EQ(read_bytes(plain), "plain text in a locked folder");
    EXPECT_EQ(read_bytes(sealed), token);
    // As nobody, the decryption could not clear the mark of root's companion.
    if (::geteuid() == 0) {
        EXPECT_EQ(mode_of(sealed), 0444);
    }
    ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
}

// ---------------------------------------------------------------------------
// A full disk: a 1 MiB tmpfs filled up by another file.

class FullDiskTest : public ::testing::Test {
  protected:
    void SetUp() override {
        mount_point_ = folder_.path("small disk");
        ASSERT_EQ(::mkdir(mount_point_.c_str(), 0755), 0);
        if (::mount("tmpfs", mount_point_.c_str(), "tmpfs", 0, "size=1m") != 0)
            GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
        mounted_ = true;
    }
    void TearDown() override {
        if (mounted_) {
            EXPECT_EQ(::umount2(mount_point_.c_str(), MNT_DETACH), 0) << std::strerror(errno);
        }
    }

    std::string path(std::string_view name) const { return mount_point_ + "/" + std::string(name); }

    // Writes a filler file until the disk refuses another byte.
    void fill_disk() {
        const std::string filler = path("filler");
        const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        const std::string block(4096, 'f');
        ssize_t n = 0;
        while ((n = ::write(fd, block.data(), block.size())) > 0) {
        }
        const int error = errno;
        ::close(fd);
        ASSERT_EQ(error, ENOSPC) << std::strerror(error);
    }
    void free_disk() { ASSERT_EQ(::unlink(path("filler").c_str()), 0); }

    JobFolder folder_;
    std::string mount_point_;
    bool mounted_ = false;
};

// Each job fails naming its output with the system's reason and changes
// nothing; once space is freed the same job succeeds, so nothing was lost.
TEST_F(FullDiskTest, EachJobFailsWhileTheDiskIsFullAndSucceedsOnceThereIsRoom) {
    const std::string plain = path("notes.txt");
    const std::string companion = plain + ".enc";
    const std::string data = random_bytes(100 * 1024, 3);
    write_bytes(plain, data, 0644);

    ASSERT_NO_FATAL_FAILURE(fill_disk());
    const JobOutcome refused_encryption = core::encrypt(plain, kPassword);
    EXPECT_TRUE(fails_naming(refused_encryption, companion));
    EXPECT_TRUE(says(refused_encryption, ENOSPC));
    EXPECT_EQ(jobtest::entries(mount_point_), (Names{"filler", "notes.txt"}));
    EXPECT_EQ(read_bytes(plain), data);
    EXPECT_EQ(mode_of(plain), 0644);

    ASSERT_NO_FATAL_FAILURE(free_disk());
    ASSERT_EQ(core::encrypt(plain, kPassword), JobOutcome::succeeded());
    EXPECT_EQ(jobtest::entries(mount_point_), Names{"notes.txt.enc"});
    const std::string token = read_bytes(companion);

    ASSERT_NO_FATAL_FAILURE(fill_disk());
    const JobOutcome refused_decryption = core::decrypt(companion, kPassword);
    EXPECT_TRUE(fails_naming(refused_decryption, plain));
    EXPECT_TRUE(says(refused_decryption, ENOSPC));
    EXPECT_EQ(jobtest::entries(mount_point_), (Names{"filler", "notes.txt.enc"}));
    EXPECT_EQ(read_bytes(companion), token);

    ASSERT_NO_FATAL_FAILURE(free_disk());
    ASSERT_EQ(core::decrypt(companion, kPassword), JobOutcome::succeeded());
    EXPECT_EQ(jobtest::entries(mount_point_), Names{"notes.txt"});
    EXPECT_EQ(read_bytes(plain), data);
}

// ---------------------------------------------------------------------------
// The system's own endless device, where creating a device node for the job
// tests is not allowed: refused at once, never read, nothing created beside it.

TEST(BadInput, TheRealDevZeroIsRefusedAtOnce) {
    const JobOutcome outcome = core::encrypt("/dev/zero", kPassword);
    EXPECT_TRUE(fails_naming(outcome, "/dev/zero"));
    EXPECT_NE(outcome.failure_text.find("device"), std::string::npos) << outcome.failure_text;
    EXPECT_FALSE(jobtest::present("/dev/zero.enc"));
}

#endif

}  // namespace
