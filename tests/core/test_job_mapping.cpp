// An input that another program truncates while a job reads it: the job must
// fail cleanly naming the file, lose nothing, and leave the process able to run
// the next job. A token larger than the free space must fail before anything
// is written.
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/files/file_system.h"
#include "forwarding_file_system.h"
#include "job_test_support.h"

namespace {

using core::JobOutcome;
using core::JobStatus;
using jobtest::fails_naming;
using jobtest::JobFolder;
using jobtest::kPassword;
using jobtest::Names;
using jobtest::random_bytes;
using jobtest::read_bytes;
using jobtest::write_bytes;

// The real file system, except that right after the input has been opened
// "another program" cuts the file to `keep` bytes.
class TruncatingFileSystem final : public jobtest::ForwardingFileSystem {
  public:
    explicit TruncatingFileSystem(std::size_t keep) : keep_(keep) {}

    core::FileHandle open_input(const core::FolderHandle& folder,
                                const std::string& name) override {
        core::FileHandle file = inner().open_input(folder, name);
        if (::truncate(folder.shown(name).c_str(), static_cast<off_t>(keep_)) != 0)
            throw std::runtime_error(std::string("test cannot truncate: ") + std::strerror(errno));
        return file;
    }

  private:
    std::size_t keep_;
};

constexpr std::size_t kInputSize = 3 * 1024 * 1024 + 123;

// Cuts at the start, inside the first slice, and a few pages before the end.
class TruncatedInput : public ::testing::TestWithParam<std::size_t> {};

INSTANTIATE_TEST_SUITE_P(Cuts, TruncatedInput,
                         ::testing::Values(std::size_t{0}, std::size_t{3 * 4096 + 100},
                                           kInputSize - 5 * 4096));

TEST_P(TruncatedInput, EncryptionFailsNamingTheInputAndLeavesNoOutput) {
    JobFolder folder;
    const std::string plain = folder.path("movie.bin");
    write_bytes(plain, random_bytes(kInputSize, 1), 0644);

    TruncatingFileSystem fs(GetParam());
    const JobOutcome outcome = core::encrypt(plain, kPassword, fs);

    EXPECT_TRUE(fails_naming(outcome, plain));
    EXPECT_NE(outcome.failure_text.find("shortened"), std::string::npos) << outcome.failure_text;
    // The input stays as the other program left it; no companion, no temporary file.
    EXPECT_EQ(folder.names(), Names{"movie.bin"});
    EXPECT_EQ(read_bytes(plain).size(), GetParam());
}

TEST_P(TruncatedInput, DecryptionFailsNamingTheCompanionNotAsAWrongPassword) {
    JobFolder folder;
    const std::string plain = folder.path("movie.bin");
    const std::string companion = plain + ".enc";
    write_bytes(plain, random_bytes(kInputSize, 2), 0644);
    ASSERT_EQ(core::encrypt(plain, kPassword), JobOutcome::succeeded());
    const std::size_t cut = std::min(GetParam(), read_bytes(companion).size());

    TruncatingFileSystem fs(cut);
    const JobOutcome outcome = core::decrypt(companion, kPassword, fs);

    EXPECT_TRUE(fails_naming(outcome, companion));
    EXPECT_EQ(folder.names(), Names{"movie.bin.enc"});
    EXPECT_EQ(read_bytes(companion).size(), cut);
}

// After a job has failed that way, the next job on the same thread works.
TEST(TruncatedInputThenNormalJob, TheNextJobWorks) {
    JobFolder folder;
    const std::string first = folder.path("first.bin");
    const std::string second = folder.path("second.bin");
    const std::string data = random_bytes(kInputSize, 4);
    write_bytes(first, data, 0644);
    write_bytes(second, data, 0644);

    TruncatingFileSystem fs(4096);
    EXPECT_TRUE(fails_naming(core::encrypt(first, kPassword, fs), first));
    ASSERT_EQ(core::encrypt(second, kPassword), JobOutcome::succeeded());
    ASSERT_EQ(core::decrypt(second + ".enc", kPassword), JobOutcome::succeeded());
    EXPECT_EQ(read_bytes(second), data);
}

// Four jobs at once on four threads, each truncated under it, each failing on its own.
TEST(TruncatedInputThenNormalJob, ConcurrentJobsEachFailCleanly) {
    JobFolder folder;
    std::vector<std::string> paths;
    for (int i = 0; i < 4; ++i) {
        paths.push_back(folder.path("file" + std::to_string(i)));
        write_bytes(paths.back(), random_bytes(kInputSize, 10 + i), 0644);
    }
    std::vector<JobOutcome> outcomes(paths.size());
    std::vector<std::thread> workers;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        workers.emplace_back([&, i] {
            TruncatingFileSystem fs(4096 * (i + 1));
            outcomes[i] = core::encrypt(paths[i], kPassword, fs);
        });
    }
    for (std::thread& worker : workers) worker.join();
    for (std::size_t i = 0; i < paths.size(); ++i) EXPECT_TRUE(fails_naming(outcomes[i], paths[i]));
    EXPECT_EQ(folder.names(), (Names{"file0", "file1", "file2", "file3"}));
}

// A file that fits on the disk but whose companion does not: the job fails
// naming the companion, before writing, and leaves nothing behind.
class SmallDisk : public ::testing::Test {
  protected:
    void SetUp() override {
        mount_point_ = folder_.path("disk");
        ASSERT_EQ(::mkdir(mount_point_.c_str(), 0755), 0);
        if (::mount("tmpfs", mount_point_.c_str(), "tmpfs", 0, "size=1m") != 0)
            GTEST_SKIP() << "cannot mount a small tmpfs here (needs root): "
                         << std::strerror(errno);
        mounted_ = true;
    }
    void TearDown() override {
        if (mounted_) {
            EXPECT_EQ(::umount2(mount_point_.c_str(), MNT_DETACH), 0) << std::strerror(errno);
        }
    }

    JobFolder folder_;
    std::string mount_point_;
    bool mounted_ = false;
};

TEST_F(SmallDisk, EncryptingAFileLargerThanTheFreeSpaceFailsCleanly) {
    const std::string plain = mount_point_ + "/photo.raw";
    const std::string data = random_bytes(600 * 1024, 7);
    write_bytes(plain, data, 0644);

    const JobOutcome outcome = core::encrypt(plain, kPassword);

    EXPECT_TRUE(fails_naming(outcome, plain + ".enc"));
    EXPECT_EQ(jobtest::entries(mount_point_), Names{"photo.raw"});
    EXPECT_EQ(read_bytes(plain), data);
}

}  // namespace
