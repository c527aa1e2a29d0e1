// A child process runs encrypt and decrypt of a few MiB back and forth and is
// SIGKILLed at random instants. After every kill the folder must hold the
// plain file intact, or the complete companion, or both, and under either
// name nothing but complete content.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <thread>

#include "job_test_support.h"

#ifndef JOB_CRASH_CHILD
#error "JOB_CRASH_CHILD must name the helper executable"
#endif

extern char** environ;

namespace {

using namespace std::chrono_literals;
using core::JobOutcome;
using jobtest::kPassword;
using jobtest::present;
using jobtest::read_bytes;

// Kills the child on every way out of the test, so none outlives a failure.
class Child {
  public:
    Child(const std::string& dir, bool fallback) {
        std::string program = JOB_CRASH_CHILD, folder = dir, name = "data.bin", password(kPassword);
        std::string mode = "fallback";
        char* argv[] = {program.data(),
                        folder.data(),
                        name.data(),
                        password.data(),
                        fallback ? mode.data() : nullptr,
                        nullptr};
        spawn_error_ = ::posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv, environ);
        if (spawn_error_ != 0) pid_ = -1;
    }
    ~Child() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            wait_status();
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    int spawn_error() const { return spawn_error_; }
    // SIGKILLs the child and returns its wait status.
    int kill_now() {
        ::kill(pid_, SIGKILL);
        return wait_status();
    }

  private:
    int wait_status() {
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
        return status;
    }
    pid_t pid_ = -1;
    int spawn_error_ = 0;
};

// An empty file under one name, beside the other name complete: what a kill
// between claiming the name and renaming over it leaves in the fallback publish.
bool is_placeholder(const std::string& path) {
    return jobtest::is_regular(path) && jobtest::lstat_of(path).st_size == 0;
}

// A temporary file is hidden, named after its output and partial, and
// private until it is complete.
bool is_our_temporary(const std::string& name, mode_t mode) {
    const bool named = (name.starts_with(".data.bin.enc.") || name.starts_with(".data.bin.")) &&
                       name.ends_with(".part");
    return named && (mode == 0600 || mode == 0444 || mode == 0644);
}

class JobCrashTest : public ::testing::TestWithParam<bool> {};

TEST_P(JobCrashTest, KilledAtAnyInstantTheDataSurvives) {
    const bool fallback = GetParam();
    constexpr int kKills = 40;
    constexpr auto kTimeBudget = 15s;
    constexpr std::uint64_t kSeed = 0x5eed2024;
    std::printf("crash test seed: %#llx\n", static_cast<unsigned long long>(kSeed));

    const jobtest::JobFolder folder;
    const std::string data = jobtest::random_bytes(3 << 20, kSeed);

    // One cycle in this process, to spread the kills over a whole cycle of
    // the child on this machine, whatever its speed.
    const std::string calibration = folder.path("calibration");
    jobtest::write_bytes(calibration, data);
    const auto cycle_start = std::chrono::steady_clock::now();
    ASSERT_EQ(core::encrypt(calibration, kPassword), JobOutcome::succeeded());
    ASSERT_EQ(core::decrypt(calibration + ".enc", kPassword), JobOutcome::succeeded());
    const auto cycle = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - cycle_start);
    std::filesystem::remove(calibration);
    const auto longest_delay =
        std::clamp(2 * cycle + std::chrono::microseconds(20ms), std::chrono::microseconds(5ms),
                   std::chrono::microseconds(500ms));
    std::printf("one cycle took %lld us; kills within %lld us of the start\n",
                static_cast<long long>(cycle.count()),
                static_cast<long long>(longest_delay.count()));

    const std::string plain = folder.path("data.bin");
    const std::string companion = plain + ".enc";
    jobtest::write_bytes(plain, data, 0644);

    std::mt19937_64 random(kSeed);
    std::uniform_int_distribution<long long> delay_us(0, longest_delay.count());
    const auto test_start = std::chrono::steady_clock::now();
    int kills = 0, temporaries = 0, changes = 0, both = 0, placeholders = 0;
    bool plain_before = true;
    for (; kills < kKills && std::chrono::steady_clock::now() - test_start < kTimeBudget; ++kills) {
        const long long delay = delay_us(random);
        SCOPED_TRACE(::testing::Message() << "kill " << kills + 1 << " after " << delay << " us");
        {
            Child child(folder.dir(), fallback);
            ASSERT_EQ(child.spawn_error(), 0) << "cannot start " << JOB_CRASH_CHILD;
            std::this_thread::sleep_for(std::chrono::microseconds(delay));
            const int status = child.kill_now();
            ASSERT_TRUE(WIFSIGNALED(status))
                << "the child ended by itself with exit code " << WEXITSTATUS(status);
        }

        // Only the fallback publish may leave a placeholder, and only beside a complete other name.
        if (fallback && present(plain) && present(companion)) {
            for (const std::string* name : {&plain, &companion}) {
                if (!is_placeholder(*name)) continue;
                ++placeholders;
                std::filesystem::remove(*name);
                break;
            }
        }
        const bool has_plain = present(plain);
        const bool has_companion = present(companion);
        ASSERT_TRUE(has_plain || has_companion) << "both the file and its companion are gone";
        if (has_plain) {
            ASSERT_TRUE(jobtest::is_regular(plain));
            ASSERT_EQ(read_bytes(plain), data) << "the plain file is not complete";
            EXPECT_EQ(jobtest::octal(jobtest::mode_of(plain)), "0644");
        }
        if (has_companion) {
            ASSERT_TRUE(jobtest::is_regular(companion));
            const std::string token = read_bytes(companion);
            try {
                ASSERT_EQ(jobtest::decrypt_token(token, kPassword), data)
                    << "the companion decrypts to other bytes";
            } catch (const core::BadTokenError&) {
                FAIL() << "the companion (" << token.size() << " bytes) is not a complete token";
            }
            // Decryption clears the read-only mark before it reads.
            const mode_t mode = jobtest::mode_of(companion);
            EXPECT_TRUE(mode == 0444 || mode == 0644) << jobtest::octal(mode);
        }

        // A killed job may leave its temporary file; clear it away, and keep
        // a single input for the next child.
        for (const std::string& name : folder.names()) {
            if (name == "data.bin" || name == "data.bin.enc") continue;
            EXPECT_TRUE(is_our_temporary(name, jobtest::mode_of(folder.path(name))))
                << "left: " << name << " " << jobtest::octal(jobtest::mode_of(folder.path(name)));
            ++temporaries;
            std::filesystem::remove(folder.path(name));
        }
        if (has_plain && has_companion) {
            ++both;
            std::filesystem::remove(companion);
        }
        if (has_plain != plain_before) ++changes;
        plain_before = has_plain;
    }
    std::printf(
        "%d kills%s: %d changed which file is present, %d left both, %d temporary files cleared, "
        "%d placeholders cleared\n",
        kills, fallback ? " (fallback publish)" : "", changes, both, temporaries, placeholders);
    // If no job ever completed, the kills never met a job at work.
    EXPECT_GT(changes, 0) << "no job completed between kills";
}

INSTANTIATE_TEST_SUITE_P(Publish, JobCrashTest, ::testing::Bool(),
                         [](const auto& p) { return p.param ? "FallbackPublish" : "Native"; });

}  // namespace
