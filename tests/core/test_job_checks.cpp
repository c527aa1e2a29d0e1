// What the jobs check before they delete the only copy: that the disk gives
// back what was written, and that the input still holds the bytes that were
// read, whatever its file system's timestamps can tell. Here through the
// seam; tests/fs and the power-cut rig show the same on real disks.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/jobs.h"
#include "forwarding_file_system.h"
#include "job_test_support.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#endif

namespace {

using core::JobOutcome;
using jobtest::JobFolder;
using jobtest::kPassword;
using jobtest::Names;
using jobtest::present;
using jobtest::read_bytes;
using jobtest::write_bytes;

enum class Job { Encrypt, Decrypt };

const char* job_name(Job job) { return job == Job::Encrypt ? "encrypt" : "decrypt"; }

struct Files {
    std::string input;
    std::string output;
    std::string plaintext;
};

// notes.txt of `size` bytes, or its companion when the job is a decryption.
Files make_files(Job job, const JobFolder& folder, std::size_t size) {
    const std::string plain = folder.path("notes.txt");
    const std::string text = jobtest::random_bytes(size, size);
    write_bytes(plain, text);
    if (job == Job::Encrypt) return {plain, plain + ".enc", text};
    EXPECT_EQ(core::encrypt(plain, kPassword), JobOutcome::succeeded());
    return {plain + ".enc", plain, text};
}

JobOutcome run(Job job, const std::string& input, core::FileSystem& fs,
               std::string_view password = kPassword) {
    return job == Job::Encrypt ? core::encrypt(input, password, fs)
                               : core::decrypt(input, password, fs);
}

std::string name_of(const std::string& path) {
    return jobtest::utf8_of(jobtest::fs_path(path).filename());
}

// ---------------------------------------------------------------------------
// A disk that does not give back what it acknowledged

using Tamper = std::function<void(std::vector<std::uint8_t>& bytes)>;

// Hands the job's read-back a doctored copy of what the disk gave.
class LyingDisk final : public jobtest::ForwardingFileSystem {
  public:
    explicit LyingDisk(Tamper tamper) : tamper_(std::move(tamper)) {}
    void read_back(core::FileHandle& file, std::uint64_t size,
                   const std::function<void(std::span<const std::uint8_t>)>& take) override {
        std::vector<std::uint8_t> all;
        inner().read_back(file, size, [&](std::span<const std::uint8_t> bytes) {
            all.insert(all.end(), bytes.begin(), bytes.end());
        });
        EXPECT_EQ(all.size(), size) << "the read-back of an honest disk is short";
        tamper_(all);
        take(all);
    }

  private:
    Tamper tamper_;
};

struct LieCase {
    const char* name;
    Tamper tamper;
};

const std::vector<LieCase>& lies() {
    static const std::vector<LieCase> cases = {
        {"one byte altered", [](auto& b) { b[b.size() / 2] ^= 0x20; }},
        {"the last byte missing", [](auto& b) { b.pop_back(); }},
        {"the second half zeros", [](auto& b) { std::fill(b.begin() + b.size() / 2, b.end(), 0); }},
        {"the first block again in place of the last (a fake-capacity stick)",
         [](auto& b) {
             const std::size_t block = std::min<std::size_t>(4096, b.size() / 2);
             std::copy_n(b.begin(), block, b.end() - block);
         }},
    };
    return cases;
}

class ReadBack : public ::testing::TestWithParam<std::tuple<Job, std::size_t>> {};

// Small outputs go through the cache; from 8 MiB they take the platform's
// direct path where it has one, filled in place.
TEST_P(ReadBack, WhatTheDiskDoesNotGiveBackFailsTheJobAndDeletesNothing) {
    const auto [job, size] = GetParam();
    for (const LieCase& lie : lies()) {
        SCOPED_TRACE(lie.name);
        JobFolder folder;
        const Files files = make_files(job, folder, size);
        const std::string before = read_bytes(files.input);
        LyingDisk fs(lie.tamper);
        const JobOutcome outcome = run(job, files.input, fs);
        EXPECT_TRUE(jobtest::fails_naming(outcome, files.output));
        EXPECT_NE(outcome.failure_text.find("the disk did not give back what was written"),
                  std::string::npos)
            << outcome.failure_text;
        EXPECT_EQ(folder.names(), Names{name_of(files.input)});
        EXPECT_EQ(read_bytes(files.input), before);
    }
}

TEST_P(ReadBack, AnHonestDiskPassesTheCheck) {
    const auto [job, size] = GetParam();
    JobFolder folder;
    const Files files = make_files(job, folder, size);
    LyingDisk fs([](auto&) {});
    ASSERT_EQ(run(job, files.input, fs), JobOutcome::succeeded());
    EXPECT_EQ(folder.names(), Names{name_of(files.output)});
    const std::string plain = job == Job::Encrypt
                                  ? jobtest::decrypt_token(read_bytes(files.output), kPassword)
                                  : read_bytes(files.output);
    EXPECT_EQ(plain, files.plaintext);
}

INSTANTIATE_TEST_SUITE_P(Jobs, ReadBack,
                         ::testing::Combine(::testing::Values(Job::Encrypt, Job::Decrypt),
                                            ::testing::Values(std::size_t{3000},
                                                              std::size_t{12} << 20)),
                         [](const auto& p) {
                             return std::string(job_name(std::get<0>(p.param))) + "_" +
                                    std::to_string(std::get<1>(p.param));
                         });

#ifndef _WIN32  // Windows refuses writes to a file the job holds open

// ---------------------------------------------------------------------------
// Timestamps that cannot show a change

constexpr std::int64_t kFatTick = 2'000'000'000;

core::FileIdentity coarse(core::FileIdentity identity) {
    identity.modified_ns -= identity.modified_ns % kFatTick;
    identity.changed_ns -= identity.changed_ns % kFatTick;
    return identity;
}

// Shows every time as FAT stores it, in steps of two seconds, and lets
// "another program" act before the job's n-th read of the input.
class CoarseTimes final : public jobtest::ForwardingFileSystem {
  public:
    std::function<void(std::size_t read_index)> before_read;

    core::FileHandle open_input(const core::FolderHandle& folder,
                                const std::string& name) override {
        core::FileHandle file = inner().open_input(folder, name);
        file.opened_as = coarse(file.opened_as);
        return file;
    }
    std::size_t read(core::FileHandle& file, std::uint64_t offset, std::span<std::uint8_t> out,
                     core::ReadAgain again) override {
        if (before_read) before_read(++reads_);
        return inner().read(file, offset, out, again);
    }
    core::FileIdentity identity(const core::FileHandle& file) override {
        return coarse(inner().identity(file));
    }
    std::optional<std::int64_t> time_step_ns(const core::FileHandle&) override { return kFatTick; }
    std::optional<core::FileIdentity> identity_of(const core::FolderHandle& folder,
                                                  const std::string& name) override {
        const auto identity = inner().identity_of(folder, name);
        if (!identity) return identity;
        return coarse(*identity);
    }

  private:
    std::size_t reads_ = 0;
};

void set_writable(const std::string& path, bool writable) {
    ASSERT_EQ(::chmod(path.c_str(), writable ? 0644 : 0444), 0) << path;
}

void write_in_place(const std::string& path, std::size_t offset, const std::string& bytes) {
    std::string content = read_bytes(path);
    content.replace(offset, bytes.size(), bytes);
    set_writable(path, true);  // a companion is read-only; its owner may still write it
    std::FILE* file = std::fopen(path.c_str(), "r+b");
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(std::fwrite(content.data(), 1, content.size(), file), content.size());
    std::fclose(file);
}

// Saved in place, at the same size, between two reads of the job: the times
// stay in the same tick, so only the content can tell.
TEST(CoarseTimestamps, AnInPlaceSaveDuringTheReadIsCaught) {
    for (const Job job : {Job::Encrypt, Job::Decrypt}) {
        SCOPED_TRACE(job_name(job));
        JobFolder folder;
        const Files files = make_files(job, folder, 3 << 20);
        // Another valid token of the same size, for the companion.
        const std::string other =
            job == Job::Encrypt
                ? std::string(files.plaintext.size(), 'N')
                : core::FernetCipher(core::derive_key(kPassword).view())
                      .encrypt(std::vector<std::uint8_t>(files.plaintext.size(), 'N'));
        CoarseTimes fs;
        fs.before_read = [&](std::size_t index) {
            if (index == 2) write_in_place(files.input, 0, other);
        };
        // Half of one token and half of another is no token, and yet no
        // wrong password: the companion was rewritten meanwhile.
        const JobOutcome outcome = run(job, files.input, fs);
        EXPECT_TRUE(jobtest::fails_naming(outcome, files.input));
        EXPECT_NE(outcome.failure_text.find("changed while it was being read"), std::string::npos);
        EXPECT_EQ(folder.names(), Names{name_of(files.input)});
        EXPECT_EQ(read_bytes(files.input), other);
    }
}

// The same save after the whole input was read: the output would hold the
// old content, and it was published already when the check ran.
TEST(CoarseTimestamps, AnInPlaceSaveAfterTheReadWithdrawsTheOutput) {
    for (const Job job : {Job::Encrypt, Job::Decrypt}) {
        SCOPED_TRACE(job_name(job));
        JobFolder folder;
        const Files files = make_files(job, folder, 3 << 20);
        const std::string before = read_bytes(files.input);
        std::string changed = before;
        std::swap(changed[0], changed[1]);  // the same size, other content
        ASSERT_NE(changed, before);
        CoarseTimes fs;
        std::size_t input_reads = 0;
        const std::size_t pieces = (before.size() + (512 << 10) - 1) / (512 << 10);
        fs.before_read = [&](std::size_t index) {
            input_reads = index;
            if (index == pieces + 1) write_in_place(files.input, 0, changed.substr(0, 2));
        };
        const JobOutcome outcome = run(job, files.input, fs);
        EXPECT_GT(input_reads, pieces) << "the input was not read again";
        EXPECT_TRUE(jobtest::fails_naming(outcome, files.input));
        EXPECT_NE(outcome.failure_text.find("changed while it was being read"), std::string::npos);
        EXPECT_EQ(folder.names(), Names{name_of(files.input)});
        EXPECT_EQ(read_bytes(files.input), changed);
    }
}

// ---------------------------------------------------------------------------
// An input changed just before the job

// Reports the time step of a file system chosen by the test (nothing: one
// that cannot be told) and counts the reads of the input.
class ChosenTimeStep final : public jobtest::ForwardingFileSystem {
  public:
    explicit ChosenTimeStep(std::optional<std::int64_t> step) : step_(step) {}
    std::function<void(std::size_t read_index)> before_read;
    std::size_t reads = 0;

    std::optional<std::int64_t> time_step_ns(const core::FileHandle&) override { return step_; }
    std::size_t read(core::FileHandle& file, std::uint64_t offset, std::span<std::uint8_t> out,
                     core::ReadAgain again) override {
        ++reads;
        if (before_read) before_read(reads);
        return inner().read(file, offset, out, again);
    }

  private:
    std::optional<std::int64_t> step_;
};

// Stamps the file now and lets `age_ns` pass, or stamps it -age_ns ahead,
// so that however slow the machine, its times settle no sooner than that.
void stamp(const std::string& path, std::int64_t age_ns) {
    if (age_ns >= 0) {
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), nullptr, 0), 0) << path;
        std::this_thread::sleep_for(std::chrono::nanoseconds(age_ns));
        return;
    }
    struct timespec times[2];
    ::clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec += -age_ns / 1'000'000'000;
    times[1] = times[0];
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

constexpr std::size_t kReadPiece = 512 << 10;
std::size_t pieces_of(const std::string& path) {
    return (read_bytes(path).size() + kReadPiece - 1) / kReadPiece;
}

constexpr std::int64_t kMs = 1'000'000;
// The margin past a file system's step within which its times prove nothing.
constexpr std::int64_t kSlack = 50 * kMs;
constexpr std::int64_t kAhead = -1000 * kMs;  // stamped a second ahead

// Changed just before the job: where the file system's step is known and
// small, a large input's times settle sooner than it could be read again
// (32 MiB from the cache: about 4 ms), so the job waits and reads it once.
// A small input, FAT's two seconds or an unknown file system: read twice.
TEST(JustChanged, ReadAgainOnlyWhereWaitingForItsTimesCostsMore) {
    const struct Case {
        const char* name;
        std::optional<std::int64_t> step;
        std::size_t size;
        std::int64_t age;  // how old the input's last change is when the job starts
        bool read_twice;
    } cases[] = {
        {"nanosecond times, 32 MiB, 3 ms left", 1, 32 << 20, kSlack - 3 * kMs, false},
        {"exFAT's 10 ms, 32 MiB, 3 ms left", 10 * kMs, 32 << 20, 10 * kMs + kSlack - 3 * kMs,
         false},
        {"nanosecond times, 32 MiB, 1.05 s left", 1, 32 << 20, kAhead, true},
        {"nanosecond times, 64 KiB, 1.05 s left", 1, 64 << 10, kAhead, true},
        {"FAT's 2 s, 32 MiB", kFatTick, 32 << 20, kSlack - 3 * kMs, true},
        {"a file system that cannot be told, 32 MiB", std::nullopt, 32 << 20, kSlack - 3 * kMs,
         true},
    };
    for (const Case& c : cases) {
        for (const Job job : {Job::Encrypt, Job::Decrypt}) {
            SCOPED_TRACE(std::string(c.name) + ", " + job_name(job));
            JobFolder folder;
            const Files files = make_files(job, folder, c.size);
            const std::size_t pieces = pieces_of(files.input);
            ChosenTimeStep fs(c.step);
            stamp(files.input, c.age);
            ASSERT_EQ(run(job, files.input, fs), JobOutcome::succeeded());
            EXPECT_EQ(fs.reads, c.read_twice ? 2 * pieces : pieces);
            EXPECT_EQ(folder.names(), Names{name_of(files.output)});
        }
    }
}

// The wait is no blind spot: a save of the same size in place while the job
// reads, after the times have settled, still moves them.
TEST(JustChanged, AnInPlaceSaveAfterTheTimesSettledIsCaught) {
    for (const Job job : {Job::Encrypt, Job::Decrypt}) {
        SCOPED_TRACE(job_name(job));
        JobFolder folder;
        const Files files = make_files(job, folder, 32 << 20);
        std::string changed = read_bytes(files.input);
        std::swap(changed[100], changed[101]);
        ChosenTimeStep fs(1);
        fs.before_read = [&](std::size_t index) {
            if (index == 3) write_in_place(files.input, 100, changed.substr(100, 2));
        };
        stamp(files.input, kSlack - 3 * kMs);
        const JobOutcome outcome = run(job, files.input, fs);
        EXPECT_TRUE(jobtest::fails_naming(outcome, files.input));
        EXPECT_NE(outcome.failure_text.find("changed while it was being read"), std::string::npos);
        EXPECT_EQ(folder.names(), Names{name_of(files.input)});
        EXPECT_EQ(read_bytes(files.input), changed);
    }
}

// ---------------------------------------------------------------------------
// Metadata that moves while the content stays

struct MetadataChange {
    const char* name;
    std::function<void(const std::string& path)> apply;
};

std::vector<MetadataChange> metadata_changes() {
    std::vector<MetadataChange> changes = {
        {"its read-only mark set again",
         [](const std::string& path) { set_writable(path, false); }},
        {"its modification time set",
         [](const std::string& path) {
             std::filesystem::last_write_time(
                 jobtest::fs_path(path),
                 std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
         }},
    };
#ifndef _WIN32
    changes.push_back({"an extended attribute written", [](const std::string& path) {
                           // user.* attributes are refused on some file systems (tmpfs before
                           // 6.6): the change of permissions above covers those.
                           ::setxattr(path.c_str(), "user.synced", "1", 1, 0);
                       }});
#endif
    return changes;
}

// A backup tool or a sync client that stamps the companion during the read
// changes nothing it holds: a wrong password is still a wrong password.
TEST(MetadataOnly, ChangedDuringTheReadOfAWrongPasswordIsStillAWrongPassword) {
    for (const MetadataChange& change : metadata_changes()) {
        SCOPED_TRACE(change.name);
        JobFolder folder;
        const Files files = make_files(Job::Decrypt, folder, 3 << 20);
        const std::string before = read_bytes(files.input);
        CoarseTimes fs;  // fine times here: only the hook is wanted
        fs.before_read = [&](std::size_t index) {
            if (index == 2) change.apply(files.input);
        };
        EXPECT_EQ(run(Job::Decrypt, files.input, fs, "not the password"),
                  JobOutcome::wrong_password());
        EXPECT_EQ(read_bytes(files.input), before);
        EXPECT_EQ(folder.names(), Names{name_of(files.input)});
    }
}

TEST(MetadataOnly, ChangedDuringAnEncryptionLetsItSucceed) {
    for (const MetadataChange& change : metadata_changes()) {
        SCOPED_TRACE(change.name);
        JobFolder folder;
        const Files files = make_files(Job::Encrypt, folder, 3 << 20);
        CoarseTimes fs;
        fs.before_read = [&](std::size_t index) {
            if (index == 2) change.apply(files.input);
        };
        EXPECT_EQ(run(Job::Encrypt, files.input, fs), JobOutcome::succeeded());
        EXPECT_EQ(jobtest::decrypt_token(read_bytes(files.output), kPassword), files.plaintext);
        EXPECT_EQ(folder.names(), Names{name_of(files.output)});
    }
}

// ---------------------------------------------------------------------------
// Texts

TEST(Refusals, ACompanionNameTooLongForTheFileSystemIsSaidSo) {
    JobFolder folder;
    const std::string input = folder.path(std::string(252, 'n'));
    write_bytes(input, "x");
    const std::optional<std::string> refusal = core::encrypt_refusal(input);
    ASSERT_TRUE(refusal.has_value());
    EXPECT_NE(refusal->find("\"" + input + ".enc\""), std::string::npos) << *refusal;
    EXPECT_NE(refusal->find("the name is too long for its file system"), std::string::npos)
        << *refusal;
}

#endif  // _WIN32

}  // namespace
