// Every file-system step of both jobs made to fail in turn. Whichever step
// breaks, the user keeps the input or the complete output (or both), nothing
// partial sits under the output's name, and no temporary file is left.

#include <cstdio>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "faulty_file_system.h"
#include "job_test_support.h"
#include "publish_fallback_file_system.h"

namespace {

using core::JobOutcome;
using core::JobStatus;
using jobtest::FaultKind;
using jobtest::FaultPlan;
using jobtest::FaultyFileSystem;
using jobtest::JobFolder;
using jobtest::kPassword;
using jobtest::mode_of;
using jobtest::present;
using jobtest::read_bytes;
using jobtest::write_bytes;

enum class Job { Encrypt, Decrypt };

enum class Mode {
    // The k-th call throws instead of doing its work.
    Refuse,
    // The k-th call, when it is a close, releases and then throws.
    ReleaseThenFail,
    // The k-th call throws, and every close after it fails as well.
    RefuseAndCleanupFails,
};

const char* job_name(Job job) { return job == Job::Encrypt ? "encrypt" : "decrypt"; }
void PrintTo(Job job, std::ostream* os) { *os << job_name(job); }

const char* mode_name(Mode mode) {
    switch (mode) {
        case Mode::Refuse:
            return "Refuse";
        case Mode::ReleaseThenFail:
            return "ReleaseThenFail";
        case Mode::RefuseAndCleanupFails:
            return "RefuseAndCleanupFails";
    }
    return "?";
}
void PrintTo(Mode mode, std::ostream* os) { *os << mode_name(mode); }

// The file a job starts from, and what a complete output must hold.
struct Scenario {
    std::string dir;
    std::string input;
    std::string output;
    std::string input_bytes;
    mode_t input_mode = 0;
    std::string plaintext;
};

Scenario prepare(Job job, const std::string& dir) {
    std::filesystem::create_directory(dir);
    Scenario s;
    s.dir = dir;
    s.plaintext = jobtest::random_bytes(1000, 7);
    const std::string plain = dir + "/notes.txt";
    write_bytes(plain, s.plaintext, 0644);
    if (job == Job::Encrypt) {
        s.input = plain;
        s.output = core::companion_path(plain);
    } else {
        const JobOutcome made = core::encrypt(plain, kPassword);
        if (made.status != JobStatus::Succeeded)
            throw std::runtime_error("cannot make the companion: " + made.failure_text);
        s.input = core::companion_path(plain);
        s.output = plain;
    }
    s.input_bytes = read_bytes(s.input);
    s.input_mode = mode_of(s.input);
    return s;
}

JobOutcome run(Job job, const Scenario& s, core::FileSystem& fs) {
    return job == Job::Encrypt ? core::encrypt(s.input, kPassword, fs)
                               : core::decrypt(s.input, kPassword, fs);
}

std::string call_log(const FaultyFileSystem& fs) {
    std::ostringstream log;
    for (std::size_t i = 0; i < fs.calls().size(); ++i)
        log << "\n  " << i + 1 << ". " << fs.calls()[i].name << " " << fs.calls()[i].path;
    return log.str();
}

::testing::AssertionResult input_intact(Job job, const Scenario& s) {
    if (!jobtest::is_regular(s.input)) return ::testing::AssertionFailure() << "input not regular";
    if (read_bytes(s.input) != s.input_bytes)
        return ::testing::AssertionFailure() << "input bytes changed";
    // Decryption clears the companion's read-only mark before reading it.
    const mode_t mode = mode_of(s.input);
    const bool mode_ok = job == Job::Encrypt
                             ? mode == s.input_mode
                             : (mode == s.input_mode || mode == (s.input_mode | 0200));
    if (!mode_ok) return ::testing::AssertionFailure() << "input mode " << jobtest::octal(mode);
    return ::testing::AssertionSuccess();
}

// What an output looks like when its final access could not be given: private
// on POSIX (0600), not marked read-only on Windows (its access list is private).
#ifdef _WIN32
constexpr mode_t kUnfinishedMode = 0644;
#else
constexpr mode_t kUnfinishedMode = 0600;
#endif

::testing::AssertionResult output_complete(Job job, const Scenario& s,
                                           bool final_access_failed = false) {
    if (!jobtest::is_regular(s.output))
        return ::testing::AssertionFailure() << "output is not a regular file";
    const std::string bytes = read_bytes(s.output);
    const mode_t mode = mode_of(s.output);
    if (job == Job::Encrypt) {
        try {
            if (jobtest::decrypt_token(bytes, kPassword) != s.plaintext)
                return ::testing::AssertionFailure() << "companion decrypts to other bytes";
        } catch (const core::BadTokenError&) {
            return ::testing::AssertionFailure()
                   << "companion of " << bytes.size() << " bytes is not a complete token";
        }
        // Giving the output its final permissions is the one step whose
        // failure the job may pass over; the output then stays private (0600).
        const bool mode_ok = mode == 0444 || (final_access_failed && mode == kUnfinishedMode);
        if (!mode_ok)
            return ::testing::AssertionFailure() << "companion mode " << jobtest::octal(mode);
    } else {
        if (bytes != s.plaintext)
            return ::testing::AssertionFailure()
                   << "restored file of " << bytes.size() << " bytes differs from the original";
        if (mode != 0644 && !(final_access_failed && mode == kUnfinishedMode))
            return ::testing::AssertionFailure() << "restored mode " << jobtest::octal(mode);
    }
    return ::testing::AssertionSuccess();
}

// Steps whose failure must stop the job while its input still exists: going
// on would publish or delete without the guarantee that step gives.
bool must_stop_the_job(const jobtest::FsCall& call, const Scenario& s) {
    static const std::set<std::string> steps = {
        "open_folder_of",    "name_limit",      "open_input",  "read",
        "identity",          "identity_of",     "exists",      "create_new",
        "reserve",           "write",           "truncate",    "sync",
        "rename_no_replace", "link_no_replace", "rename_over", "sync_folder"};
    return steps.count(call.name) != 0 || (call.name == "remove" && call.path == s.input) ||
           (call.name == "close" && call.path == s.output);
}

// The two late failures tell what is left: a refused removal that both
// files are there, complete, and what to do; a failed read-back that the
// output (which no longer exists) was not kept and nothing was deleted.
void check_late_failure_text(Job job, const Scenario& s, const JobOutcome& outcome,
                             const FaultyFileSystem& fs) {
    if (outcome.status != JobStatus::Failed) return;
    const std::string input = "\"" + jobtest::shown_path(s.input) + "\"";
    const std::string output = "\"" + jobtest::shown_path(s.output) + "\"";
    const char* noun = job == Job::Encrypt ? "companion" : "restored file";
    if (fs.fault()->name == "remove" && fs.fault()->path == s.input) {
        EXPECT_TRUE(outcome.failure_text.ends_with(std::string("; the complete ") + noun + " " +
                                                   output +
                                                   " is beside it: nothing is lost, "
                                                   "delete " +
                                                   input + " yourself"))
            << outcome.failure_text;
    }
    if (fs.fault()->name == "read_back") {
        EXPECT_EQ(outcome.failure_text,
                  "Cannot write " + output +
                      ": the disk could not read it back (Input/output error (injected fault)); "
                      "it was not kept and nothing was deleted");
    }
}

void check_after_fault(Job job, Mode mode, const Scenario& s, const JobOutcome& outcome,
                       const FaultyFileSystem& fs) {
    const jobtest::Names allowed = {std::filesystem::path(s.input).filename().string(),
                                    std::filesystem::path(s.output).filename().string()};
    const jobtest::Names left = jobtest::entries(s.dir);
    for (const std::string& name : left)
        EXPECT_TRUE(allowed.count(name)) << "left behind: " << name;

    const bool has_input = present(s.input);
    const bool has_output = present(s.output);
    EXPECT_TRUE(has_input || has_output) << "neither the input nor the output is left";
    if (has_input) {
        EXPECT_TRUE(input_intact(job, s));
    }
    if (has_output) {
        EXPECT_TRUE(output_complete(job, s, fs.fault()->name == "set_final_access"));
    }

    EXPECT_NE(outcome.status, JobStatus::WrongPassword);
    if (outcome.status == JobStatus::Succeeded) {
        EXPECT_FALSE(has_input) << "Succeeded but the input is still there";
        EXPECT_TRUE(has_output) << "Succeeded without an output";
        EXPECT_EQ(outcome.failure_text, "");
    } else {
        EXPECT_TRUE(jobtest::fails_naming_a_file_in(outcome, s.dir));
    }

    // Until the input is gone, a failure takes the published output back:
    // only a refused removal of the input itself leaves both (also where an
    // earlier fault kept its read-only mark, which Windows then holds to).
    const bool input_removal_failed =
        (fs.fault()->name == "remove" && fs.fault()->path == s.input) ||
        outcome.failure_text.starts_with("Cannot delete \"" + jobtest::shown_path(s.input) + "\"");
    if (outcome.status == JobStatus::Failed && has_input && !input_removal_failed) {
        EXPECT_FALSE(has_output) << "a failed job left its output beside the input";
    }
    check_late_failure_text(job, s, outcome, fs);
    // Once the input is gone, the job is done.
    if (!fs.watched_existed_at_fault()) {
        EXPECT_EQ(outcome, JobOutcome::succeeded()) << "failed after the input was deleted";
    }

    if (mode != Mode::ReleaseThenFail && fs.watched_existed_at_fault() &&
        must_stop_the_job(*fs.fault(), s)) {
        EXPECT_EQ(outcome.status, JobStatus::Failed) << "the job went on past a failed step";
        EXPECT_TRUE(has_input) << "the input was deleted after a failed step";
    }
}

// Native: the folder's file system renames without replacing. Fallback: it
// has neither that nor links, so the output is published over a placeholder.
enum class Publish { Native, Fallback };

class JobFaultTest : public ::testing::TestWithParam<std::tuple<Job, Mode, Publish>> {
  protected:
    JobFolder folder_;
};

TEST_P(JobFaultTest, EveryFailingStepKeepsTheInputOrTheCompleteOutput) {
    const auto [job, mode, publish] = GetParam();
    jobtest::NoNoReplaceFileSystem without_no_replace;
    core::FileSystem& real = publish == Publish::Fallback
                                 ? static_cast<core::FileSystem&>(without_no_replace)
                                 : core::platform_file_system();

    // A clean run shows which calls the job makes, and in what order.
    std::vector<jobtest::FsCall> clean_calls;
    {
        const Scenario s = prepare(job, folder_.path("clean"));
        FaultyFileSystem fs(real);
        const JobOutcome outcome = run(job, s, fs);
        ASSERT_EQ(outcome, JobOutcome::succeeded());
        ASSERT_TRUE(output_complete(job, s));
        clean_calls = fs.calls();
        ASSERT_FALSE(clean_calls.empty()) << "the job does not go through the file-system seam";
    }

    for (std::size_t k = 1;; ++k) {
        ASSERT_LT(k, 1000u) << "the job never stops calling the file system";
        if (mode == Mode::ReleaseThenFail && k <= clean_calls.size() &&
            !jobtest::is_release(clean_calls[k - 1].name))
            continue;
        const Scenario s = prepare(job, folder_.path("k" + std::to_string(k)));
        FaultPlan plan;
        plan.fail_at = k;
        plan.kind = mode == Mode::ReleaseThenFail ? FaultKind::FailAfterWork : FaultKind::Refuse;
        plan.cleanup_fails_too = mode == Mode::RefuseAndCleanupFails;
        FaultyFileSystem fs(real, plan);
        fs.watch(s.input);
        const JobOutcome outcome = run(job, s, fs);
        if (!fs.fault()) {
            std::printf("%zu calls, each failed in turn\n", clean_calls.size());
            // The job ended before its k-th call: every step has been failed once.
            EXPECT_EQ(outcome, JobOutcome::succeeded());
            break;
        }
        SCOPED_TRACE(::testing::Message()
                     << "k=" << k << ", failed call: " << fs.fault()->name << " "
                     << fs.fault()->path << ", outcome: " << ::testing::PrintToString(outcome)
                     << "\ncalls made:" << call_log(fs));
        check_after_fault(job, mode, s, outcome, fs);
        if (HasFailure()) return;  // one detailed report is enough
        jobtest::remove_tree(s.dir);
    }
}

INSTANTIATE_TEST_SUITE_P(Jobs, JobFaultTest,
                         ::testing::Combine(::testing::Values(Job::Encrypt, Job::Decrypt),
                                            ::testing::Values(Mode::Refuse, Mode::ReleaseThenFail,
                                                              Mode::RefuseAndCleanupFails),
                                            ::testing::Values(Publish::Native, Publish::Fallback)),
                         [](const auto& p) {
                             return std::string(job_name(std::get<0>(p.param))) + "_" +
                                    mode_name(std::get<1>(p.param)) +
                                    (std::get<2>(p.param) == Publish::Fallback ? "_FallbackPublish"
                                                                               : "");
                         });

}  // namespace
