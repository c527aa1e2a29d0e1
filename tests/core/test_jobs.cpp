// The two file jobs on a real folder: names, modes, outcomes, and what is
// left on disk when a job is refused.

#ifndef _WIN32
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstring>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "faulty_file_system.h"
#include "job_test_support.h"

namespace {

using core::JobOutcome;
using core::JobStatus;
using jobtest::decrypt_token;
using jobtest::entries;
using jobtest::fails_naming;
using jobtest::fs_path;
using jobtest::is_regular;
using jobtest::JobFolder;
using jobtest::kPassword;
using jobtest::mode_of;
using jobtest::Names;
using jobtest::octal;
using jobtest::random_bytes;
using jobtest::read_bytes;
using jobtest::write_bytes;

// Lets one test body cover both directions: run() and refusal() choose the core call from it, and
// the table suites below cross it with obstacles or kinds of input.
enum class Job { Encrypt, Decrypt };

// The text also goes into generated test names, where GoogleTest accepts only letters, digits and
// underscores.
const char* job_name(Job job) { return job == Job::Encrypt ? "encrypt" : "decrypt"; }
// GoogleTest finds PrintTo by argument-dependent lookup, so it has to stay in the namespace of the
// type it prints.
void PrintTo(Job job, std::ostream* os) { *os << job_name(job); }

// Uses the overloads without a file system argument, so these runs touch the real folder. The
// default password is the one make_companion() seals with.
JobOutcome run(Job job, const std::string& path, std::string_view password = kPassword) {
    return job == Job::Encrypt ? core::encrypt(path, password) : core::decrypt(path, password);
}

// The answer that can be had before a password is known; no value means the job may start. The
// tests compare it with the failure text of run() on the same path, which keeps the two wordings
// from drifting apart.
std::optional<std::string> refusal(Job job, const std::string& path) {
    return job == Job::Encrypt ? core::encrypt_refusal(path) : core::decrypt_refusal(path);
}

// Fernet layout: version 1 + time 8 + IV 16 + HMAC 32 bytes around the
// PKCS#7-padded ciphertext, written as padded base64.
std::size_t token_length(std::size_t data_size) {
    // PKCS#7 adds 1 to 16 bytes and so adds a whole block when the data already fills its last
    // one: 15 bytes give 16 of ciphertext, 16 bytes give 32, hence the + 1 after the division. For
    // 16 bytes raw is 1 + 8 + 16 + 32 + 32 = 89.
    const std::size_t raw = 1 + 8 + 16 + 16 * (data_size / 16 + 1) + 32;
    // Padded base64 writes 4 characters for every 3 bytes begun, so the division rounds up: 89 raw
    // bytes are 30 groups, or 120 characters.
    return 4 * ((raw + 2) / 3);
}

// This alphabet has '-' and '_' where ordinary base64 has '+' and '/'; the '=' at the end is the
// padding character. Neither white space nor a line break belongs to a freshly written token.
constexpr std::string_view kUrlSafeBase64 =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_=";

// Makes a read-only companion of `data` at `companion` through the encryption
// job itself, under any name: the plain file is written beside it first.
void make_companion(const JobFolder& folder, const std::string& companion, std::string_view data) {
    // The seed lies in the same folder, so the rename below stays on one file system. A successful
    // encryption removes it, which leaves the companion as the one new entry that callers see in
    // names().
    const std::string seed = folder.path("seed-for-companion");
    write_bytes(seed, data);
    const JobOutcome made = core::encrypt(seed, kPassword);
    // A failed ASSERT returns from this helper and not from the test that called it. Callers
    // therefore wrap the call in ASSERT_NO_FATAL_FAILURE, or they would go on without a companion.
    ASSERT_EQ(made, JobOutcome::succeeded());
    std::error_code error;
    std::filesystem::rename(fs_path(core::companion_path(seed)), fs_path(companion), error);
    ASSERT_FALSE(error) << error.message();
}

// Symbolic links need a privilege on Windows: why none could be made, or nothing.
std::string symlink_refusal(const char* target, const std::string& at) {
    // The link stores `target` as given, without checking that it exists, so the same call makes
    // dangling links too. A relative target is resolved from the folder that holds the link.
    std::error_code error;
    std::filesystem::create_symlink(target, fs_path(at), error);
    return error ? error.message() : std::string();
}

// ---------------------------------------------------------------------------
// Names

TEST(JobNames, CompanionAppendsEncToTheWholePath) {
    // The suffix is added and never exchanged for an extension: a name that already ends in .ENC
    // gets a second one, and a dot in a folder name plays no part.
    EXPECT_EQ(core::companion_path("/d/report.pdf"), "/d/report.pdf.enc");
    EXPECT_EQ(core::companion_path("/d/NOTES.ENC"), "/d/NOTES.ENC.enc");
    EXPECT_EQ(core::companion_path("/d.x/archive"), "/d.x/archive.enc");
    EXPECT_EQ(core::companion_path("файл"), "файл.enc");
}

// A base name needs at least five characters to be restorable: "abcde" leaves "a", while "abcd"
// leaves nothing and gives no value.
TEST(JobNames, RestoredPathDropsTheLastFourCharactersOfTheBaseName) {
    struct Case {
        const char* companion;
        std::optional<std::string> restored;
    };
    // The short non-ASCII names catch a count made in bytes. "é.en" is 5 bytes but 4 characters,
    // so cutting 4 bytes would leave half of the é where the right answer is no name at all. In
    // "/d/ab/cde" the base name has three characters, and a fourth cut would take the slash.
    const Case cases[] = {
        {"/d/notes.txt.enc", "/d/notes.txt"},
        {"/d/notes.encrypted", "/d/notes.encry"},
        {"/d/abcde", "/d/a"},
        {"abcde", "a"},
        {"sub/x.enc", "sub/x"},
        // The characters dropped are Unicode characters, of any byte length.
        {"/d/файл.шифр", "/d/файл."},
        {"/d/données€€€€", "/d/données"},
        {"/d/x\U0001F600\U0001F600\U0001F600\U0001F600", "/d/x"},
        {"/d/日本語のファイル", "/d/日本語の"},
        // Nothing would be left of the base name, or the cut would reach the folder.
        {"/d/.enc", std::nullopt},
        {"/d/abcd", std::nullopt},
        {"/d/a.b", std::nullopt},
        {"/d/é.en", std::nullopt},
        {"/d/日本語x", std::nullopt},
        {"/d/\U0001F600\U0001F600\U0001F600\U0001F600", std::nullopt},
        {"/d/ab/cde", std::nullopt},
        {".enc", std::nullopt},
        {"a.b", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.companion);
        // Both sides are optionals, so a missing name equals nothing but std::nullopt; an empty
        // string returned in its place would fail.
        EXPECT_EQ(core::restored_path(c.companion), c.restored);
    }
}

// ---------------------------------------------------------------------------
// Round trips

class JobsTest : public ::testing::Test {
  protected:
    // GoogleTest builds a new fixture for each test, so every test has its own JobFolder, and
    // names() can be compared with exact lists.
    JobFolder folder_;
};

class RoundTripTest : public ::testing::TestWithParam<std::size_t> {
  protected:
    JobFolder folder_;
};

// The token is checked by its length, its alphabet and decrypt_token() before core::decrypt sees
// it. A mistake that the two jobs share, and that would cancel out in a plain round trip, still
// shows up there.
TEST_P(RoundTripTest, RestoresTheBytesAndLeavesOnlyTheOutput) {
    const std::size_t size = GetParam();
    const std::string plain = folder_.path("notes.txt");
    const std::string companion = folder_.path("notes.txt.enc");
    const std::string data = random_bytes(size, size + 1);
    write_bytes(plain, data, 0644);

    const JobOutcome encrypted = core::encrypt(plain, kPassword);
    ASSERT_EQ(encrypted, JobOutcome::succeeded());
    EXPECT_EQ(folder_.names(), Names{"notes.txt.enc"});
    EXPECT_TRUE(is_regular(companion));
    // The read bits of 0644 without a write bit. On POSIX this value, and the 0644 after
    // decryption, need a umask that leaves the group's and others' read bits alone, such as 022;
    // under 077 the companion would be 0400.
    EXPECT_EQ(octal(mode_of(companion)), "0444");
    // Read now because the decryption below deletes the companion once it succeeds.
    const std::string token = read_bytes(companion);
    EXPECT_EQ(token.size(), token_length(size));
    EXPECT_EQ(token.find_first_not_of(kUrlSafeBase64), std::string::npos);
    EXPECT_EQ(decrypt_token(token, kPassword), data);

    const JobOutcome decrypted = core::decrypt(companion, kPassword);
    ASSERT_EQ(decrypted, JobOutcome::succeeded());
    EXPECT_EQ(folder_.names(), Names{"notes.txt"});
    EXPECT_TRUE(is_regular(plain));
    EXPECT_EQ(octal(mode_of(plain)), "0644");
    EXPECT_EQ(read_bytes(plain), data);
}

// 15, 16 and 17 lie around the cipher's 16-byte block: 15 fits one block with a single byte of
// padding, while 16 and 17 both need two. 4099 is 256 blocks and 3 bytes, and the last size is 1
// MiB.
INSTANTIATE_TEST_SUITE_P(Sizes, RoundTripTest,
                         ::testing::Values(0, 1, 15, 16, 17, 4099, std::size_t{1} << 20));

// Empty input still gets one full block of padding: 1 + 8 + 16 + 16 + 32 = 73 raw bytes, which
// make 25 groups of 3 and so 100 characters.
TEST_F(JobsTest, EmptyFileGivesA100ByteCompanionAndComesBackEmpty) {
    const std::string plain = folder_.path("empty");
    write_bytes(plain, "");
    ASSERT_EQ(core::encrypt(plain, kPassword), JobOutcome::succeeded());
    EXPECT_EQ(read_bytes(plain + ".enc").size(), 100u);
    ASSERT_EQ(core::decrypt(plain + ".enc", kPassword), JobOutcome::succeeded());
    EXPECT_EQ(folder_.names(), Names{"empty"});
    EXPECT_EQ(read_bytes(plain), "");
}

#ifndef _WIN32  // POSIX permission bits and the umask; Windows has access lists
// A new file is never readable by more people than the file it comes from,
// nor than the umask allows: the companion takes the original's read bits and
// no write bit; the restored file takes the companion's read bits and the
// owner's write bit.
TEST_F(JobsTest, OutputModesKeepTheOriginalsReadersAndTheUmask) {
    struct Case {
        mode_t original;
        mode_t umask;
        mode_t companion;
        mode_t restored;
    };
    // Taking 0640 as the example: its read bits are 0440, which umask 022 leaves whole, and the
    // owner's write bit then makes the restored file 0640. Umask 077 strips the group, so the
    // companion is 0400 and the restored file 0600. The group does not get its access back from
    // the original's mode.
    const Case cases[] = {
        {0600, 022, 0400, 0600}, {0640, 022, 0440, 0640}, {0644, 022, 0444, 0644},
        {0600, 077, 0400, 0600}, {0640, 077, 0400, 0600}, {0644, 077, 0400, 0600},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("original " + octal(c.original) + ", umask " + octal(c.umask));
        // Declared ahead of the jobs because a umask acts when a file is created. It has to cover
        // both of them, as the companion and the restored file are each new files.
        const jobtest::ScopedUmask mask(c.umask);
        const std::string plain = folder_.path("moded");
        write_bytes(plain, "some data", c.original);
        ASSERT_EQ(core::encrypt(plain, kPassword), JobOutcome::succeeded());
        EXPECT_EQ(octal(mode_of(plain + ".enc")), octal(c.companion));
        ASSERT_EQ(core::decrypt(plain + ".enc", kPassword), JobOutcome::succeeded());
        EXPECT_EQ(octal(mode_of(plain)), octal(c.restored));
        // Clears the name for the next row, which writes its own "moded" with another mode.
        std::filesystem::remove(plain);
    }
}

// On POSIX, deleting a file takes write permission on its folder and not on the file, so a 0400
// input is still removed after its companion is made. The companion is 0400 because the owner's
// read bit is the only one there is to take over.
TEST_F(JobsTest, ReadOnlyInputEncryptsAndItsModeDoesNotCarryOver) {
    const std::string plain = folder_.path("locked.txt");
    write_bytes(plain, "read-only plain text", 0400);
    ASSERT_EQ(core::encrypt(plain, kPassword), JobOutcome::succeeded());
    EXPECT_EQ(folder_.names(), Names{"locked.txt.enc"});
    EXPECT_EQ(octal(mode_of(plain + ".enc")), "0400");
    EXPECT_EQ(decrypt_token(read_bytes(plain + ".enc"), kPassword), "read-only plain text");
}

// Where the input cannot be deleted, both files stay and the input keeps its
// own mode: the job never unmarks a read-only input.
TEST_F(JobsTest, ReadOnlyInputThatCannotBeDeletedKeepsItsModeBesideTheCompanion) {
    const std::string plain = folder_.path("locked.txt");
    write_bytes(plain, "read-only plain text", 0400);
    jobtest::FaultPlan plan;
    // The path is compared as well as the call, so the removal of any other file still goes
    // through. The lambda holds `plain` by reference, and so `plain` has to outlive the file
    // system that uses the plan.
    plan.fail_when = [&](std::string_view call, const std::string& path) {
        return call == "remove" && path == plain;
    };
    jobtest::FaultyFileSystem fs(core::platform_file_system(), plan);
    const JobOutcome outcome = core::encrypt(plain, kPassword, fs);
    // A failed outcome does not always mean that there is no output. Here the companion is
    // complete and opens with the password, and the failure names the plain file that is still on
    // disk.
    EXPECT_TRUE(fails_naming(outcome, plain));
    EXPECT_EQ(folder_.names(), (Names{"locked.txt", "locked.txt.enc"}));
    EXPECT_EQ(read_bytes(plain), "read-only plain text");
    EXPECT_EQ(octal(mode_of(plain)), "0400");
    EXPECT_EQ(octal(mode_of(plain + ".enc")), "0400");
    EXPECT_EQ(decrypt_token(read_bytes(plain + ".enc"), kPassword), "read-only plain text");
}
#endif

// Letters of two bytes, a space and a symbol of three bytes in UTF-8 have to come back from the
// folder exactly as they went in, with ".enc" added and taken off again.
TEST_F(JobsTest, NonAsciiNamesRoundTrip) {
    const std::string plain = folder_.path("отчёт 2024 ✓.txt");
    write_bytes(plain, "данные");
    ASSERT_EQ(core::encrypt(plain, kPassword), JobOutcome::succeeded());
    EXPECT_EQ(folder_.names(), Names{"отчёт 2024 ✓.txt.enc"});
    ASSERT_EQ(core::decrypt(plain + ".enc", kPassword), JobOutcome::succeeded());
    EXPECT_EQ(folder_.names(), Names{"отчёт 2024 ✓.txt"});
    EXPECT_EQ(read_bytes(plain), "данные");
}

// Windows drops a name's trailing dots and spaces, for every program alike.
std::string as_the_system_names_it(std::string name) {
#ifdef _WIN32
    while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.pop_back();
#endif
    // "файл." becomes "файл" on Windows and comes back unchanged elsewhere, so the tests look for
    // the name that is really on disk.
    return name;
}

// A companion under another name is restored under that name less its last
// four characters, whatever they are.
TEST_F(JobsTest, RenamedCompanionLosesItsLastFourCharacters) {
    struct Case {
        const char* companion;
        const char* restored;
    };
    const Case cases[] = {
        {"notes.encrypted", "notes.encry"}, {"файл.шифр", "файл."},
        {"données€€€€", "données"},         {"x\U0001F600\U0001F600\U0001F600\U0001F600", "x"},
        {"日本語のファイル", "日本語の"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.companion);
        const std::string data = std::string("contents of ") + c.restored;
        // Encryption itself gives names ending in .enc and no others, so the companion is made
        // under a seed name and then renamed.
        ASSERT_NO_FATAL_FAILURE(make_companion(folder_, folder_.path(c.companion), data));
        const JobOutcome outcome = core::decrypt(folder_.path(c.companion), kPassword);
        ASSERT_EQ(outcome, JobOutcome::succeeded());
        const std::string restored = as_the_system_names_it(c.restored);
        EXPECT_EQ(folder_.names(), Names{restored});
        EXPECT_EQ(read_bytes(folder_.path(restored)), data);
        // The next row expects its own output to be the sole entry in the folder.
        jobtest::remove_file(folder_.path(restored));
    }
}

// The token is good and the password right, so the name alone causes the refusal. The failure
// names the companion, because there is no output path that it could name.
TEST_F(JobsTest, CompanionWithAShortBaseNameIsRefusedAndNothingIsWritten) {
    const char* names[] = {".enc", "a.b",     "abcd",
                           "é.en", "日本語x", "\U0001F600\U0001F600\U0001F600\U0001F600"};
    for (const char* name : names) {
        SCOPED_TRACE(name);
        const std::string companion = folder_.path(name);
        ASSERT_NO_FATAL_FAILURE(make_companion(folder_, companion, "short-named secret"));
        const std::string token = read_bytes(companion);
        EXPECT_TRUE(fails_naming(core::decrypt(companion, kPassword), companion));
        EXPECT_EQ(folder_.names(), Names{name});
        EXPECT_EQ(read_bytes(companion), token);
        jobtest::remove_file(companion);
    }
}

// ---------------------------------------------------------------------------
// Passwords and companion contents

TEST_F(JobsTest, WrongPasswordWritesNothingAndLeavesTheCompanionWritable) {
    const std::string plain = folder_.path("notes.txt");
    const std::string companion = plain + ".enc";
    write_bytes(plain, "the plan");
    ASSERT_EQ(core::encrypt(plain, "right"), JobOutcome::succeeded());
    const std::string token = read_bytes(companion);

    // Passwords are taken exactly as given: an empty one is tried like any other, and "right "
    // with its trailing space is not trimmed to the one that fits.
    EXPECT_EQ(core::decrypt(companion, "wrong"), JobOutcome::wrong_password());
    EXPECT_EQ(core::decrypt(companion, ""), JobOutcome::wrong_password());
    EXPECT_EQ(core::decrypt(companion, "right "), JobOutcome::wrong_password());
    EXPECT_EQ(folder_.names(), Names{"notes.txt.enc"});
    EXPECT_EQ(read_bytes(companion), token);
    // Encryption left the companion read-only, so the owner's write bit was added during the
    // attempts above and stays after a wrong password. Code that relies on the companion being
    // read-only cannot count on it after a failed attempt.
    EXPECT_EQ(octal(mode_of(companion)), "0644");

    // It still opens with the right one.
    ASSERT_EQ(core::decrypt(companion, "right"), JobOutcome::succeeded());
    EXPECT_EQ(read_bytes(plain), "the plan");
}

TEST_F(JobsTest, CompanionThatIsNoTokenGivesWrongPasswordAndStaysAsItWas) {
    const std::string companion = folder_.path("notes.txt.enc");
    ASSERT_NO_FATAL_FAILURE(make_companion(folder_, companion, "a real secret"));
    const std::string token = read_bytes(companion);
    std::string flipped = token;
    // 'A' and 'B' are both in the alphabet, so the token stays well-formed and the change has to
    // be caught by authentication. The 13 bytes of data make a token of 100 characters, and
    // character 50 falls in raw byte 37, inside the ciphertext at bytes 25 to 40.
    flipped[flipped.size() / 2] = flipped[flipped.size() / 2] == 'A' ? 'B' : 'A';
    struct Case {
        const char* what;
        std::string content;
    };
    // The binary text has an explicit length because its second byte is NUL, where a plain C
    // string would end; the count of 12 takes in the literal's own terminator. Of the cut tokens,
    // 96 characters are still whole groups of four and 99 are not. The foreign '+' belongs to
    // ordinary base64 but not to the URL-safe alphabet.
    const Case cases[] = {
        {"a text file", "just some notes\nsecond line\n"},
        {"an empty file", ""},
        {"binary bytes", std::string("\x80\x00\xff\x10 binary", 12)},
        {"a token cut at a quantum", token.substr(0, token.size() - 4)},
        {"a token cut mid-quantum", token.substr(0, token.size() - 1)},
        {"a token with one character changed", flipped},
        {"a token with a foreign character", token.substr(0, 20) + "+" + token.substr(21)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write_bytes(companion, c.content, 0444);
        // Every kind of damage is told as a wrong password and not as a failure with a text, so
        // callers cannot tell a spoiled companion from a mistyped password.
        EXPECT_EQ(core::decrypt(companion, kPassword), JobOutcome::wrong_password());
        EXPECT_EQ(folder_.names(), Names{"notes.txt.enc"});
        EXPECT_EQ(read_bytes(companion), c.content);
    }
}

// A text editor that saves the companion again may add a line break.
TEST_F(JobsTest, TokenWithWhiteSpaceAddedStillDecrypts) {
    const std::string companion = folder_.path("notes.txt.enc");
    ASSERT_NO_FATAL_FAILURE(make_companion(folder_, companion, "edited secret"));
    const std::string token = read_bytes(companion);
    struct Case {
        const char* what;
        std::string content;
    };
    // 13 bytes of data make 100 characters, so the wrapped form has lines of 76 and 24. Its first
    // line break stands inside the token, which shows that white space is skipped there too and
    // not just trimmed from the end.
    const Case cases[] = {
        {"line feed at the end", token + "\n"},
        {"CR LF at the end", token + "\r\n"},
        {"wrapped at 76 columns", token.substr(0, 76) + "\n" + token.substr(76) + "\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write_bytes(companion, c.content, 0444);
        ASSERT_EQ(core::decrypt(companion, kPassword), JobOutcome::succeeded());
        EXPECT_EQ(folder_.names(), Names{"notes.txt"});
        EXPECT_EQ(read_bytes(folder_.path("notes.txt")), "edited secret");
        // The restored file has to go before the next round, because decryption refuses an output
        // name that is taken.
        jobtest::remove_file(folder_.path("notes.txt"));
    }
}

// ---------------------------------------------------------------------------
// An output name that is taken

enum class Obstacle { WritableFile, ReadOnlyFile, Directory, DanglingSymlink, SymlinkToFile };

// There is no default case, so a compiler that checks switches over enums can point out an
// obstacle added without a name. The "?" after the switch serves values outside the enum.
const char* obstacle_name(Obstacle o) {
    switch (o) {
        case Obstacle::WritableFile:
            return "WritableFile";
        case Obstacle::ReadOnlyFile:
            return "ReadOnlyFile";
        case Obstacle::Directory:
            return "Directory";
        case Obstacle::DanglingSymlink:
            return "DanglingSymlink";
        case Obstacle::SymlinkToFile:
            return "SymlinkToFile";
    }
    return "?";
}

void PrintTo(Obstacle o, std::ostream* os) { *os << obstacle_name(o); }

// place_obstacle() and expect_obstacle_untouched() are a pair: the contents, link targets and
// modes written by the first are the literals the second compares with, so a change to one needs
// the same change in the other.
class ExistingOutputTest : public ::testing::TestWithParam<std::tuple<Job, Obstacle>> {
  protected:
    // ASSERT_TRUE and GTEST_SKIP return from this function alone. The test body goes on after the
    // call and has to ask for itself whether it was skipped.
    void place_obstacle(const std::string& at) {
        switch (obstacle_) {
            case Obstacle::WritableFile:
                write_bytes(at, "someone's file", 0644);
                break;
            case Obstacle::ReadOnlyFile:
                write_bytes(at, "someone's read-only file", 0444);
                break;
            case Obstacle::Directory:
                ASSERT_TRUE(std::filesystem::create_directory(fs_path(at)));
                // A file inside shows afterwards that the folder was neither emptied nor replaced
                // by a new one.
                write_bytes(at + "/inside", "inside");
                break;
            case Obstacle::DanglingSymlink:
                // A check that follows links would find nothing here and take the name as free,
                // although the link occupies it. The job has to look at the entry itself.
                if (const std::string why = symlink_refusal("missing-target", at); !why.empty())
                    GTEST_SKIP() << "no symbolic link can be made here: " << why;
                break;
            case Obstacle::SymlinkToFile:
                write_bytes(folder_.path("other.txt"), "link target", 0644);
                if (const std::string why = symlink_refusal("other.txt", at); !why.empty())
                    GTEST_SKIP() << "no symbolic link can be made here: " << why;
                break;
        }
    }

    void expect_obstacle_untouched(const std::string& at) {
        switch (obstacle_) {
            case Obstacle::WritableFile:
                EXPECT_EQ(read_bytes(at), "someone's file");
                EXPECT_EQ(octal(mode_of(at)), "0644");
                break;
            case Obstacle::ReadOnlyFile:
                EXPECT_EQ(read_bytes(at), "someone's read-only file");
                EXPECT_EQ(octal(mode_of(at)), "0444");
                break;
            case Obstacle::Directory:
                EXPECT_EQ(entries(at), Names{"inside"});
                EXPECT_EQ(read_bytes(at + "/inside"), "inside");
                break;
            case Obstacle::DanglingSymlink:
                // read_symlink reads the link without following it, so it also works when the
                // target does not exist.
                EXPECT_EQ(std::filesystem::read_symlink(fs_path(at)), "missing-target");
                break;
            case Obstacle::SymlinkToFile:
                EXPECT_EQ(std::filesystem::read_symlink(fs_path(at)), "other.txt");
                EXPECT_EQ(read_bytes(folder_.path("other.txt")), "link target");
                EXPECT_EQ(octal(mode_of(folder_.path("other.txt"))), "0644");
                break;
        }
    }

    JobFolder folder_;
    // The parameter can be read this early because GoogleTest sets it before it constructs the
    // fixture.
    Obstacle obstacle_ = std::get<1>(GetParam());
};

TEST_P(ExistingOutputTest, FailsNamingTheOutputAndChangesNothing) {
    const Job job = std::get<0>(GetParam());
    const std::string plain = folder_.path("notes.txt");
    const std::string companion = plain + ".enc";
    std::string input, output;
    if (job == Job::Encrypt) {
        write_bytes(plain, "plain text", 0644);
        input = plain;
        output = companion;
    } else {
        ASSERT_NO_FATAL_FAILURE(make_companion(folder_, companion, "plain text"));
        input = companion;
        output = plain;
    }
    place_obstacle(output);
    // Without this the test would go on with no obstacle in place, the job would succeed, and a
    // skipped case would be reported as failed.
    if (IsSkipped()) return;
    // Taken after the obstacle is placed, so that the list holds the obstacle and, for a link to a
    // file, the other.txt it points to.
    const Names before = folder_.names();
    const std::string input_bytes = read_bytes(input);

    const std::optional<std::string> refused = refusal(job, input);
    const JobOutcome outcome = run(job, input);
    EXPECT_TRUE(fails_naming(outcome, output));
    // An optional without a value is unequal to any string, so this also fails when the early
    // check finds nothing to refuse.
    EXPECT_EQ(refused, outcome.failure_text) << "the refusal before the password differs";
    EXPECT_EQ(folder_.names(), before);
    EXPECT_EQ(read_bytes(input), input_bytes);
    if (job == Job::Encrypt) {
        EXPECT_EQ(octal(mode_of(input)), "0644");
    }
    expect_obstacle_untouched(output);
}

INSTANTIATE_TEST_SUITE_P(
    Jobs, ExistingOutputTest,
    ::testing::Combine(::testing::Values(Job::Encrypt, Job::Decrypt),
                       ::testing::Values(Obstacle::WritableFile, Obstacle::ReadOnlyFile,
                                         Obstacle::Directory, Obstacle::DanglingSymlink,
                                         Obstacle::SymlinkToFile)),
    [](const auto& p) {
        // Gives names such as encrypt_DanglingSymlink; the two jobs and five obstacles make ten
        // tests.
        return std::string(job_name(std::get<0>(p.param))) + "_" +
               obstacle_name(std::get<1>(p.param));
    });

// ---------------------------------------------------------------------------
// Refusals before the password: the job's own texts, in the job's order, and
// nothing changed on disk. Links, folders, pipes, devices, sockets and taken
// output names are covered by the tables below and above.

TEST_F(JobsTest, RefusalsGiveTheJobsOwnTextsAndChangeNothing) {
    write_bytes(folder_.path("plan.txt"), "plan", 0644);
    ASSERT_NO_FATAL_FAILURE(make_companion(folder_, folder_.path("old.txt.enc"), "old"));
    ASSERT_NO_FATAL_FAILURE(make_companion(folder_, folder_.path("abcd"), "short"));
    write_bytes(folder_.path("both"), "both", 0644);
    // This text is no token, yet decrypting both.enc has to fail because "both" is taken and not
    // as a wrong password. The output name is therefore judged before the contents of the
    // companion.
    write_bytes(folder_.path("both.enc"), "in the way", 0644);
    struct Case {
        Job job;
        const char* name;
        bool refused;
    };
    const Case cases[] = {
        {Job::Encrypt, "plan.txt", false},   {Job::Decrypt, "old.txt.enc", false},
        {Job::Encrypt, "missing.txt", true}, {Job::Decrypt, "missing.txt.enc", true},
        {Job::Decrypt, "abcd", true},        {Job::Encrypt, "both", true},
        {Job::Decrypt, "both.enc", true},    {Job::Decrypt, "no-such-dir/x.enc", true},
    };
    const Names before = folder_.names();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(job_name(c.job)) + " " + c.name);
        const std::string path = folder_.path(c.name);
        const std::optional<std::string> refused = refusal(c.job, path);
        EXPECT_EQ(folder_.names(), before);
        if (!c.refused) {
            // The rows that are not refused stop here and never run the job. It would succeed and
            // change the folder, and `before` would no longer hold for the rows that follow.
            EXPECT_EQ(refused, std::nullopt);
            continue;
        }
        ASSERT_TRUE(refused.has_value());
        // The job itself, with the right password, fails with the same text.
        const JobOutcome outcome = run(c.job, path);
        // Compares the whole outcome, status and text together, so a wrong password cannot pass
        // for the expected refusal.
        EXPECT_EQ(outcome, JobOutcome::failed(*refused));
        EXPECT_EQ(folder_.names(), before);
    }
}

#ifndef _WIN32  // FIFOs, device nodes, sockets, errno texts, sparse files, other users: POSIX
// ---------------------------------------------------------------------------
// Inputs that are not regular files

enum class NotRegular {
    Directory,
    // Opening a FIFO for reading waits until somebody opens it for writing, so a job that simply
    // opened its input would hang. This is why the test runs the job against a deadline.
    Fifo,
    // Reads as empty, so without a check of the file type it could pass for an empty file.
    NullDevice,
    // Never reaches an end of file, so a job that read until the end would not return.
    ZeroDevice,
    Socket,
    // The link leads to a file the job would accept, yet the link itself has to be refused.
    SymlinkToFile,
    DanglingLink
};

const char* kind_name(NotRegular s) {
    switch (s) {
        case NotRegular::Directory:
            return "Directory";
        case NotRegular::Fifo:
            return "Fifo";
        case NotRegular::NullDevice:
            return "NullDevice";
        case NotRegular::ZeroDevice:
            return "ZeroDevice";
        case NotRegular::Socket:
            return "Socket";
        case NotRegular::SymlinkToFile:
            return "SymlinkToFile";
        case NotRegular::DanglingLink:
            return "DanglingLink";
    }
    return "?";
}

// Runs the job on a thread of its own and gives up after `limit`. A job stuck
// opening or reading a FIFO is let go by opening and closing the write end,
// so that the test process itself does not hang.
std::optional<JobOutcome> run_with_deadline(Job job, const std::string& path,
                                            std::chrono::seconds limit, bool unblock_fifo) {
    // Captures by value, so the task owns copies of the job and the path. The worker may be
    // detached below and still be running after this function and the caller's string are gone.
    std::packaged_task<JobOutcome()> task([=] { return run(job, path); });
    // The future has to be taken before the task is moved into the thread.
    std::future<JobOutcome> result = task.get_future();
    std::thread worker(std::move(task));
    if (result.wait_for(limit) == std::future_status::ready) {
        worker.join();
        // get() hands over the outcome, or throws again here whatever the job threw on its own
        // thread.
        return result.get();
    }
    if (unblock_fifo) {
        for (int attempt = 0; attempt < 50; ++attempt) {
            // With O_NONBLOCK, opening a FIFO for writing fails at once when nobody is reading, so
            // this loop cannot get stuck itself. When it succeeds, it releases a reader waiting in
            // open, and the close then gives that reader an end of file. The 50 attempts of 100 ms
            // add at most about 5 seconds to the limit.
            const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) ::close(fd);
            if (result.wait_for(std::chrono::milliseconds(100)) == std::future_status::ready) {
                worker.join();
                // The job did return, but only after being let go, so it still counts as having
                // missed the deadline.
                return std::nullopt;
            }
        }
    }
    // Destroying a std::thread that is still joinable ends the process, so a worker that cannot be
    // joined is detached.
    worker.detach();
    return std::nullopt;
}

void PrintTo(NotRegular kind, std::ostream* os) { *os << kind_name(kind); }

class NotRegularInputTest : public ::testing::TestWithParam<std::tuple<Job, NotRegular>> {
  protected:
    // TearDown also runs after a failed ASSERT or a skip in the test body, so the socket is closed
    // on those paths too; -1 means that none was opened.
    void TearDown() override {
        if (socket_ >= 0) ::close(socket_);
    }
    JobFolder folder_;
    int socket_ = -1;
};

TEST_P(NotRegularInputTest, FailsAtOnceNamingTheInputAndTouchesNothing) {
    const auto [job, kind] = GetParam();
    const std::string input = folder_.path(job == Job::Encrypt ? "thing" : "thing.enc");
    const std::string target = folder_.path("target.txt");
    std::string target_bytes;
    mode_t target_mode = 0;
    switch (kind) {
        case NotRegular::Directory:
            ASSERT_EQ(::mkdir(input.c_str(), 0755), 0);
            break;
        case NotRegular::Fifo:
            ASSERT_EQ(::mkfifo(input.c_str(), 0644), 0);
            break;
        case NotRegular::NullDevice:
        case NotRegular::ZeroDevice: {
            // These are the device numbers that Linux gives to /dev/null and /dev/zero. The test
            // makes nodes of its own in the folder instead of using those in /dev, and is skipped
            // where mknod is not permitted.
            const dev_t device = kind == NotRegular::NullDevice ? makedev(1, 3) : makedev(1, 5);
            if (::mknod(input.c_str(), S_IFCHR | 0666, device) != 0)
                GTEST_SKIP() << "cannot create a device node here: " << std::strerror(errno);
            break;
        }
        case NotRegular::Socket: {
            socket_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            ASSERT_GE(socket_, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            // sun_path is a small array of fixed size. The strict comparison leaves room for the
            // terminating NUL, which the copy below includes by taking size() + 1 bytes.
            ASSERT_LT(input.size(), sizeof address.sun_path);
            std::memcpy(address.sun_path, input.c_str(), input.size() + 1);
            // bind() creates the socket's entry in the folder; nothing has to listen on it for the
            // job to meet it.
            ASSERT_EQ(::bind(socket_, reinterpret_cast<const sockaddr*>(&address), sizeof address),
                      0)
                << std::strerror(errno);
            break;
        }
        case NotRegular::SymlinkToFile:
            // Encryption: a plain file; decryption: a real, read-only companion.
            if (job == Job::Encrypt)
                write_bytes(target, "plain target", 0644);
            else
                ASSERT_NO_FATAL_FAILURE(make_companion(folder_, target, "plain target"));
            // Recorded once the target is final, so that the checks at the end can show that the
            // job did not reach through the link.
            target_bytes = read_bytes(target);
            target_mode = mode_of(target);
            ASSERT_EQ(::symlink("target.txt", input.c_str()), 0);
            break;
        case NotRegular::DanglingLink:
            // target.txt is not created on this path, so the link leads nowhere.
            ASSERT_EQ(::symlink("target.txt", input.c_str()), 0);
            break;
    }
    // lstat looks at the entry itself and not at what a link leads to. Comparing the type again at
    // the end would reveal an input that was replaced by a regular file.
    const mode_t input_type = jobtest::lstat_of(input).st_mode & S_IFMT;
    const Names before = folder_.names();
    // Runs on the test's own thread without a deadline, so the early check has to answer without
    // waiting even when the input is a FIFO.
    const std::optional<std::string> refused = refusal(job, input);
    EXPECT_EQ(folder_.names(), before) << "the refusal changed the folder";

    const std::optional<JobOutcome> outcome =
        run_with_deadline(job, input, std::chrono::seconds(5), kind == NotRegular::Fifo);
    ASSERT_TRUE(outcome.has_value())
        << job_name(job) << " of a " << kind_name(kind) << " did not return within 5 s";

    EXPECT_TRUE(fails_naming(*outcome, input));
    EXPECT_EQ(refused, outcome->failure_text) << "the refusal before the password differs";
    EXPECT_EQ(folder_.names(), before);
    EXPECT_EQ(jobtest::lstat_of(input).st_mode & S_IFMT, input_type);
    if (kind == NotRegular::SymlinkToFile) {
        EXPECT_EQ(std::filesystem::read_symlink(input), "target.txt");
        EXPECT_EQ(read_bytes(target), target_bytes);
        // Decryption makes a companion writable on its way, so a job that followed the link would
        // turn the read-only target writable even if it failed later.
        EXPECT_EQ(octal(mode_of(target)), octal(target_mode)) << "the link's target was re-marked";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Jobs, NotRegularInputTest,
    ::testing::Combine(::testing::Values(Job::Encrypt, Job::Decrypt),
                       ::testing::Values(NotRegular::Directory, NotRegular::Fifo,
                                         NotRegular::NullDevice, NotRegular::ZeroDevice,
                                         NotRegular::Socket, NotRegular::SymlinkToFile,
                                         NotRegular::DanglingLink)),
    [](const auto& p) {
        return std::string(job_name(std::get<0>(p.param))) + "_" + kind_name(std::get<1>(p.param));
    });

// ---------------------------------------------------------------------------
// Failure texts carry the system's reason

TEST_F(JobsTest, FailureTextsNameTheFileAndTheSystemsReason) {
    // A regular file used as a folder in two of the paths below, which is what makes the system
    // answer ENOTDIR.
    write_bytes(folder_.path("plain.txt"), "not a folder");
    // One byte more than the usual limit of 255 for a name. For decryption, dropping four letters
    // and adding ".enc" keeps the companion at 256 bytes, so the input's name is too long although
    // its restored name of 252 would fit.
    const std::string long_name(256, 'n');
    struct Case {
        Job job;
        std::string input;
        int error;
    };
    const Case cases[] = {
        {Job::Encrypt, folder_.path("missing.txt"), ENOENT},
        {Job::Decrypt, folder_.path("missing.txt.enc"), ENOENT},
        {Job::Encrypt, folder_.path("plain.txt/inner.txt"), ENOTDIR},
        {Job::Decrypt, folder_.path("plain.txt/inner.txt.enc"), ENOTDIR},
        {Job::Encrypt, folder_.path(long_name), ENAMETOOLONG},
        {Job::Decrypt, folder_.path(long_name.substr(4) + ".enc"), ENAMETOOLONG},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << job_name(c.job) << " " << c.input);
        const JobOutcome outcome = run(c.job, c.input);
        // Whether the input or the output name is looked at first is the job's
        // choice; the output's name is just as unusable for the same reason.
        const std::string output = c.job == Job::Encrypt
                                       ? core::companion_path(c.input)
                                       : core::restored_path(c.input).value_or(c.input);
        EXPECT_TRUE(fails_naming(outcome, c.input) || fails_naming(outcome, output))
            << "text does not name \"" << c.input << "\" or \"" << output
            << "\" in shape: " << outcome.failure_text;
        EXPECT_NE(outcome.failure_text.find(std::strerror(c.error)), std::string::npos)
            << outcome.failure_text;
        EXPECT_EQ(folder_.names(), Names{"plain.txt"});
    }
}

// The companion of a sparse file of terabytes cannot be stored: the job must
// say so and leave nothing, rather than crash or fill the disk.
TEST_F(JobsTest, FileTooLargeToEncryptFailsAndLeavesNothing) {
    const std::string plain = folder_.path("huge.img");
    // The shift is done in off_t because 8 << 40 does not fit an int. truncate() then extends the
    // empty file by a hole, so the 8 TiB take up almost no space on disk.
    const off_t size = off_t{8} << 40;
    write_bytes(plain, "");
    if (::truncate(plain.c_str(), size) != 0)
        GTEST_SKIP() << "no sparse file of 8 TiB here: " << std::strerror(errno);
    struct statvfs disk;
    ASSERT_EQ(::statvfs(folder_.dir().c_str(), &disk), 0);
    // Base64 makes the companion about 4/3 of the input, some 10.7 TiB, so the limit of 1.5 times,
    // or 12 TiB, skips the test only where there is clearly room. The product is formed in double
    // so that it cannot overflow an integer type.
    if (static_cast<double>(disk.f_bavail) * static_cast<double>(disk.f_frsize) > 1.5 * size)
        GTEST_SKIP() << "this disk could hold the companion";

    EXPECT_TRUE(fails_naming(core::encrypt(plain, kPassword), plain + ".enc"));
    EXPECT_EQ(folder_.names(), Names{"huge.img"});
    // The input still has its full length, so the failed job has neither cut nor emptied it.
    EXPECT_EQ(jobtest::lstat_of(plain).st_size, size);
}

// Root reads any file whatever its mode, so the job runs in a child that has
// dropped to an unprivileged user; the outcome comes back through a pipe.
std::optional<JobOutcome> run_unprivileged(Job job, const std::string& path, std::string* why) {
    // A process that is not root is already bound by the permission bits and needs no child.
    if (::geteuid() != 0) return run(job, path);
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return std::nullopt;
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipe_fds[0]);
        const uid_t nobody = 65534;
        std::string message;
        // The order matters: groups first, then the group ID, and the user ID last, because once
        // root is given up the process may no longer change its groups. The || stops at the first
        // call that fails, so errno still belongs to that call.
        if (::setgroups(0, nullptr) != 0 || ::setresgid(nobody, nobody, nobody) != 0 ||
            ::setresuid(nobody, nobody, nobody) != 0) {
            // The '!' marks trouble in setting up the child. A real outcome begins with a digit,
            // so the parent can tell the two apart by the first character.
            message = "!cannot drop privileges: " + std::string(std::strerror(errno));
        } else {
            const JobOutcome outcome = run(job, path);
            // The outcome travels as one digit for the status followed by the failure text. The
            // parent reads back exactly one character for the status, so its value has to stay
            // below 10.
            message = std::to_string(static_cast<int>(outcome.status)) + outcome.failure_text;
        }
        // The child then leaves through _exit, so it runs none of the exit handlers and flushes
        // none of the buffered output it inherited from the test process.
        const ssize_t written = ::write(pipe_fds[1], message.data(), message.size());
        ::_exit(written == static_cast<ssize_t>(message.size()) ? 0 : 1);
    }
    ::close(pipe_fds[1]);
    std::string message;
    char buffer[512];
    // read() returns 0 only when all write ends of the pipe are closed, which is why the parent
    // closes its own copy first; otherwise this loop would wait forever after the child had ended.
    for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;)
        message.append(buffer, static_cast<std::size_t>(n));
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    // An empty message means that the child ended before it could report. Both this and a '!'
    // yield no outcome, with the reason in `why`, and the caller skips the test instead of failing
    // it.
    if (message.empty() || message[0] == '!') {
        *why = message.empty() ? "the unprivileged child reported nothing" : message.substr(1);
        return std::nullopt;
    }
    // Undoes the child's encoding: subtracting '0' turns the first character back into the status,
    // and the rest is the failure text.
    return JobOutcome{static_cast<JobStatus>(message[0] - '0'), message.substr(1)};
}

TEST_F(JobsTest, UnreadableInputFailsWithPermissionDenied) {
    // The unprivileged child must be able to reach the files.
    ASSERT_EQ(::chmod(folder_.dir().c_str(), 0755), 0);
    const std::string plain = folder_.path("locked.txt");
    const std::string companion = folder_.path("sealed.txt.enc");
    // Without a single read bit the file is closed even to its owner, so the case also holds when
    // the test itself runs as an ordinary user.
    write_bytes(plain, "unreadable plain", 0000);
    ASSERT_NO_FATAL_FAILURE(make_companion(folder_, companion, "unreadable secret"));
    // Done after make_companion(), since the encryption job chooses the companion's mode itself.
    ASSERT_EQ(::chmod(companion.c_str(), 0000), 0);
    const std::string companion_bytes = read_bytes(companion);

    for (const auto& [job, input] : {std::pair{Job::Encrypt, plain}, {Job::Decrypt, companion}}) {
        SCOPED_TRACE(job_name(job));
        std::string why;
        const std::optional<JobOutcome> outcome = run_unprivileged(job, input, &why);
        if (!outcome) GTEST_SKIP() << why;
        EXPECT_TRUE(fails_naming(*outcome, input));
        EXPECT_NE(outcome->failure_text.find(std::strerror(EACCES)), std::string::npos)
            << outcome->failure_text;
        // Checked after each of the two jobs, so an output or a temporary file left by the first
        // is not blamed on the second.
        EXPECT_EQ(folder_.names(), (Names{"locked.txt", "sealed.txt.enc"}));
    }
    EXPECT_EQ(read_bytes(plain), "unreadable plain");
    EXPECT_EQ(octal(mode_of(plain)), "0000");
    EXPECT_EQ(read_bytes(companion), companion_bytes);
}

#endif

}  // namespace
