// What the jobs do with what only Windows has: the read-only attribute, which
// makes the system refuse to delete a file; '\' between folders; the system's
// own messages in the failure texts.
#include <windows.h>

#include <aclapi.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "core/files/file_system.h"
#include "forwarding_file_system.h"
#include "job_test_support.h"

namespace {

using core::JobOutcome;
using jobtest::decrypt_token;
using jobtest::fails_naming;
using jobtest::JobFolder;
using jobtest::kPassword;
using jobtest::marked_read_only;
using jobtest::Names;
using jobtest::read_bytes;
using jobtest::shown_path;
using jobtest::write_bytes;

// Gives the system's text for an error code in UTF-8, without the line break, spaces and full
// stops at its end, so a test can look for it inside a longer failure text whatever language the
// system speaks.
std::string message_of(DWORD error) {
    wchar_t* buffer = nullptr;
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system allocates the text and stores its address
    // through the fifth argument, hence the cast of a pointer to a pointer. The buffer must go
    // back through LocalFree. IGNORE_INSERTS leaves placeholders such as %1 alone, since no
    // arguments are passed for them.
    const DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, error, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    // The text is copied before the system's buffer is freed; the length does not count the
    // terminating zero.
    std::wstring text(buffer, length);
    ::LocalFree(buffer);
    // The test for empty comes first because back() on an empty string is undefined. A message
    // ending in "specified.\r\n" loses the line feed, the carriage return and the full stop, in
    // that order.
    while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ' ||
                             text.back() == L'.'))
        text.pop_back();
    return jobtest::utf8_of(std::filesystem::path(text));
}

bool hidden(const std::string& path) {
    return (jobtest::attributes_of(path) & FILE_ATTRIBUTE_HIDDEN) != 0;
}

// Looks at each partial file just after the job created it; publishes by
// way of an empty placeholder under the output's name when `fallback`.
class PartialWatch final : public jobtest::ForwardingFileSystem {
  public:
    // The job hands over a folder handle and a bare name, so the watch needs the folder's path as
    // text to look the file up itself.
    PartialWatch(std::string dir, bool fallback) : dir_(std::move(dir)), fallback_(fallback) {}
    std::optional<core::FileHandle> create_new(const core::FolderHandle& folder,
                                               const std::string& name,
                                               const std::string& shown_as) override {
        // The real file system creates the file first and the attribute is read before the job
        // gets the handle back, so what is seen is the state at creation, not one set later.
        std::optional<core::FileHandle> made = inner().create_new(folder, name, shown_as);
        // The check on the ending keeps a placeholder created under the output's name from
        // overwriting what was seen of the partial file. A creation that gave no handle leaves the
        // earlier value as it is.
        if (made && name.ends_with(".part")) partial_hidden = hidden(dir_ + "\\" + name);
        return made;
    }
    core::NameStep rename_no_replace(const core::FolderHandle& folder, const std::string& from,
                                     const std::string& to) override {
        // Nothing is renamed in this case: the answer alone has to send the job to its other way
        // of publishing.
        if (fallback_) return core::NameStep::Unsupported;
        return inner().rename_no_replace(folder, from, to);
    }
    // Empty until a partial file has been created, so comparing it with true also fails when the
    // job never made one.
    std::optional<bool> partial_hidden;

  private:
    std::string dir_;
    bool fallback_;
};

// GoogleTest builds a new fixture for each test, so every test here starts with a JobFolder of its
// own.
class WindowsJobs : public ::testing::Test {
  protected:
    JobFolder folder_;
};

TEST_F(WindowsJobs, TheCompanionCarriesTheReadOnlyAttributeAndDecryptionClearsIt) {
    const std::string plain = folder_.path("plan.txt");
    write_bytes(plain, "the plan");
    // The input must start unmarked; otherwise the mark found on the companion could have been
    // copied from it instead of being set by the job.
    ASSERT_FALSE(marked_read_only(plain));
    ASSERT_EQ(core::encrypt(plain, kPassword), JobOutcome::succeeded());
    // The whole listing is compared, so this also shows that the plain file is gone and that no
    // partial file stayed behind.
    EXPECT_EQ(folder_.names(), Names{"plan.txt.enc"});
    EXPECT_TRUE(marked_read_only(plain + ".enc"));

    ASSERT_EQ(core::decrypt(plain + ".enc", kPassword), JobOutcome::succeeded());
    EXPECT_EQ(folder_.names(), Names{"plan.txt"});
    EXPECT_FALSE(marked_read_only(plain));
    EXPECT_EQ(read_bytes(plain), "the plan");
    // Writable for real: a program can open it for writing and change it.
    write_bytes(plain, "changed after the round trip");
    EXPECT_EQ(read_bytes(plain), "changed after the round trip");
}

TEST_F(WindowsJobs, AWrongPasswordLeavesTheCompanionUnmarkedAndUnchanged) {
    const std::string plain = folder_.path("plan.txt");
    write_bytes(plain, "the plan");
    ASSERT_EQ(core::encrypt(plain, kPassword), JobOutcome::succeeded());
    // Taken before the failing attempt, so the companion can be compared byte for byte afterwards.
    const std::string token = read_bytes(plain + ".enc");
    EXPECT_EQ(core::decrypt(plain + ".enc", "not it"), JobOutcome::wrong_password());
    EXPECT_EQ(folder_.names(), Names{"plan.txt.enc"});
    // A successful encryption leaves its companion marked, so the failed decryption has taken the
    // mark off and does not put it back. The name and the bytes stay as they were.
    EXPECT_FALSE(marked_read_only(plain + ".enc"));
    EXPECT_EQ(read_bytes(plain + ".enc"), token);
}

// Windows refuses to delete a read-only file: an encryption of one is
// refused before the password, saying how to get out, and nothing changes. A
// companion carries the mark by design, and its decryption clears it.
TEST_F(WindowsJobs, AReadOnlyInputOfAnEncryptionIsRefusedBeforeThePassword) {
    const std::string plain = folder_.path("locked.txt");
    write_bytes(plain, "read-only plain text", 0444);
    ASSERT_TRUE(marked_read_only(plain));
    const std::string refusal = "Cannot encrypt \"" + shown_path(plain) +
                                "\": it is read-only: clear Read-only in its Properties";
    // The refusal can be had without a password, and the job itself must fail with the very same
    // text. The two are compared with one string so that they cannot drift apart.
    EXPECT_EQ(core::encrypt_refusal(plain), refusal);
    EXPECT_EQ(core::encrypt(plain, kPassword), JobOutcome::failed(refusal));
    EXPECT_EQ(folder_.names(), Names{"locked.txt"});
    EXPECT_EQ(read_bytes(plain), "read-only plain text");
    EXPECT_TRUE(marked_read_only(plain));

    // Does what the refusal tells the user to do, after which the same file must encrypt.
    jobtest::set_marked_read_only(plain, false);
    ASSERT_EQ(core::encrypt(plain, kPassword), JobOutcome::succeeded());
    ASSERT_TRUE(marked_read_only(plain + ".enc"));
    // The companion is read-only too at this point, yet nothing is refused: the rule holds for the
    // input of an encryption, not for that of a decryption.
    EXPECT_EQ(core::decrypt_refusal(plain + ".enc"), std::nullopt);
    ASSERT_EQ(core::decrypt(plain + ".enc", kPassword), JobOutcome::succeeded());
    EXPECT_EQ(read_bytes(plain), "read-only plain text");
}

// Every path in a text the user reads is in Windows' own form, whatever
// separators it was given with: the job's, its refusal's, the folder's.
TEST_F(WindowsJobs, TextsShowPathsWithBackslashes) {
    // Windows accepts both separators, so the same folder spelled with '/' opens the same files
    // and leaves the texts as the one place where a difference could show.
    std::string slashed = folder_.dir();
    std::replace(slashed.begin(), slashed.end(), '\\', '/');
    write_bytes(folder_.path("taken.txt"), "x");
    write_bytes(folder_.path("taken.txt.enc"), "earlier");
    write_bytes(folder_.path("left.txt"), "x");
    write_bytes(folder_.path("left.txt.enc"), "");  // a placeholder left by a crash
    // Three characters are fewer than the four of ".enc", so no name can be left once the ending
    // is taken off.
    write_bytes(folder_.path("abc"), "x");
    struct Case {
        bool decrypt;
        std::string input;
        // Just the beginning of the text, because some of the cases go on with a message from the
        // system or with further advice.
        std::string starts;  // with the path as given
    };
    const Case cases[] = {
        {false, slashed + "/missing.txt",
         "Cannot open \"" + slashed + "/missing.txt\" for reading: "},
        {false, slashed + "/no folder/x.txt",
         "Cannot open \"" + slashed + "/no folder/x.txt\" for reading: "},
        {false, slashed + "/taken.txt",
         "Cannot create \"" + slashed + "/taken.txt.enc\": a file of that name already exists"},
        {false, slashed + "/left.txt",
         "Cannot create \"" + slashed +
             "/left.txt.enc\": an empty file of that name is there, "
             "perhaps left by an interrupted job; \"" +
             slashed + "/left.txt\" is intact: "},
        {true, slashed + "/abc", "Cannot decrypt \"" + slashed + "/abc\": the name is too short"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        const JobOutcome outcome =
            c.decrypt ? core::decrypt(c.input, kPassword) : core::encrypt(c.input, kPassword);
        // The conversion is applied to the whole expected text, not just to the path in it. That
        // works because the fixed words around the paths contain no slash.
        EXPECT_TRUE(outcome.failure_text.starts_with(shown_path(c.starts))) << outcome.failure_text;
        // Covers the rest of the text as well, beyond the part compared above.
        EXPECT_EQ(outcome.failure_text.find('/'), std::string::npos) << outcome.failure_text;
        // Asking after the job gives the same answer because a job that failed this way has left
        // the folder as it was.
        EXPECT_EQ(c.decrypt ? core::decrypt_refusal(c.input) : core::encrypt_refusal(c.input),
                  outcome.failure_text);
    }
}

// Explorer shows a dot-name: the partial file carries the hidden attribute
// from its creation (Wine hides dot-names itself, so the seam's own creation
// of a partial file under another name shows it). What is published is
// never hidden, by either way of publishing.
TEST_F(WindowsJobs, ThePartialFileIsHiddenAndThePublishedFileIsNot) {
    core::FileSystem& fs = core::platform_file_system();
    write_bytes(folder_.path("source.txt"), "x");
    core::FolderHandle folder = fs.open_folder_of(folder_.path("source.txt"));
    // The name differs from the last part of the path the file is shown as, and that difference is
    // what must make it hidden. The next file is created with the two alike and must stay visible.
    core::FileHandle partial = fs.create_new(folder, "out-partial", folder_.path("out")).value();
    core::FileHandle own_name = fs.create_new(folder, "out", folder_.path("out")).value();
    fs.close(partial);
    fs.close(own_name);
    fs.close_folder(folder);
    EXPECT_TRUE(hidden(folder_.path("out-partial"))) << "a partial file";
    EXPECT_FALSE(hidden(folder_.path("out"))) << "a file under the name it is shown as";

    for (const bool fallback : {false, true}) {
        SCOPED_TRACE(fallback ? "the fallback publish" : "the publish");
        // A new folder for each way of publishing, so that files from the first pass cannot be in
        // the way of the second.
        JobFolder dir;
        const std::string plain = dir.path("notes.txt");
        write_bytes(plain, "seen");
        PartialWatch watch(dir.dir(), fallback);
        ASSERT_EQ(core::encrypt(plain, kPassword, watch), JobOutcome::succeeded());
        EXPECT_EQ(watch.partial_hidden, std::optional<bool>(true));
        EXPECT_FALSE(hidden(plain + ".enc"));
        // Without the reset, the value seen during the encryption would satisfy the check after
        // the decryption even if no partial file had been seen there.
        watch.partial_hidden.reset();
        ASSERT_EQ(core::decrypt(plain + ".enc", kPassword, watch), JobOutcome::succeeded());
        EXPECT_EQ(watch.partial_hidden, std::optional<bool>(true));
        EXPECT_FALSE(hidden(plain));
    }
}

TEST_F(WindowsJobs, BackslashesSeparateFoldersAsSlashesDo) {
    std::string dir = folder_.dir();
    for (char& c : dir)
        if (c == '/') c = '\\';
    // The two escapes are one non-ASCII letter in UTF-8. The second escape ends by itself because
    // the 'm' after it is no hex digit.
    const std::string plain = dir + "\\sub\\n\xC3\xA4me.txt";
    ASSERT_TRUE(std::filesystem::create_directory(jobtest::fs_path(dir + "\\sub")));
    write_bytes(plain, "behind backslashes");
    ASSERT_EQ(core::encrypt(plain, kPassword), JobOutcome::succeeded());
    EXPECT_EQ(jobtest::entries(dir + "\\sub"), Names{"n\xC3\xA4me.txt.enc"});
    // The restored path must be the very string the job started from, with its separators
    // untouched, not just another spelling of the same file.
    ASSERT_EQ(core::restored_path(plain + ".enc"), plain);
    ASSERT_EQ(core::decrypt(plain + ".enc", kPassword), JobOutcome::succeeded());
    EXPECT_EQ(read_bytes(plain), "behind backslashes");
    // The base name is what follows the last separator of either kind.
    EXPECT_EQ(core::restored_path("C:\\d\\abcd"), std::nullopt);
    // With mixed separators just the last four characters are cut off and the rest comes back as
    // given. In the line above, "abcd" is four characters long and has no name to restore,
    // although the whole path is much longer.
    EXPECT_EQ(core::restored_path("C:\\d/x\\a.enc"), "C:\\d/x\\a");
}

TEST_F(WindowsJobs, AFileNameWithCharactersBeyondTheBasicPlaneRoundTrips) {
    // The first character takes four bytes in UTF-8 and a surrogate pair, two units, in UTF-16;
    // the two after the space take three bytes and one unit each. A conversion that handled single
    // units would break the first.
    const std::string plain = folder_.path("\xF0\x9F\x94\x91 \xE6\x97\xA5\xE6\x9C\xAC.txt");
    write_bytes(plain, "keyed");
    ASSERT_EQ(core::encrypt(plain, kPassword), JobOutcome::succeeded());
    EXPECT_EQ(folder_.names(), Names{"\xF0\x9F\x94\x91 \xE6\x97\xA5\xE6\x9C\xAC.txt.enc"});
    // Looks the file up through the standard library as well, so the name on disk does not rest on
    // the listing alone.
    EXPECT_TRUE(std::filesystem::exists(jobtest::fs_path(plain + ".enc")));
    ASSERT_EQ(core::decrypt(plain + ".enc", kPassword), JobOutcome::succeeded());
    EXPECT_EQ(read_bytes(plain), "keyed");
}

TEST_F(WindowsJobs, FailureTextsNameTheFileAndGiveTheSystemsMessage) {
    write_bytes(folder_.path("plain.txt"), "not a folder");
    ASSERT_TRUE(std::filesystem::create_directory(jobtest::fs_path(folder_.path("a folder"))));
    const std::string missing = message_of(ERROR_FILE_NOT_FOUND);
    const std::string no_path = message_of(ERROR_PATH_NOT_FOUND);
    struct Case {
        std::string input;
        // Which error the system reports for a path that breaks off in the middle can differ, so a
        // case lists each message that would be right.
        std::vector<std::string> reasons;  // any one of them
    };
    const Case cases[] = {
        {folder_.path("missing.txt"), {missing}},
        {folder_.path("no such folder/x.txt"), {missing, no_path}},
        {folder_.path("plain.txt/x.txt"),
         {missing, no_path, message_of(ERROR_DIRECTORY), message_of(ERROR_INVALID_NAME)}},
        {folder_.path("a folder"), {"it is a folder, not a regular file"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        const JobOutcome outcome = core::encrypt(c.input, kPassword);
        EXPECT_TRUE(fails_naming(outcome, c.input));
        EXPECT_TRUE(std::any_of(c.reasons.begin(), c.reasons.end(), [&](const std::string& r) {
            return outcome.failure_text.find(r) != std::string::npos;
        })) << outcome.failure_text;
    }
    // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ(folder_.names(), (Names{"a folder", "plain.txt"}));
}

// A file another program holds open for writing (an editor, a log) is not
// read while it may change: once the wait for a hold is over, the open is
// refused, saying so, and nothing happens.
TEST_F(WindowsJobs, AnInputOpenForWritingElsewhereIsRefusedAndKept) {
    const std::string plain = folder_.path("busy.txt");
    write_bytes(plain, "still being written");
    HANDLE writer = ::CreateFileW(jobtest::wide_path(plain).c_str(), GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(writer, INVALID_HANDLE_VALUE);
    const JobOutcome outcome = core::encrypt(plain, kPassword);
    ::CloseHandle(writer);
    EXPECT_TRUE(fails_naming(outcome, plain));
    EXPECT_TRUE(outcome.failure_text.ends_with("\" for reading: another program is using it"))
        << outcome.failure_text;
    EXPECT_EQ(folder_.names(), Names{"busy.txt"});
    EXPECT_EQ(read_bytes(plain), "still being written");
    // Once the other program has closed it, the job runs.
    EXPECT_EQ(core::encrypt(plain, kPassword), JobOutcome::succeeded());
}

// A long path works through the \\?\ form of the folder's path.
TEST_F(WindowsJobs, APathLongerThanTheOldLimitRoundTrips) {
    std::string dir = folder_.dir();
    for (int level = 0; level < 4; ++level) {
        // Each level adds a slash and 60 letters: four levels make 244 characters and "/long.txt"
        // makes 253, before the test folder's own path is counted. Every single name stays far
        // below the limit for one name; it is the sum that must exceed MAX_PATH, which is checked
        // below.
        dir += "/" + std::string(60, static_cast<char>('a' + level));
        // One level at a time, because create_directory makes just the last folder of a path.
        std::filesystem::create_directory(jobtest::fs_path(dir));
    }
    const std::string plain = dir + "/long.txt";
    ASSERT_GT(plain.size(), std::size_t{MAX_PATH});
    write_bytes(plain, "far down");
    ASSERT_EQ(core::encrypt(plain, kPassword), JobOutcome::succeeded());
    ASSERT_EQ(core::decrypt(plain + ".enc", kPassword), JobOutcome::succeeded());
    EXPECT_EQ(read_bytes(plain), "far down");
}

// NTFS takes 255 UTF-16 units in a name: the companion's would need 256.
TEST_F(WindowsJobs, ACompanionNameTooLongForTheFileSystemIsRefusedBeforeThePassword) {
    // 252 characters are a legal name, so the input itself can be created; the four of ".enc" are
    // what takes the companion past the limit.
    const std::string input = folder_.path(std::string(252, 'n'));
    write_bytes(input, "x");
    const std::optional<std::string> refusal = core::encrypt_refusal(input);
    ASSERT_TRUE(refusal.has_value());
    EXPECT_EQ(*refusal, "Cannot create \"" + shown_path(input) +
                            ".enc\": the name is too long for its file system (at most 255 "
                            "characters)");
    EXPECT_EQ(folder_.names(), Names{std::string(252, 'n')});
}

// ---------------------------------------------------------------------------
// The read-back: a second handle past the system's cache, sector-aligned
// pieces of a few MiB

constexpr std::size_t kPiece = 4 << 20;  // the read-back's piece

// A view, not a copy: it is valid only while the string lives and stays unchanged.
std::span<const std::uint8_t> span_of(const std::string& bytes) {
    return {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()};
}

// An output as a job has it when it reads it back: written, given its
// source's access list and read-only mark, synced, and still open under its
// private name.
class SyncedOutput {
  public:
    SyncedOutput(const JobFolder& folder, const std::string& bytes) {
        write_bytes(folder.path("source.txt"), "the source");
        // The order follows the dependencies: the folder handle is needed to open the source and
        // create the output, and the open source is needed for the access step. The sync comes
        // last because the read-back goes past the cache and must find the bytes on the disk.
        folder_ = fs_.open_folder_of(folder.path("source.txt"));
        source_ = fs_.open_input(folder_, "source.txt");
        output_ = fs_.create_new(folder_, ".out.part", folder.path("out")).value();
        fs_.write(output_, span_of(bytes));
        // Applied while the output is still open, so the read-back has to work on a file that is
        // already marked read-only.
        fs_.set_final_access(output_, source_, core::FinalAccess::ReadOnly);
        fs_.sync(output_);
    }
    // Closes in the reverse order of opening. The JobFolder must outlive this object, so declare
    // it first, as the test below does.
    ~SyncedOutput() {
        fs_.close(output_);
        fs_.close(source_);
        fs_.close_folder(folder_);
    }
    // A copy would close the same three handles a second time.
    SyncedOutput(const SyncedOutput&) = delete;
    SyncedOutput& operator=(const SyncedOutput&) = delete;

    std::string read_back(std::uint64_t size) {
        std::string all;
        // The pieces are joined in the order they arrive, so one that came twice, went missing or
        // was out of order would show in the comparison.
        fs_.read_back(output_, size, [&](std::span<const std::uint8_t> bytes) {
            all.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        });
        return all;
    }

  private:
    core::FileSystem& fs_ = core::platform_file_system();
    core::FolderHandle folder_;
    core::FileHandle source_;
    core::FileHandle output_;
};

TEST(WindowsReadBack, HandsBackExactlyTheBytesOnDiskInOrderUpToTheSizeAsked) {
    struct Case {
        std::size_t written;
        std::uint64_t asked;
    };
    // The sizes lie on and around 512 and 4096 bytes, where sectors commonly end, and around the
    // piece. Reads past the cache work in whole sectors, so a file ending inside one shows whether
    // the surplus is cut off.
    const Case cases[] = {
        {0, 0},
        {1, 1},
        {511, 511},
        {512, 512},
        {513, 513},
        {4095, 4095},
        {4096, 4096},
        {4097, 4097},
        {kPiece - 1, kPiece - 1},
        {kPiece, kPiece},
        {kPiece + 1, kPiece + 1},
        {2 * kPiece + 4097, 2 * kPiece + 4097},
        {2 * kPiece + 4097, kPiece + 1},  // fewer asked than written: no more handed over
        {4097, 10000},                    // more asked than there: what is there
        {kPiece, kPiece + 4096},          // ... ending on a piece's boundary
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("written " + std::to_string(c.written) + ", asked " + std::to_string(c.asked));
        JobFolder folder;
        const std::string bytes = jobtest::random_bytes(c.written, c.written);
        SyncedOutput output(folder, bytes);
        const std::string back = output.read_back(c.asked);
        // The smaller of the two counts: 4097 written and 10000 asked give 4097, while two pieces
        // and 4097 bytes written with one piece and a byte asked give 4194305. The type is spelled
        // out because size_t and uint64_t need not be the same type.
        const std::size_t expected = std::min<std::uint64_t>(c.written, c.asked);
        ASSERT_EQ(back.size(), expected);
        // Compared inside EXPECT_TRUE, so a difference prints a short note instead of megabytes of
        // bytes.
        EXPECT_TRUE(back == bytes.substr(0, expected)) << "the bytes differ";
    }
}

TEST(WindowsReadBack, AHandleThatIsNoFileFailsNamingTheFile) {
    // An event is a valid handle of the wrong kind, which makes the system refuse the file
    // operations without any disk having to fail.
    HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
    core::FileHandle file;
    // The handle is filled in by hand, without the file system having opened anything, so the test
    // closes the event itself at the end.
    file.native.value = reinterpret_cast<std::intptr_t>(event);
    file.shown_as = "C:\\shown\\out.txt";
    try {
        core::platform_file_system().read_back(file, 10, [](std::span<const std::uint8_t>) {});
        ADD_FAILURE() << "no failure";
    } catch (const core::FileError& error) {
        EXPECT_TRUE(
            std::string(error.what()).starts_with("Cannot read back \"C:\\shown\\out.txt\": "))
            << error.what();
    }
    ::CloseHandle(event);
}

// What a disk that lost or garbled a write holds: changed through a second
// handle to the synced partial file (a duplicate of the job's: the file
// admits no other writer), and flushed, just before the job reads it back.
using DiskChange = std::function<void(HANDLE file, std::uint64_t size)>;

// Reads one byte at a given offset, which travels in the OVERLAPPED structure as two halves of 32
// bits: 0x100000005 becomes Offset 5 and OffsetHigh 1. An offset at or past the end yields no byte
// and throws.
std::uint8_t byte_at(HANDLE file, std::uint64_t offset) {
    OVERLAPPED position{};
    position.Offset = static_cast<DWORD>(offset);
    position.OffsetHigh = static_cast<DWORD>(offset >> 32);
    std::uint8_t byte = 0;
    DWORD got = 0;
    if (!::ReadFile(file, &byte, 1, &got, &position) || got != 1)
        throw std::runtime_error("cannot read the partial file");
    return byte;
}

// The counterpart of byte_at for writing. A short write counts as a failure too, since a change
// made by half would test something else.
void put_bytes(HANDLE file, std::uint64_t offset, const std::string& bytes) {
    OVERLAPPED position{};
    position.Offset = static_cast<DWORD>(offset);
    position.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD put = 0;
    if (!::WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &put, &position) ||
        put != bytes.size())
        throw std::runtime_error("cannot write the partial file");
}

// Turns over a single bit, so the byte is sure to differ and the length stays the same: 0x61
// becomes 0x41, and 0x41 becomes 0x61.
void flip_byte(HANDLE file, std::uint64_t offset) {
    put_bytes(file, offset, std::string(1, static_cast<char>(byte_at(file, offset) ^ 0x20)));
}

class ChangedOnDisk final : public jobtest::ForwardingFileSystem {
  public:
    explicit ChangedOnDisk(DiskChange change) : change_(std::move(change)) {}
    void read_back(core::FileHandle& file, std::uint64_t size,
                   const std::function<void(std::span<const std::uint8_t>)>& take) override {
        HANDLE second = nullptr;
        // If this fails, ASSERT_TRUE leaves the function at once: the test is marked as failed and
        // the real read-back is not run. With DUPLICATE_SAME_ACCESS the duplicate can write
        // because the job's handle can, and the access argument of 0 is ignored.
        ASSERT_TRUE(
            ::DuplicateHandle(::GetCurrentProcess(), reinterpret_cast<HANDLE>(file.native.value),
                              ::GetCurrentProcess(), &second, 0, FALSE, DUPLICATE_SAME_ACCESS));
        change_(second, size);
        // The change must have left the cache before the next call, which reads what the disk
        // holds.
        EXPECT_TRUE(::FlushFileBuffers(second));
        ::CloseHandle(second);
        // The size is still the one the job asked for, so a file that has been cut short is read
        // with the old expectation.
        inner().read_back(file, size, take);
    }

  private:
    DiskChange change_;
};

struct DiskChangeCase {
    const char* name;
    DiskChange change;
};

// Built on first use and kept for the rest of the run, so the reference stays valid. The changes
// assume an output that is not empty, because size - 1 would wrap around at zero.
const std::vector<DiskChangeCase>& disk_changes() {
    static const std::vector<DiskChangeCase> cases = {
        {"a byte in the middle flipped",
         [](HANDLE f, std::uint64_t size) { flip_byte(f, size / 2); }},
        {"the last byte flipped", [](HANDLE f, std::uint64_t size) { flip_byte(f, size - 1); }},
        {"cut short by one byte",
         [](HANDLE f, std::uint64_t size) {
             FILE_END_OF_FILE_INFO end{};
             end.EndOfFile.QuadPart = static_cast<LONGLONG>(size - 1);
             if (!::SetFileInformationByHandle(f, FileEndOfFileInfo, &end, sizeof end))
                 throw std::runtime_error("cannot shorten the partial file");
         }},
        {"the first sector again in place of the last (a fake-capacity stick)",
         [](HANDLE f, std::uint64_t size) {
             // At most half the file, so that source and target do not overlap. With 1000 bytes
             // the first 500 replace the last 500; with 9 MiB it is 512 bytes.
             const std::uint64_t sector = std::min<std::uint64_t>(512, size / 2);
             std::string first;
             for (std::uint64_t i = 0; i < sector; ++i)
                 first.push_back(static_cast<char>(byte_at(f, i)));
             put_bytes(f, size - sector, first);
         }},
    };
    return cases;
}

// The parameters are the direction, true for decryption, and the size of the plain text in bytes.
class WindowsDiskChange : public ::testing::TestWithParam<std::tuple<bool, std::size_t>> {
  protected:
    // The input and the output of an encryption (or, when `decrypt`, of the
    // decryption of its companion) of `size` random bytes.
    std::pair<std::string, std::string> files(bool decrypt, std::size_t size) {
        const std::string plain = folder_.path("notes.txt");
        write_bytes(plain, jobtest::random_bytes(size, size));
        if (!decrypt) return {plain, plain + ".enc"};
        // The companion is made with the real file system, so the change hits the decryption
        // alone. A success also removes the plain file and so frees the name the decryption needs.
        // EXPECT is used because ASSERT cannot stand in a function that returns a value.
        EXPECT_EQ(core::encrypt(plain, kPassword), JobOutcome::succeeded());
        return {plain + ".enc", plain};
    }
    JobOutcome run(bool decrypt, const std::string& input, core::FileSystem& fs) {
        return decrypt ? core::decrypt(input, kPassword, fs) : core::encrypt(input, kPassword, fs);
    }
    JobFolder folder_;
};

// Small outputs fit one piece of the read-back; 9 MiB spans three.
TEST_P(WindowsDiskChange, AnOutputChangedOnDiskBeforeTheReadBackFailsTheJobAndDeletesNothing) {
    const auto [decrypt, size] = GetParam();
    const auto [input, output] = files(decrypt, size);
    const std::string before = read_bytes(input);
    const std::string input_name = jobtest::utf8_of(jobtest::fs_path(input).filename());
    // The changes share one input: each pass relies on the failed job before it having left that
    // file as it was and the output's name free.
    for (const DiskChangeCase& c : disk_changes()) {
        SCOPED_TRACE(c.name);
        ChangedOnDisk fs(c.change);
        const JobOutcome outcome = run(decrypt, input, fs);
        // The text must name the output under its final name, although what was read back was the
        // partial file.
        EXPECT_TRUE(fails_naming(outcome, output));
        EXPECT_NE(outcome.failure_text.find("the disk did not give back what was written"),
                  std::string::npos)
            << outcome.failure_text;
        // The input is alone in the folder, so neither a damaged output nor a partial file has
        // been left.
        EXPECT_EQ(folder_.names(), Names{input_name});
        EXPECT_EQ(read_bytes(input), before);
    }
}

// The same second handle, changing nothing: the check passes, so what fails
// above is the change it finds.
TEST_P(WindowsDiskChange, AnOutputLeftAsWrittenPassesTheReadBack) {
    const auto [decrypt, size] = GetParam();
    const auto [input, output] = files(decrypt, size);
    ChangedOnDisk fs([](HANDLE, std::uint64_t) {});
    ASSERT_EQ(run(decrypt, input, fs), JobOutcome::succeeded());
    // The output alone remains: once the check has passed, the job goes on to publish it and
    // remove its input.
    EXPECT_EQ(folder_.names(), Names{jobtest::utf8_of(jobtest::fs_path(output).filename())});
}

INSTANTIATE_TEST_SUITE_P(Jobs, WindowsDiskChange,
                         ::testing::Combine(::testing::Bool(),
                                            ::testing::Values(std::size_t{1000},
                                                              std::size_t{9} << 20)),
                         [](const auto& p) {
                             // Gives the four combinations readable names such as encrypt_1000 and
                             // decrypt_9437184. GoogleTest wants these unique and made of letters,
                             // digits and underscores.
                             return std::string(std::get<0>(p.param) ? "decrypt" : "encrypt") +
                                    "_" + std::to_string(std::get<1>(p.param));
                         });

}  // namespace

namespace {

// Where the system keeps this process from adding files: a folder whose
// access list denies it (Windows), or, where that list is not enforced
// (Wine), a Unix folder this user may not write. Empty if neither is at hand.
struct LockedFolder {
    std::string dir;
    std::string plain;  // a file in it that this user may read
};

bool can_create_in(const std::string& dir) {
    const std::wstring probe = jobtest::wide_path(dir + "\\probe.tmp");
    const HANDLE made = ::CreateFileW(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    if (made == INVALID_HANDLE_VALUE) return false;
    ::CloseHandle(made);
    ::DeleteFileW(probe.c_str());
    return true;
}

bool deny_adding_files(const std::string& dir, bool deny) {
    EXPLICIT_ACCESS_W entries[2]{};
    wchar_t everyone[] = L"EVERYONE";
    ::BuildExplicitAccessWithNameW(&entries[0], everyone, FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY,
                                   DENY_ACCESS, NO_INHERITANCE);
    ::BuildExplicitAccessWithNameW(&entries[1], everyone, GENERIC_ALL, GRANT_ACCESS,
                                   SUB_CONTAINERS_AND_OBJECTS_INHERIT);
    PACL acl = nullptr;
    if (::SetEntriesInAclW(deny ? 2 : 1, deny ? entries : entries + 1, nullptr, &acl) !=
        ERROR_SUCCESS)
        return false;
    std::wstring path = jobtest::wide_path(dir);
    const DWORD done =
        ::SetNamedSecurityInfoW(path.data(), SE_FILE_OBJECT,
                                DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                nullptr, nullptr, acl, nullptr);
    ::LocalFree(acl);
    return done == ERROR_SUCCESS;
}

LockedFolder locked_folder(const JobFolder& folder) {
    const std::string dir = folder.path("Locked Folder");
    ::CreateDirectoryW(jobtest::wide_path(dir).c_str(), nullptr);
    write_bytes(dir + "\\mine.txt", "in a locked folder");
    if (deny_adding_files(dir, true) && !can_create_in(dir)) return {dir, dir + "\\mine.txt"};
    deny_adding_files(dir, false);
    // Wine's Z: is the Unix root: /etc is root's, and its passwd is readable.
    if (jobtest::attributes_of("Z:\\etc\\passwd") != INVALID_FILE_ATTRIBUTES &&
        !can_create_in("Z:\\etc"))
        return {"Z:\\etc", "Z:\\etc\\passwd"};
    return {};
}

}  // namespace

// The output could not be created in the folder: refused before the
// password, with the text the job itself would fail with, and nothing changes.
TEST_F(WindowsJobs, AFolderThatTakesNoNewFileIsRefusedBeforeThePassword) {
    const LockedFolder locked = locked_folder(folder_);
    if (locked.dir.empty()) GTEST_SKIP() << "no folder here that refuses new files";
    const std::string before = read_bytes(locked.plain);
    const std::string refusal = "Cannot create \"" + shown_path(locked.plain + ".enc") +
                                "\": " + message_of(ERROR_ACCESS_DENIED);
    EXPECT_EQ(core::encrypt_refusal(locked.plain), refusal);
    EXPECT_EQ(core::encrypt(locked.plain, kPassword), JobOutcome::failed(refusal));
    EXPECT_EQ(read_bytes(locked.plain), before);
    EXPECT_EQ(jobtest::attributes_of(locked.plain + ".enc"), INVALID_FILE_ATTRIBUTES);
    deny_adding_files(locked.dir, false);
}
