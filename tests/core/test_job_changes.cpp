// What the jobs do when the world moves under them: the input saved again
// while it is read, the folder swapped for a link, a file system without
// no-replace renames or links; and the order and privacy of what they write.

#ifdef _WIN32
#include <windows.h>
// after windows.h
#include <aclapi.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "faulty_file_system.h"
#include "job_test_support.h"
#include "publish_fallback_file_system.h"

namespace {

using core::JobOutcome;
using core::JobStatus;
using jobtest::fails_naming;
using jobtest::FaultPlan;
using jobtest::FaultyFileSystem;
using jobtest::fs_path;
using jobtest::JobFolder;
using jobtest::kPassword;
using jobtest::mode_of;
using jobtest::Names;
using jobtest::octal;
using jobtest::present;
using jobtest::read_bytes;
using jobtest::write_bytes;

enum class Job { Encrypt, Decrypt };
const char* job_name(Job job) { return job == Job::Encrypt ? "encrypt" : "decrypt"; }
void PrintTo(Job job, std::ostream* os) { *os << job_name(job); }

JobOutcome run(Job job, const std::string& input, core::FileSystem& fs) {
    return job == Job::Encrypt ? core::encrypt(input, kPassword, fs)
                               : core::decrypt(input, kPassword, fs);
}

// notes.txt (encryption) or notes.txt.enc (decryption) in `dir`, with a
// modification time an hour back, so that a change now always shows.
struct Input {
    std::string path;
    std::string output;
    std::string plaintext;
};

void age(const std::string& path) {
#ifdef _WIN32
    // The read-only attribute would refuse the change of time.
    const bool marked = jobtest::marked_read_only(path);
    if (marked) jobtest::set_marked_read_only(path, false);
    const std::filesystem::path file = fs_path(path);
    std::filesystem::last_write_time(
        file, std::filesystem::last_write_time(file) - std::chrono::hours(1));
    if (marked) jobtest::set_marked_read_only(path, true);
#else
    struct timespec times[2];
    ::clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec -= 3600;
    times[1] = times[0];
    if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
        jobtest::fail_system("utimensat", path);
#endif
}

Input make_input(Job job, const std::string& dir, std::size_t size = 3000) {
    Input in;
    in.plaintext = jobtest::random_bytes(size, 11);
    const std::string plain = dir + "/notes.txt";
    write_bytes(plain, in.plaintext, 0644);
    if (job == Job::Encrypt) {
        in.path = plain;
        in.output = plain + ".enc";
    } else {
        if (core::encrypt(plain, kPassword) != JobOutcome::succeeded())
            throw std::runtime_error("cannot make the companion");
        in.path = plain + ".enc";
        in.output = plain;
    }
    age(in.path);
    return in;
}

bool has_partial_file(const Names& names) {
    return std::any_of(names.begin(), names.end(),
                       [](const std::string& name) { return name.ends_with(".part"); });
}

std::vector<jobtest::FsCall> clean_run(Job job, const std::string& dir, core::FileSystem& inner) {
    std::filesystem::create_directory(dir);
    const Input in = make_input(job, dir);
    FaultyFileSystem fs(inner);
    if (run(job, in.path, fs) != JobOutcome::succeeded())
        throw std::runtime_error("the clean run failed");
    jobtest::remove_tree(dir);
    return fs.calls();
}

// ---------------------------------------------------------------------------
// Changed while read

enum class Change { RenameNewVersionOver, Append, WriteInto };
const char* change_name(Change c) {
    switch (c) {
        case Change::RenameNewVersionOver:
            return "RenameNewVersionOver";
        case Change::Append:
            return "Append";
        case Change::WriteInto:
            return "WriteInto";
    }
    return "?";
}
void PrintTo(Change c, std::ostream* os) { *os << change_name(c); }

#ifdef _WIN32
// Windows refuses a change the job's sharing mode does not allow (no writes
// while the input is open) and any change of a read-only file.
bool replace_by(const std::string& from, const std::string& to) {
    return ::MoveFileExW(jobtest::wide_path(from).c_str(), jobtest::wide_path(to).c_str(),
                         MOVEFILE_REPLACE_EXISTING) != 0;
}

bool write_at_start(const std::string& path, const std::string& bytes) {
    HANDLE file = ::CreateFileW(jobtest::wide_path(path).c_str(), GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    DWORD written = 0;
    const bool done =
        ::WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) != 0 &&
        written == bytes.size();
    ::CloseHandle(file);
    if (!done) jobtest::fail_system("write", path);
    return true;
}
#else
bool replace_by(const std::string& from, const std::string& to) {
    if (std::rename(from.c_str(), to.c_str()) != 0) jobtest::fail_system("rename", to);
    return true;
}

bool write_at_start(const std::string& path, const std::string& bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) jobtest::fail_system("open", path);
    const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), 0);
    ::close(fd);
    if (n != static_cast<ssize_t>(bytes.size())) jobtest::fail_system("write", path);
    return true;
}
#endif

// Changes the file as an editor or a sync client would; returns its new
// content, or nothing when the system refused the change.
std::optional<std::string> apply(Change change, const std::string& path) {
    std::string bytes = read_bytes(path);
    switch (change) {
        case Change::RenameNewVersionOver: {
            bytes = "the new version, saved meanwhile";
            write_bytes(path + ".saving", bytes, 0644);
            if (replace_by(path + ".saving", path)) return bytes;
            std::filesystem::remove(fs_path(path + ".saving"));
            return std::nullopt;
        }
        case Change::Append:
            bytes += "appended meanwhile";
            break;
        case Change::WriteInto:
            bytes.replace(0, 5, "EDIT!");
            break;
    }
    if (!write_at_start(path, bytes)) return std::nullopt;
    return bytes;
}

bool is_changed_text(const JobOutcome& outcome) {
    return outcome.failure_text.find("changed while it was being read") != std::string::npos &&
           outcome.failure_text.find("nothing was deleted") != std::string::npos;
}

void expect_new_content_taken(Job job, const Input& in, const std::string& changed_bytes,
                              const JobOutcome& outcome) {
    if (job == Job::Encrypt) {
        EXPECT_EQ(outcome, JobOutcome::succeeded());
        EXPECT_FALSE(present(in.path));
        EXPECT_EQ(core::decrypt(in.output, kPassword), JobOutcome::succeeded());
        EXPECT_EQ(read_bytes(in.path), changed_bytes);
    } else {
        EXPECT_EQ(outcome, JobOutcome::wrong_password());
        EXPECT_EQ(read_bytes(in.path), changed_bytes);
        EXPECT_FALSE(present(in.output));
    }
}

class ChangedWhileRead : public ::testing::TestWithParam<std::tuple<Job, Change>> {
  protected:
    JobFolder folder_;
};

// Between any two steps after the input was opened and up to the last check
// before its removal. (A change in the instant between that check and the
// removal cannot be seen: POSIX has no removal conditional on the content.)
TEST_P(ChangedWhileRead, AtEveryStepTheInputIsKeptAndTheJobFails) {
    const auto [job, change] = GetParam();
    const auto calls = clean_run(job, folder_.path("clean"), core::platform_file_system());
    const auto opened = std::find_if(calls.begin(), calls.end(),
                                     [](const auto& c) { return c.name == "open_input"; });
    std::size_t last_check = 0;
    for (std::size_t i = 0; i < calls.size(); ++i)
        if (calls[i].name == "identity_of") last_check = i + 1;
    ASSERT_NE(opened, calls.end());
    ASSERT_GT(last_check, 0u);
    const std::size_t first = static_cast<std::size_t>(opened - calls.begin()) + 2;
    const std::size_t first_read = static_cast<std::size_t>(
        std::find_if(calls.begin(), calls.end(), [](const auto& c) { return c.name == "read"; }) -
        calls.begin() + 1);
    std::printf("%s, %s: changed before each of calls %zu to %zu of %zu\n", job_name(job),
                change_name(change), first, last_check, calls.size());

    std::size_t refused = 0;
    for (std::size_t k = first; k <= last_check; ++k) {
        const std::string dir = folder_.path("k" + std::to_string(k));
        std::filesystem::create_directory(dir);
        const Input in = make_input(job, dir);
        std::optional<std::string> changed;
        bool tried = false;
        FaultPlan plan;
        // An init-capture: clang before 16 cannot capture a structured binding.
        plan.before_call = [&, change = change](std::size_t index, std::string_view) {
            if (index != k) return;
            tried = true;
            changed = apply(change, in.path);
        };
        FaultyFileSystem fs(core::platform_file_system(), plan);
        const JobOutcome outcome = run(job, in.path, fs);
        SCOPED_TRACE(::testing::Message()
                     << "changed before call " << k << " (" << calls[k - 1].name << "), outcome "
                     << ::testing::PrintToString(outcome));
        ASSERT_TRUE(tried);
        if (!changed) {
            // Refused (Windows): the file that was read is the file replaced.
            ++refused;
            EXPECT_EQ(outcome, JobOutcome::succeeded());
            EXPECT_FALSE(present(in.path));
            EXPECT_TRUE(present(in.output));
            continue;
        }
        const std::string& changed_bytes = *changed;
        if (change == Change::WriteInto && k <= first_read) {
            // Written in place before the first read: the job reads the new
            // content, and that is what it keeps (or finds damaged).
            expect_new_content_taken(job, in, changed_bytes, outcome);
            if (HasFailure()) return;
            continue;
        }
        EXPECT_TRUE(fails_naming(outcome, in.path));
        EXPECT_TRUE(is_changed_text(outcome));
        ASSERT_TRUE(present(in.path));
        EXPECT_EQ(read_bytes(in.path), changed_bytes);
        const Names left = jobtest::entries(dir);
        EXPECT_FALSE(has_partial_file(left));
        for (const std::string& name : left)
            EXPECT_TRUE(name == "notes.txt" || name == "notes.txt.enc") << name;
        if (HasFailure()) return;
    }
    if (refused > 0) std::printf("the system refused the change at %zu of them\n", refused);
}

INSTANTIATE_TEST_SUITE_P(Jobs, ChangedWhileRead,
                         ::testing::Combine(::testing::Values(Job::Encrypt, Job::Decrypt),
                                            ::testing::Values(Change::RenameNewVersionOver,
                                                              Change::Append, Change::WriteInto)),
                         [](const auto& p) {
                             return std::string(job_name(std::get<0>(p.param))) + "_" +
                                    change_name(std::get<1>(p.param));
                         });

bool append(const std::string& path, std::string_view bytes) {
#ifdef _WIN32
    HANDLE file = ::CreateFileW(jobtest::wide_path(path).c_str(), FILE_APPEND_DATA,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    DWORD written = 0;
    const bool done =
        ::WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) != 0;
    ::CloseHandle(file);
    return done && written == bytes.size();
#else
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    const bool done =
        fd >= 0 && ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    if (fd >= 0) ::close(fd);
    return done;
#endif
}

// A real second thread appends to a large file once the job is writing; on
// Windows the system refuses it while the job has the file open.
TEST(ChangedWhileReadByAnotherThread, AppendDuringALargeEncryptionIsRefused) {
    JobFolder folder;
    const Input in = make_input(Job::Encrypt, folder.dir(), 64 << 20);
    std::atomic<bool> appended{false};
    std::atomic<bool> tried{false};
    std::thread editor([&] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            if (has_partial_file(folder.names())) {
                tried = true;
                appended = append(in.path, "more");
                return;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    const JobOutcome outcome = core::encrypt(in.path, kPassword);
    editor.join();
    ASSERT_TRUE(tried) << "the job ended before the other thread could append";
#ifdef _WIN32
    // The input is open without write sharing while the job runs.
    EXPECT_FALSE(appended) << "another program wrote into the input while it was read";
    EXPECT_EQ(outcome, JobOutcome::succeeded());
    EXPECT_EQ(folder.names(), Names{"notes.txt.enc"});
    return;
#endif
    ASSERT_TRUE(appended) << "the append failed";
    EXPECT_TRUE(fails_naming(outcome, in.path));
    EXPECT_TRUE(is_changed_text(outcome)) << outcome.failure_text;
    EXPECT_EQ(read_bytes(in.path), in.plaintext + "more");
    EXPECT_FALSE(has_partial_file(folder.names()));
}

// The companion is read once, and the HMAC covers exactly the bytes that are
// decrypted and written. A read that serves the front of one token and the
// rest of another valid token of the same length, while the file's identity
// stays the same (a seam that lies, since a real change moves the change
// time), is a bad token: nothing is published and nothing is left.
class SplicedRead final : public jobtest::ForwardingFileSystem {
  public:
    SplicedRead(std::string other, std::uint64_t from) : other_(std::move(other)), from_(from) {}
    std::size_t read(core::FileHandle& file, std::uint64_t offset, std::span<std::uint8_t> out,
                     core::ReadAgain again) override {
        const std::size_t got = inner().read(file, offset, out, again);
        for (std::size_t i = 0; i < got; ++i) {
            if (offset + i >= from_) out[i] = static_cast<std::uint8_t>(other_[offset + i]);
        }
        return got;
    }

  private:
    std::string other_;
    std::uint64_t from_;
};

TEST(ChangedWhileRead, ATokenSplicedFromTwoIsNotPublished) {
    JobFolder folder;
    const Input in = make_input(Job::Decrypt, folder.dir(), 1 << 20);
    const std::string token = read_bytes(in.path);
    const core::FernetCipher cipher(core::derive_key(kPassword).view());
    const std::string other = cipher.encrypt(std::vector<std::uint8_t>(in.plaintext.size(), 'x'));
    ASSERT_EQ(other.size(), token.size());
    SplicedRead fs(other, token.size() / 2);
    EXPECT_EQ(core::decrypt(in.path, kPassword, fs), JobOutcome::wrong_password());
    EXPECT_EQ(folder.names(), Names{"notes.txt.enc"});
    EXPECT_EQ(read_bytes(in.path), token);
}

// ---------------------------------------------------------------------------
// The folder swapped for a link to another folder

struct Snapshot {
    std::map<std::string, std::string> bytes;
    std::map<std::string, mode_t> modes;
    bool operator==(const Snapshot&) const = default;
};

Snapshot snapshot(const std::string& dir) {
    Snapshot s;
    for (const std::string& name : jobtest::entries(dir)) {
        s.bytes[name] = read_bytes(dir + "/" + name);
        s.modes[name] = mode_of(dir + "/" + name);
    }
    return s;
}

class SwappedFolder : public ::testing::TestWithParam<Job> {
  protected:
    JobFolder folder_;
};

// Swapped before each call after the folder was opened: whatever the job then
// does, it does in the folder it opened, now under another name.
TEST_P(SwappedFolder, AtEveryStepNothingOutsideTheOriginalFolderChanges) {
    const Job job = GetParam();
    const auto calls = clean_run(job, folder_.path("clean"), core::platform_file_system());
    std::printf("%s: folder swapped before each of calls 2 to %zu\n", job_name(job), calls.size());
    for (std::size_t k = 2; k <= calls.size(); ++k) {
        const std::string root = folder_.path("k" + std::to_string(k));
        const std::string dir = root + "/job", other = root + "/other", moved = root + "/moved";
        std::filesystem::create_directories(dir);
        std::filesystem::create_directories(other);
        const Input in = make_input(job, dir);
        write_bytes(other + "/" + jobtest::utf8_of(fs_path(in.path).filename()),
                    "someone else's file of that name", 0644);
        const Snapshot other_before = snapshot(other);

        std::error_code refused;
        FaultPlan plan;
        plan.before_call = [&](std::size_t index, std::string_view) {
            if (index != k) return;
            std::filesystem::rename(fs_path(dir), fs_path(moved), refused);
            if (!refused) std::filesystem::create_directory_symlink("other", fs_path(dir));
        };
        FaultyFileSystem fs(core::platform_file_system(), plan);
        const JobOutcome outcome = run(job, in.path, fs);
        SCOPED_TRACE(::testing::Message()
                     << "swapped before call " << k << " (" << calls[k - 1].name << "), outcome "
                     << ::testing::PrintToString(outcome));
#ifdef _WIN32
        // The job holds its folder without delete sharing: it cannot be renamed.
        EXPECT_TRUE(refused) << "the folder was renamed while the job held it";
        EXPECT_EQ(outcome, JobOutcome::succeeded());
        EXPECT_EQ(snapshot(other), other_before);
        if (HasFailure()) return;
        continue;
#endif
        ASSERT_FALSE(refused) << refused.message();
        EXPECT_EQ(snapshot(other), other_before) << "the job reached into the other folder";
        EXPECT_EQ(jobtest::entries(root), (Names{"job", "moved", "other"}));
        EXPECT_TRUE(std::filesystem::is_symlink(fs_path(dir)));
        // In the folder it opened, the job kept its promise.
        const Names left = jobtest::entries(moved);
        EXPECT_FALSE(has_partial_file(left));
        EXPECT_FALSE(left.empty());
        if (HasFailure()) return;
    }
}

INSTANTIATE_TEST_SUITE_P(Jobs, SwappedFolder, ::testing::Values(Job::Encrypt, Job::Decrypt),
                         [](const auto& p) { return std::string(job_name(p.param)); });

// ---------------------------------------------------------------------------
// The order of the durable steps, as the seam sees them

class DurableOrder : public ::testing::TestWithParam<std::tuple<Job, bool>> {
  protected:
    JobFolder folder_;
};

TEST_P(DurableOrder, SyncedBeforeNamedAgainUnderTheNameFolderSyncedInputRemovedLast) {
    const auto [job, fallback] = GetParam();
    jobtest::NoNoReplaceFileSystem no_rename;
    core::FileSystem& inner =
        fallback ? static_cast<core::FileSystem&>(no_rename) : core::platform_file_system();
    const Input in = make_input(job, folder_.dir());
    FaultyFileSystem fs(inner);
    ASSERT_EQ(run(job, in.path, fs), JobOutcome::succeeded());
    const auto& calls = fs.calls();
    std::size_t at = 0;
    // The index of the next call named `name` (and on `path`, if given) from `at` on.
    const auto next = [&](std::string_view name, const std::string& path = {}) {
        for (std::size_t i = at; i < calls.size(); ++i) {
            if (calls[i].name == name && (path.empty() || calls[i].path == path)) {
                at = i + 1;
                return i;
            }
        }
        ADD_FAILURE() << "no " << name << " " << path << " after call " << at;
        return calls.size();
    };
    const std::size_t last_write = [&] {
        std::size_t last = 0;
        for (std::size_t i = 0; i < calls.size(); ++i)
            if (calls[i].name == "write") last = i;
        return last;
    }();
    at = last_write;
    next("sync", in.output);
    next("identity_of", in.path);
    next(fallback ? "rename_over" : "rename_no_replace", in.output);
    next("sync", in.output);
    next("sync_folder");
    next("identity_of", in.path);
    next("remove", in.path);
    next("sync_folder");
    EXPECT_FALSE(present(in.path));
}

INSTANTIATE_TEST_SUITE_P(Jobs, DurableOrder,
                         ::testing::Combine(::testing::Values(Job::Encrypt, Job::Decrypt),
                                            ::testing::Bool()),
                         [](const auto& p) {
                             return std::string(job_name(std::get<0>(p.param))) +
                                    (std::get<1>(p.param) ? "_FallbackPublish" : "_Native");
                         });

// ---------------------------------------------------------------------------
// Privacy of the temporary file

#ifdef _WIN32
// Whether the file's access list lets anybody but the current user in (the
// system itself aside, which Wine always lists).
bool open_to_others(HANDLE file) {
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (::GetSecurityInfo(file, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                          nullptr, &descriptor) != ERROR_SUCCESS)
        return true;
    HANDLE token = nullptr;
    std::vector<std::uint8_t> user(512);
    DWORD size = 0;
    const bool known = ::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token) &&
                       ::GetTokenInformation(token, TokenUser, user.data(),
                                             static_cast<DWORD>(user.size()), &size);
    if (token != nullptr) ::CloseHandle(token);
    bool open = dacl == nullptr || !known;
    for (DWORD i = 0; !open && i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        if (!::GetAce(dacl, i, &ace)) return true;
        const auto* header = static_cast<const ACE_HEADER*>(ace);
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
        PSID sid = &static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart;
        open = !::EqualSid(sid, reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid) &&
               !::IsWellKnownSid(sid, WinLocalSystemSid);
    }
    ::LocalFree(descriptor);
    return open;
}
#else
bool open_to_others(int fd) {
    struct stat info {};
    return ::fstat(fd, &info) != 0 || (info.st_mode & 077) != 0;
}
#endif

// Checks at every write that nobody but the owner can open the temporary file.
class PrivacyCheckingFileSystem final : public jobtest::ForwardingFileSystem {
  public:
    void write(core::FileHandle& file, std::span<const std::uint8_t> bytes) override {
#ifdef _WIN32
        if (open_to_others(reinterpret_cast<HANDLE>(file.native.value))) leaked = true;
#else
        if (open_to_others(static_cast<int>(file.native.value))) leaked = true;
#endif
        ++writes;
        inner().write(file, bytes);
    }
    bool leaked = false;
    int writes = 0;
};

#ifdef _WIN32
// An owner-only access list while data goes in; Windows has no umask.
TEST(PrivateTemporaryFile, NobodyElseCanReadItWhileDataGoesIn) {
    for (const Job job : {Job::Encrypt, Job::Decrypt}) {
        SCOPED_TRACE(job_name(job));
        JobFolder folder;
        const Input in = make_input(job, folder.dir(), 100000);
        PrivacyCheckingFileSystem fs;
        ASSERT_EQ(run(job, in.path, fs), JobOutcome::succeeded());
        EXPECT_GT(fs.writes, 0);
        EXPECT_FALSE(fs.leaked);
    }
}
#else
TEST(PrivateTemporaryFile, NobodyElseCanReadItWhileDataGoesIn) {
    for (const mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}}) {
        for (const Job job : {Job::Encrypt, Job::Decrypt}) {
            SCOPED_TRACE(std::string(job_name(job)) + " with umask " + octal(mask));
            JobFolder folder;
            const jobtest::ScopedUmask umask(mask);
            const Input in = make_input(job, folder.dir(), 100000);
            ::chmod(in.path.c_str(), job == Job::Encrypt ? 0666 : 0444);
            PrivacyCheckingFileSystem fs;
            ASSERT_EQ(run(job, in.path, fs), JobOutcome::succeeded());
            EXPECT_GT(fs.writes, 0);
            EXPECT_FALSE(fs.leaked);
        }
    }
}
#endif

// ---------------------------------------------------------------------------
// A wrong password

// Counts what the job reads and whether it creates anything, for a companion
// made long ago.
class CountingFileSystem final : public jobtest::OldFilesFileSystem {
  public:
    std::size_t read(core::FileHandle& file, std::uint64_t offset, std::span<std::uint8_t> out,
                     core::ReadAgain again) override {
        const std::size_t got = inner().read(file, offset, out, again);
        bytes_read += got;
        return got;
    }
    std::optional<core::FileHandle> create_new(const core::FolderHandle& folder,
                                               const std::string& name,
                                               const std::string& shown_as) override {
        ++created;
        return inner().create_new(folder, name, shown_as);
    }
    std::uint64_t bytes_read = 0;
    int created = 0;
};

// The private temporary file may be written while the HMAC runs; it goes
// when the HMAC says no.
TEST(WrongPassword, LeavesNothingAndAnswersAfterOneReadOfTheCompanion) {
    JobFolder folder;
    const Input in = make_input(Job::Decrypt, folder.dir(), 9 << 20);
    const std::string token = read_bytes(in.path);
    CountingFileSystem fs;
    EXPECT_EQ(core::decrypt(in.path, "not the password", fs), JobOutcome::wrong_password());
    EXPECT_LE(fs.created, 1);
    EXPECT_EQ(fs.bytes_read, token.size());
    EXPECT_EQ(folder.names(), Names{"notes.txt.enc"});
    EXPECT_EQ(read_bytes(in.path), token);
}

// ---------------------------------------------------------------------------
// File systems without no-replace renames (exFAT through FUSE)

class FallbackPublish : public ::testing::TestWithParam<bool> {
  protected:
    JobFolder folder_;
};

TEST_P(FallbackPublish, BothJobsRoundTripAndLeaveOnlyTheOutput) {
    jobtest::NoNoReplaceFileSystem fs(/*links=*/GetParam());
    const std::string plain = folder_.path("plan.txt");
    const std::string data = jobtest::random_bytes(200000, 3);
    write_bytes(plain, data, 0640);
    ASSERT_EQ(core::encrypt(plain, kPassword, fs), JobOutcome::succeeded());
    EXPECT_EQ(folder_.names(), Names{"plan.txt.enc"});
#ifdef _WIN32
    EXPECT_TRUE(jobtest::marked_read_only(plain + ".enc"));
#else
    EXPECT_EQ(octal(mode_of(plain + ".enc")), "0440");
#endif
    EXPECT_EQ(std::filesystem::hard_link_count(fs_path(plain + ".enc")), 1u);
    ASSERT_EQ(core::decrypt(plain + ".enc", kPassword, fs), JobOutcome::succeeded());
    EXPECT_EQ(folder_.names(), Names{"plan.txt"});
    EXPECT_EQ(read_bytes(plain), data);
#ifdef _WIN32
    EXPECT_FALSE(jobtest::marked_read_only(plain));
#else
    EXPECT_EQ(octal(mode_of(plain)), "0640");
#endif
}

// The name is taken after the early check (another program was faster): the
// fallback still replaces nothing.
class LateObstacleFileSystem final : public jobtest::NoNoReplaceFileSystem {
  public:
    LateObstacleFileSystem(bool links, std::string obstacle)
        : NoNoReplaceFileSystem(links), obstacle_(std::move(obstacle)) {}
    bool exists(const core::FolderHandle& folder, const std::string& name) override {
        const bool there = inner().exists(folder, name);
        write_bytes(obstacle_, "another program's file", 0644);
        return there;
    }

  private:
    std::string obstacle_;
};

TEST_P(FallbackPublish, ANameTakenMeanwhileIsNotReplaced) {
    const std::string plain = folder_.path("plan.txt");
    write_bytes(plain, "my plan", 0644);
    LateObstacleFileSystem fs(GetParam(), plain + ".enc");
    EXPECT_TRUE(fails_naming(core::encrypt(plain, kPassword, fs), plain + ".enc"));
    EXPECT_EQ(folder_.names(), (Names{"plan.txt", "plan.txt.enc"}));
    EXPECT_EQ(read_bytes(plain + ".enc"), "another program's file");
    EXPECT_EQ(read_bytes(plain), "my plan");
}

INSTANTIATE_TEST_SUITE_P(Links, FallbackPublish, ::testing::Bool(),
                         [](const auto& p) { return p.param ? "LinksOnly" : "NoLinks"; });

}  // namespace
