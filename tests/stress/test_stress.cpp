// Many jobs at once through the window's job machinery (a worker thread per
// job, outcomes handed to the GUI thread), and shutdown while jobs run.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <QApplication>
#include <QProcess>
#include <QProgressBar>
#include <QWidget>

#include "core/cipher/fernet.h"
#include "core/cipher/key.h"
#include "encrypt_decrypt_app.h"
#include "stress_support.h"

namespace {

namespace fs = std::filesystem;
using Names = std::set<std::string>;

// The same seed gives the same bytes on each run, so a failure can be repeated. Each byte is the
// low 8 bits of one generator value.
std::string random_bytes(std::size_t size, std::uint64_t seed) {
    std::mt19937_64 generator(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(generator());
    return bytes;
}

// A fatal assertion only leaves this helper, not the test that called it, so callers wrap it in
// ASSERT_NO_FATAL_FAILURE.
void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good()) << path;
}

// A file that cannot be opened reads as an empty string, so it shows up as a content mismatch
// rather than an exception.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Permission bits without the file type. lstat looks at a symbolic link itself instead of its
// target, and 0 stands for a path that cannot be examined.
mode_t mode_of(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Bare names, so a whole folder can be compared at once; a leftover temporary file or a surviving
// input then fails the comparison.
Names names_in(const std::string& dir) {
    Names names;
    for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename());
    return names;
}

// Goes straight to the key derivation and the cipher, bypassing the file job, so the encrypted
// output is checked without relying on the decryption job under test.
std::string decrypt_token(const std::string& token, const std::string& password) {
    const core::FernetCipher cipher(core::derive_key(password).view());
    const std::vector<std::uint8_t> data = cipher.decrypt(token);
    return {data.begin(), data.end()};
}

class Folder {
  public:
    // mkdtemp replaces the X characters in place, so the pattern must be writable and is stored
    // only after the call.
    Folder() {
        std::string pattern = (fs::temp_directory_path() / "stress-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        dir_ = pattern;
    }
    ~Folder() {
        // The error_code overload reports failure without throwing, which matters in a destructor:
        // an exception there would end the process.
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }
    std::string path(const std::string& name) const { return dir_ + "/" + name; }
    const std::string& dir() const { return dir_; }

  private:
    std::string dir_;
};

// Runs the GUI thread's event loop until `count` boxes have been shown. The
// limit only keeps a broken hand-over from hanging the test.
bool wait_for_boxes(const stress::RecordingDialogs& dialogs, std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    while (dialogs.boxes.size() < count && std::chrono::steady_clock::now() < deadline) {
        // Outcomes reach the GUI thread as events, so no box appears unless this thread processes
        // them. It must therefore be called on the GUI thread.
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return dialogs.boxes.size() >= count;
}

struct BoxCount {
    int encrypted = 0, decrypted = 0, wrong_password = 0, other = 0;
};

// Sorts boxes by exact title, text and parent. A box with another parent counts as other whatever
// it says, which leaves the expected total short; an unknown text under the right parent fails the
// test at once and is quoted.
BoxCount count_boxes(const std::vector<stress::ShownBox>& boxes, QWidget* window) {
    BoxCount count;
    for (const stress::ShownBox& box : boxes) {
        if (box.parent != window) {
            ++count.other;
        } else if (!box.error && box.title == "Success" &&
                   box.text == "File Encrypted Successfully !!") {
            ++count.encrypted;
        } else if (!box.error && box.title == "Success" &&
                   box.text == "File Decrypted Successfully !!") {
            ++count.decrypted;
        } else if (box.error && box.title == "Error" && box.text == "Wrong Password !!") {
            ++count.wrong_password;
        } else {
            ADD_FAILURE() << "unexpected box \"" << box.title.toStdString()
                          << "\": " << box.text.toStdString();
            ++count.other;
        }
    }
    return count;
}

// 32 encryptions started at once, then 32 decryptions at once, every other one
// with a wrong password; every file and every box is checked.
TEST(Stress, ThirtyTwoJobsAtOnceEncryptThenDecryptWithRightAndWrongPasswords) {
    constexpr int kJobs = 32;
    Folder folder;
    struct File {
        std::string plain, companion, data, password;
    };
    std::vector<File> files;
    // The shift wraps after 21 files: i = 1 gives 2 + 1 = 3 bytes, i = 20 gives 1,048,576 + 20,
    // and i = 21 starts again with 1 + 21 = 22. The added i moves sizes off exact powers of two.
    for (int i = 0; i < kJobs; ++i) {
        // Sizes from empty to 1 MiB, crossing block and base64-group edges.
        const std::size_t size = i == 0 ? 0 : (std::size_t{1} << (i % 21)) + i;
        const std::string plain = folder.path("file " + std::to_string(i) + " — ü.bin");
        files.push_back({plain, plain + ".enc", random_bytes(size, i),
                         "password " + std::to_string(i) + " 密码"});
        ASSERT_NO_FATAL_FAILURE(write_file(plain, files.back().data));
    }

    // Each job waits on its worker until all 32 have started, then runs the
    // real file job: a desk that ran fewer at once would never get them all.
    std::unique_ptr<stress::Rendezvous> rendezvous;
    // Captures the pointer by reference because each phase installs a fresh rendezvous; one object
    // cannot serve twice, as its arrival count never goes back. It must be set before the first
    // start_job. Being declared before app, it is also destroyed after it.
    const ui::JobFunction together = [&rendezvous](ui::JobKind kind, const std::string& path,
                                                   std::string_view password) {
        rendezvous->arrive_and_wait();
        return ui::core_jobs()(kind, path, password);
    };
    stress::RecordingDialogs dialogs;
    auto* root = new QWidget;
    EncryptDecryptApp app(root, {dialogs, together, QString()},
                          EncryptDecryptApp::EventLoop::LeaveToCaller);

    rendezvous = std::make_unique<stress::Rendezvous>(kJobs, std::chrono::seconds(60));
    for (const File& f : files) {
        app.start_job(ui::JobKind::Encryption, QString::fromStdString(f.plain),
                      core::SecretBytes(f.password));
    }
    // No outcome is taken before the event loop runs, so all 32 are running.
    EXPECT_EQ(app.running_jobs(), std::size_t{kJobs});
    // One indicator per running job, all gone again once the outcomes have been handled.
    EXPECT_EQ(root->findChildren<QProgressBar*>().size(), kJobs);
    ASSERT_TRUE(wait_for_boxes(dialogs, kJobs)) << dialogs.boxes.size() << " boxes";
    EXPECT_FALSE(rendezvous->timed_out()) << "the 32 encryptions did not all run at once";
    const BoxCount encrypted = count_boxes(dialogs.boxes, root);
    EXPECT_EQ(encrypted.encrypted, kJobs);
    EXPECT_EQ(app.running_jobs(), 0u);
    EXPECT_TRUE(root->findChildren<QProgressBar*>().isEmpty());

    // Encryption must leave just the .enc files, so the folder is compared with exactly these
    // names; an original still present would fail it.
    Names companions;
    for (const File& f : files) {
        SCOPED_TRACE(f.plain);
        companions.insert(fs::path(f.companion).filename());
        EXPECT_EQ(mode_of(f.companion), 0444);
        EXPECT_EQ(decrypt_token(read_file(f.companion), f.password), f.data);
    }
    EXPECT_EQ(names_in(folder.dir()), companions);

    // Kept so that files refused for a wrong password can later be shown to be unchanged byte for
    // byte.
    std::vector<std::string> tokens;
    for (const File& f : files) tokens.push_back(read_file(f.companion));
    // wait_for_boxes counts every box in the list, so the 32 from the first phase would satisfy it
    // immediately.
    dialogs.boxes.clear();
    // Replacing it is possible only now: all 32 boxes have been shown, so no worker is still
    // waiting in the old one.
    rendezvous = std::make_unique<stress::Rendezvous>(kJobs, std::chrono::seconds(60));
    for (int i = 0; i < kJobs; ++i) {
        // Odd files get one trailing space more, the smallest kind of mistake; a job that trimmed
        // passwords would wrongly accept it.
        const std::string password = i % 2 == 0 ? files[i].password : files[i].password + " ";
        app.start_job(ui::JobKind::Decryption, QString::fromStdString(files[i].companion),
                      core::SecretBytes(password));
    }
    EXPECT_EQ(app.running_jobs(), std::size_t{kJobs});
    ASSERT_TRUE(wait_for_boxes(dialogs, kJobs)) << dialogs.boxes.size() << " boxes";
    EXPECT_FALSE(rendezvous->timed_out()) << "the 32 decryptions did not all run at once";
    const BoxCount decrypted = count_boxes(dialogs.boxes, root);
    EXPECT_EQ(decrypted.decrypted, kJobs / 2);
    EXPECT_EQ(decrypted.wrong_password, kJobs / 2);
    EXPECT_EQ(app.running_jobs(), 0u);
    EXPECT_TRUE(root->findChildren<QProgressBar*>().isEmpty());

    Names left;
    for (int i = 0; i < kJobs; ++i) {
        const File& f = files[i];
        SCOPED_TRACE(f.plain);
        // A right password restores the plain file and removes its .enc file. The expected mode is
        // 0666 & ~0022 = 0644, which depends on the umask set in main.
        if (i % 2 == 0) {
            left.insert(fs::path(f.plain).filename());
            EXPECT_EQ(read_file(f.plain), f.data);
            EXPECT_EQ(mode_of(f.plain), 0666 & ~0022u);
        } else {
            // A wrong password creates no plain file and leaves the token as it was. The mode does
            // change: encryption left 0444, and the owner's write bit is expected to be set now.
            left.insert(fs::path(f.companion).filename());
            EXPECT_EQ(read_file(f.companion), tokens[i]);
            EXPECT_EQ(mode_of(f.companion) & 0200, 0200u) << "the wrong password left it read-only";
        }
    }
    EXPECT_EQ(names_in(folder.dir()), left);
    EXPECT_EQ(dialogs.calls_off_gui_thread, 0);
    root->close();
}

// Closing the window while 8 jobs are in their last step: the event loop ends
// at once, every job still completes, nothing is shown, and the process exits
// with status 0. Run in a child process so its exit can be watched.
TEST(Stress, ClosingTheWindowWhileEightJobsRunLetsEveryJobFinishAndExitsCleanly) {
    constexpr int kJobs = 8;
    Folder folder;
    QStringList arguments;
    std::vector<std::string> data;
    for (int i = 0; i < kJobs; ++i) {
        const std::string plain = folder.path("closing " + std::to_string(i) + ".txt");
        // Seeds from 100 upwards give each file its own content, so outputs swapped between jobs
        // would be noticed.
        data.push_back(random_bytes(std::size_t{1} << 20, 100 + i));
        ASSERT_NO_FATAL_FAILURE(write_file(plain, data.back()));
        // The order counts: the child uses "shutdown-0" for the first path, "shutdown-1" for the
        // second and so on, and the check at the end rebuilds those passwords from the index.
        arguments << QString::fromStdString(plain);
    }

    QProcess child;
    child.start(QStringLiteral(SHUTDOWN_CHILD), arguments);
    ASSERT_TRUE(child.waitForStarted()) << child.errorString().toStdString();
    // Longer than the 120 seconds the child itself waits for its jobs to be held, so the child can
    // report that case before it is killed.
    const bool exited = child.waitForFinished(5 * 60 * 1000);
    if (!exited) child.kill();
    const std::string out = child.readAllStandardOutput().toStdString();
    const std::string err = child.readAllStandardError().toStdString();
    ASSERT_TRUE(exited) << "the process did not exit\n" << out << err;
    EXPECT_EQ(child.exitStatus(), QProcess::NormalExit) << err;
    EXPECT_EQ(child.exitCode(), 0) << err;
    // Compared as a whole because the order of the stages is the point: 0 jobs finished when the
    // event loop ends, since the gate is still shut, and 8 once the window's owner is gone, which
    // shows that its destruction waited for them.
    EXPECT_EQ(out,
              "jobs held before the window closed: 8\n"
              "progress indicators: 8\n"
              "event loop ended; jobs finished: 0\n"
              "window owner gone; jobs finished: 8; boxes shown: 0; "
              "dialog calls off the GUI thread: 0\n")
        << err;

    Names companions;
    for (int i = 0; i < kJobs; ++i) {
        const std::string companion = folder.path("closing " + std::to_string(i) + ".txt.enc");
        SCOPED_TRACE(companion);
        companions.insert(fs::path(companion).filename());
        EXPECT_EQ(mode_of(companion), 0444);
        EXPECT_EQ(decrypt_token(read_file(companion), "shutdown-" + std::to_string(i)), data[i]);
    }
    // No input and no temporary file may remain, although the window closed before any output had
    // its final name.
    EXPECT_EQ(names_in(folder.dir()), companions);
}

}  // namespace

int main(int argc, char** argv) {
    // Lets the tests run without a display but respects a platform already chosen. Qt reads the
    // variable when the QApplication is built, so it has to be set before that.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    ::umask(022);
    // Must exist before the tests run, since they create widgets and process events on this
    // thread.
    QApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
