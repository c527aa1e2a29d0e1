// What the jobs do with what only Windows has: the read-only attribute, which
// makes the system refuse to delete a file; '\' between folders; the system's
// own messages in the failure texts.
#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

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
using jobtest::write_bytes;

std::string message_of(DWORD error) {
    wchar_t* buffer = nullptr;
    const DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, error, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::wstring text(buffer, length);
    ::LocalFree(buffer);
    while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ' ||
                             text.back() == L'.'))
        text.pop_back();
    return jobtest::utf8_of(std::filesystem::path(text));
}

class WindowsJobs : public ::testing::Test {
  protected:
    JobFolder folder_;
};

TEST_F(WindowsJobs, TheCompanionCarriesTheReadOnlyAttributeAndDecryptionClearsIt) {
    const std::string plain = folder_.path("plan.txt");
    write_bytes(plain, "the plan");
    ASSERT_FALSE(marked_read_only(plain));
    ASSERT_EQ(core::encrypt(plain, kPassword), JobOutcome::succeeded());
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
    const std::string token = read_bytes(plain + ".enc");
    EXPECT_EQ(core::decrypt(plain + ".enc", "not it"), JobOutcome::wrong_password());
    EXPECT_EQ(folder_.names(), Names{"plan.txt.enc"});
    EXPECT_FALSE(marked_read_only(plain + ".enc"));
    EXPECT_EQ(read_bytes(plain + ".enc"), token);
}

// Windows refuses to delete a read-only file: the complete companion stays
// beside the input, which keeps its bytes and its mark.
TEST_F(WindowsJobs, AReadOnlyInputOfAnEncryptionFailsAndKeepsBothFiles) {
    const std::string plain = folder_.path("locked.txt");
    write_bytes(plain, "read-only plain text", 0444);
    ASSERT_TRUE(marked_read_only(plain));
    const JobOutcome outcome = core::encrypt(plain, kPassword);
    EXPECT_TRUE(fails_naming(outcome, plain));
    EXPECT_NE(outcome.failure_text.find("read-only"), std::string::npos) << outcome.failure_text;
    EXPECT_EQ(folder_.names(), (Names{"locked.txt", "locked.txt.enc"}));
    EXPECT_EQ(read_bytes(plain), "read-only plain text");
    EXPECT_TRUE(marked_read_only(plain));
    EXPECT_TRUE(marked_read_only(plain + ".enc"));
    EXPECT_EQ(decrypt_token(read_bytes(plain + ".enc"), kPassword), "read-only plain text");
}

TEST_F(WindowsJobs, BackslashesSeparateFoldersAsSlashesDo) {
    std::string dir = folder_.dir();
    for (char& c : dir)
        if (c == '/') c = '\\';
    const std::string plain = dir + "\\sub\\n\xC3\xA4me.txt";
    ASSERT_TRUE(std::filesystem::create_directory(jobtest::fs_path(dir + "\\sub")));
    write_bytes(plain, "behind backslashes");
    ASSERT_EQ(core::encrypt(plain, kPassword), JobOutcome::succeeded());
    EXPECT_EQ(jobtest::entries(dir + "\\sub"), Names{"n\xC3\xA4me.txt.enc"});
    ASSERT_EQ(core::restored_path(plain + ".enc"), plain);
    ASSERT_EQ(core::decrypt(plain + ".enc", kPassword), JobOutcome::succeeded());
    EXPECT_EQ(read_bytes(plain), "behind backslashes");
    // The base name is what follows the last separator of either kind.
    EXPECT_EQ(core::restored_path("C:\\d\\abcd"), std::nullopt);
    EXPECT_EQ(core::restored_path("C:\\d/x\\a.enc"), "C:\\d/x\\a");
}

TEST_F(WindowsJobs, AFileNameWithCharactersBeyondTheBasicPlaneRoundTrips) {
    const std::string plain = folder_.path("\xF0\x9F\x94\x91 \xE6\x97\xA5\xE6\x9C\xAC.txt");
    write_bytes(plain, "keyed");
    ASSERT_EQ(core::encrypt(plain, kPassword), JobOutcome::succeeded());
    EXPECT_EQ(folder_.names(), Names{"\xF0\x9F\x94\x91 \xE6\x97\xA5\xE6\x9C\xAC.txt.enc"});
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
    EXPECT_EQ(folder_.names(), (Names{"a folder", "plain.txt"}));
}

// A file another program holds open for writing (an editor, a log) is not
// read while it may change: the open is refused and nothing happens.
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
    EXPECT_NE(outcome.failure_text.find(message_of(ERROR_SHARING_VIOLATION)), std::string::npos)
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
        dir += "/" + std::string(60, static_cast<char>('a' + level));
        std::filesystem::create_directory(jobtest::fs_path(dir));
    }
    const std::string plain = dir + "/long.txt";
    ASSERT_GT(plain.size(), std::size_t{MAX_PATH});
    write_bytes(plain, "far down");
    ASSERT_EQ(core::encrypt(plain, kPassword), JobOutcome::succeeded());
    ASSERT_EQ(core::decrypt(plain + ".enc", kPassword), JobOutcome::succeeded());
    EXPECT_EQ(read_bytes(plain), "far down");
}

}  // namespace
