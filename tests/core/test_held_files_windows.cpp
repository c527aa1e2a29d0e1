// Files that another program holds for a while (a virus scanner, the search
// indexer, the preview pane, a sync client): a second process opens a handle
// without delete sharing just before the step that renames or deletes the
// file, or one without any sharing just before the job opens its input. A short hold is waited out;
// a long one fails the job within a few seconds, naming the file and the other program, and loses
// nothing.
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/files/file_system.h"
#include "forwarding_file_system.h"
#include "helper_process_windows.h"
#include "job_test_support.h"

namespace {

using core::JobOutcome;
using core::JobStatus;
using jobtest::decrypt_token;
using jobtest::JobFolder;
using jobtest::kPassword;
using jobtest::Names;
using jobtest::read_bytes;
using jobtest::shown_path;
using jobtest::write_bytes;

constexpr DWORD kShortHold = 300;
constexpr DWORD kLongHold = 10'000;

// The other program: hold_file, started on one file, its answer read from
// its output. It is ended, if still running, when this goes.
class OtherProgramHold {
  public:
    OtherProgramHold(const std::string& path, DWORD milliseconds, bool exclusive)
        : holder_(L"hold_file.exe", L"\"" + jobtest::wide_path(path) + L"\" " +
                                        std::to_wstring(milliseconds) +
                                        (exclusive ? L" exclusive" : L"")),
          answer_(holder_.next_line()) {}

    // "held", or "refused <error>" where the system did not grant the handle.
    const std::string& answer() const { return answer_; }
    bool running() const { return holder_.running(); }

  private:
    jobtest::HelperProcess holder_;
    std::string answer_;
};

enum class Target {
    Partial,      // the temporary file, just before its publish
    Placeholder,  // the output's name, claimed by the fallback publish, just before the rename
    Input,        // the job's input, just before its removal
    Opened,       // the job's input, held with no sharing just before the job opens it
};

// The platform's file system, with the other program taking its hold on the
// target just before the step that needs it; the publish takes the fallback
// way (an empty file under the output's name first) for the placeholder.
class HoldingFileSystem final : public jobtest::ForwardingFileSystem {
  public:
    HoldingFileSystem(std::string dir, Target target, std::string input_name, DWORD hold)
        : dir_(std::move(dir)), target_(target), input_name_(std::move(input_name)), hold_(hold) {}

    core::NameStep rename_no_replace(const core::FolderHandle& folder, const std::string& from,
                                     const std::string& to) override {
        if (target_ == Target::Placeholder) return core::NameStep::Unsupported;
        if (target_ == Target::Partial) take_hold(from);
        return inner().rename_no_replace(folder, from, to);
    }
    void rename_over(const core::FolderHandle& folder, const std::string& from,
                     const std::string& to) override {
        if (target_ == Target::Placeholder) take_hold(to);
        inner().rename_over(folder, from, to);
    }
    void remove(const core::FolderHandle& folder, const std::string& name) override {
        if (target_ == Target::Input && name == input_name_) take_hold(name);
        inner().remove(folder, name);
    }
    core::FileHandle open_input(const core::FolderHandle& folder,
                                const std::string& name) override {
        if (target_ == Target::Opened && name == input_name_) take_hold(name);
        return inner().open_input(folder, name);
    }

    const OtherProgramHold* holder() const { return holder_.get(); }
    // Ends the other program, if it still runs.
    void end_hold() { holder_.reset(); }

  private:
    void take_hold(const std::string& name) {
        if (!holder_)
            holder_ = std::make_unique<OtherProgramHold>(dir_ + "\\" + name, hold_,
                                                         target_ == Target::Opened);
    }

    std::string dir_;
    Target target_;
    std::string input_name_;
    DWORD hold_;
    std::unique_ptr<OtherProgramHold> holder_;
};

struct HeldCase {
    const char* what;
    Target target;
    bool decrypt;
};

const HeldCase kHeldCases[] = {
    {"the partial file of an encryption", Target::Partial, false},
    {"the output's placeholder of an encryption", Target::Placeholder, false},
    {"the input of an encryption", Target::Input, false},
    {"the companion of a decryption", Target::Input, true},
    {"the input of an encryption, when it is opened", Target::Opened, false},
    {"the companion of a decryption, when it is opened", Target::Opened, true},
};

// One job of a case in a fresh folder: "notes.txt" encrypted, or its
// companion decrypted.
class HeldJob {
  public:
    explicit HeldJob(const HeldCase& c, DWORD hold) : case_(c) {
        write_bytes(plain(), kPlain);
        if (c.decrypt) {
            EXPECT_EQ(core::encrypt(plain(), kPassword), JobOutcome::succeeded());
            input_bytes_ = read_bytes(companion());
        } else {
            input_bytes_ = kPlain;
        }
        fs_ = std::make_unique<HoldingFileSystem>(folder_.dir(), c.target, input_name(), hold);
    }

    JobOutcome run() {
        const auto start = std::chrono::steady_clock::now();
        const JobOutcome outcome = case_.decrypt ? core::decrypt(input(), kPassword, *fs_)
                                                 : core::encrypt(input(), kPassword, *fs_);
        took_ = std::chrono::steady_clock::now() - start;
        return outcome;
    }

    std::string plain() const { return folder_.path("notes.txt"); }
    std::string companion() const { return plain() + ".enc"; }
    std::string input() const { return case_.decrypt ? companion() : plain(); }
    std::string output() const { return case_.decrypt ? plain() : companion(); }
    std::string input_name() const { return case_.decrypt ? "notes.txt.enc" : "notes.txt"; }
    std::string output_name() const { return case_.decrypt ? "notes.txt" : "notes.txt.enc"; }
    // What the output must hold, whichever job made it.
    std::string output_as_plain() const {
        const std::string bytes = read_bytes(output());
        return case_.decrypt ? bytes : decrypt_token(bytes, kPassword);
    }
    const std::string& input_bytes() const { return input_bytes_; }
    Names names() const { return folder_.names(); }
    const OtherProgramHold* holder() const { return fs_->holder(); }
    void end_hold() { fs_->end_hold(); }
    double seconds() const { return std::chrono::duration<double>(took_).count(); }

    static constexpr const char* kPlain = "held by another program for a while";

  private:
    HeldCase case_;
    JobFolder folder_;
    std::string input_bytes_;
    std::unique_ptr<HoldingFileSystem> fs_;
    std::chrono::steady_clock::duration took_{};
};

// The job's own handle on its partial file has delete access, so no other
// program gets one without delete sharing (Windows refuses the open): that
// case can only show that the publish is not disturbed.
bool hold_granted(const HeldCase& c, const OtherProgramHold* holder) {
    EXPECT_NE(holder, nullptr) << "the step that the hold was for was never reached";
    if (holder == nullptr) return false;
    if (c.target == Target::Partial) {
        EXPECT_EQ(holder->answer(), "refused " + std::to_string(ERROR_SHARING_VIOLATION));
        return false;
    }
    EXPECT_EQ(holder->answer(), "held");
    return holder->answer() == "held";
}

TEST(WindowsHeldFiles, AShortHoldByAnotherProgramIsWaitedOut) {
    for (const HeldCase& c : kHeldCases) {
        SCOPED_TRACE(c.what);
        HeldJob job(c, kShortHold);
        const JobOutcome outcome = job.run();
        hold_granted(c, job.holder());
        EXPECT_EQ(outcome, JobOutcome::succeeded());
        if (outcome.status != JobStatus::Succeeded) continue;
        EXPECT_EQ(job.names(), Names{job.output_name()});
        EXPECT_EQ(job.output_as_plain(), HeldJob::kPlain);
    }
}

// The job gives up long before the other program lets go, with the input
// intact. Held at its removal, the input stays beside the complete output,
// as a removal that fails for any other reason leaves them, and the text
// says so; held when it is opened, nothing was made; held elsewhere, the
// output and the partial file are gone, all but a placeholder that the
// other program still holds (it cannot be deleted until then).
TEST(WindowsHeldFiles, ALongHoldFailsTheJobWithinSecondsNamingTheFileAndLosingNothing) {
    for (const HeldCase& c : kHeldCases) {
        SCOPED_TRACE(c.what);
        HeldJob job(c, kLongHold);
        const JobOutcome outcome = job.run();
        if (!hold_granted(c, job.holder())) {
            EXPECT_EQ(outcome, JobOutcome::succeeded());
            continue;
        }
        EXPECT_TRUE(job.holder()->running()) << "the job waited for the hold to end";
        EXPECT_LT(job.seconds(), 8.0);
        const bool held_input = c.target == Target::Input || c.target == Target::Opened;
        const std::string shown = "\"" + shown_path(held_input ? job.input() : job.output()) + "\"";
        EXPECT_EQ(outcome.status, JobStatus::Failed);
        EXPECT_TRUE(outcome.failure_text.starts_with("Cannot "));
        const std::string after_path = c.target == Target::Opened
                                           ? " for reading: another program is using it"
                                           : ": another program is using it";
        EXPECT_NE(outcome.failure_text.find(shown + after_path), std::string::npos)
            << outcome.failure_text;
        job.end_hold();  // a hold without sharing keeps this test from reading too
        EXPECT_EQ(read_bytes(job.input()), job.input_bytes());
        if (c.target == Target::Opened) {
            EXPECT_EQ(job.names(), Names{job.input_name()});
            continue;
        }
        EXPECT_EQ(job.names(), (Names{job.input_name(), job.output_name()}));
        if (c.target == Target::Input) {
            EXPECT_EQ(job.output_as_plain(), HeldJob::kPlain);
            EXPECT_TRUE(outcome.failure_text.ends_with(" is beside it: nothing is lost, delete " +
                                                       shown + " yourself"))
                << outcome.failure_text;
        } else {
            EXPECT_EQ(read_bytes(job.output()), "") << "the held placeholder is not empty";
        }
    }
}

}  // namespace
