// The jobs' two stages: round trips at the sizes where slices, the ring and
// the read pieces turn over, checked against the one-shot cipher; the
// failures of either stage; and the ring itself without a second thread.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "core/slice_pipeline.h"
#include "forwarding_file_system.h"
#include "job_test_support.h"

namespace {

using core::JobOutcome;
using jobtest::fails_naming;
using jobtest::JobFolder;
using jobtest::kPassword;
using jobtest::Names;
using jobtest::read_bytes;
using jobtest::write_bytes;

constexpr std::size_t kSlice = 128 * 1024;   // the jobs' slice of plaintext
constexpr std::size_t kRing = 128 * kSlice;  // a whole ring of them (16 MiB)
constexpr std::size_t kPiece = 512 << 10;    // what one read hands over

std::vector<std::uint8_t> as_bytes(const std::string& text) { return {text.begin(), text.end()}; }

const core::FernetCipher& cipher() {
    static const core::FernetCipher instance(core::derive_key(kPassword).view());
    return instance;
}

// ---------------------------------------------------------------------------
// Round trips against the one-shot cipher

class PipelineRoundTrip : public ::testing::TestWithParam<std::size_t> {
  protected:
    JobFolder folder_;
};

TEST_P(PipelineRoundTrip, EncryptionGivesATokenTheOneShotCipherOpens) {
    const std::string data = jobtest::random_bytes(GetParam(), GetParam());
    const std::string plain = folder_.path("data.bin");
    write_bytes(plain, data);
    ASSERT_EQ(core::encrypt(plain, kPassword), JobOutcome::succeeded());
    const std::string token = read_bytes(plain + ".enc");
    EXPECT_EQ(token.size(), core::FernetCipher::token_size(data.size()));
    EXPECT_EQ(cipher().decrypt(token), as_bytes(data));
}

TEST_P(PipelineRoundTrip, DecryptionRestoresWhatTheOneShotCipherSealed) {
    const std::string data = jobtest::random_bytes(GetParam(), GetParam() + 1);
    const std::string companion = folder_.path("data.bin.enc");
    write_bytes(companion, cipher().encrypt(as_bytes(data)), 0444);
    ASSERT_EQ(core::decrypt(companion, kPassword), JobOutcome::succeeded());
    EXPECT_EQ(read_bytes(folder_.path("data.bin")), data);
    EXPECT_EQ(folder_.names(), Names{"data.bin"});
}

INSTANTIATE_TEST_SUITE_P(SliceRingAndPieceBoundaries, PipelineRoundTrip,
                         ::testing::Values(0, 1, 15, 16, 17, kSlice - 1, kSlice, kSlice + 1,
                                           kRing - 16, kRing, kRing + 1, 2 * kRing + 33, kPiece - 1,
                                           kPiece, kPiece + 1, 3 * kPiece + 12345),
                         [](const auto& p) { return "bytes_" + std::to_string(p.param); });

// The MAC runs on the second thread while the first decrypts and writes: a
// change anywhere, in the first slice, at a slice's edge, late in the stream
// or in the tag, is told as a wrong password and leaves nothing behind.
TEST(ChangedToken, AChangeAnywhereIsAWrongPasswordAndLeavesNothing) {
    JobFolder folder;
    const std::string companion = folder.path("big.bin.enc");
    const std::string token =
        cipher().encrypt(as_bytes(jobtest::random_bytes(3 * kPiece + 999, 8)));
    const std::size_t text_slice = kSlice / 3 * 4;  // characters that decode to one slice
    const std::size_t positions[] = {40,
                                     text_slice - 1,
                                     text_slice,
                                     5 * text_slice + 2,
                                     token.size() / 2,
                                     token.size() - 80,
                                     token.size() - 10};
    for (const std::size_t at : positions) {
        SCOPED_TRACE("character " + std::to_string(at));
        std::string changed = token;
        changed[at] = changed[at] == 'A' ? 'B' : 'A';
        write_bytes(companion, changed, 0444);
        EXPECT_EQ(core::decrypt(companion, kPassword), JobOutcome::wrong_password());
        EXPECT_EQ(folder.names(), Names{"big.bin.enc"});
        EXPECT_EQ(read_bytes(companion), changed);
        jobtest::remove_file(companion);
    }
}

// ---------------------------------------------------------------------------
// A disk that fills up, a disk that cannot be read

// Writes fail with "No space left on device" once `room` bytes are written;
// with no room at all the reservation fails too. Its files are old, so that a
// wrong password's one read of the companion can be counted.
class FullDisk final : public jobtest::OldFilesFileSystem {
  public:
    explicit FullDisk(std::uint64_t room) : room_(room) {}
    void reserve(core::FileHandle& file, std::uint64_t size) override {
        if (room_ == 0) full(file);
        inner().reserve(file, size);
    }
    void write(core::FileHandle& file, std::span<const std::uint8_t> bytes) override {
        if (written_ + bytes.size() > room_) full(file);
        written_ += bytes.size();
        inner().write(file, bytes);
    }
    std::size_t read(core::FileHandle& file, std::uint64_t offset, std::span<std::uint8_t> out,
                     core::ReadAgain again) override {
        const std::size_t got = inner().read(file, offset, out, again);
        bytes_read += got;
        return got;
    }
    std::uint64_t bytes_read = 0;  // on the reading thread only

  private:
    [[noreturn]] static void full(const core::FileHandle& file) {
        throw core::FileError(core::failure_text("write", file.shown_as, std::strerror(ENOSPC)));
    }
    std::uint64_t room_;
    std::uint64_t written_ = 0;  // on the writing thread only
};

struct FullDiskCase {
    const char* name;
    std::uint64_t room;
    bool right_password;
};

class FullDiskDecryption : public ::testing::TestWithParam<FullDiskCase> {
  protected:
    JobFolder folder_;
};

// Writing stops at the failure, the MAC reads on to the end: a wrong password
// says so, the right one reports the full disk; nothing is left either way.
TEST_P(FullDiskDecryption, AWrongPasswordIsToldAsSuchAndNothingIsLeft) {
    const std::string data = jobtest::random_bytes(3 * kPiece + 999, 5);
    const std::string companion = folder_.path("big.bin.enc");
    const std::string token = cipher().encrypt(as_bytes(data));
    write_bytes(companion, token, 0444);
    FullDisk fs(GetParam().room);
    const JobOutcome outcome =
        core::decrypt(companion, GetParam().right_password ? kPassword : "wrong", fs);
    if (GetParam().right_password) {
        EXPECT_TRUE(fails_naming(outcome, folder_.path("big.bin")));
        EXPECT_NE(outcome.failure_text.find(std::strerror(ENOSPC)), std::string::npos)
            << outcome.failure_text;
    } else {
        EXPECT_EQ(outcome, JobOutcome::wrong_password());
    }
    EXPECT_EQ(fs.bytes_read, token.size());
    EXPECT_EQ(folder_.names(), Names{"big.bin.enc"});
    EXPECT_EQ(read_bytes(companion), token);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FullDiskDecryption,
    ::testing::Values(FullDiskCase{"NoRoomToReserve_WrongPassword", 0, false},
                      FullDiskCase{"NoRoomToReserve_RightPassword", 0, true},
                      FullDiskCase{"FullAfterAFewSlices_WrongPassword", 3 * kSlice + 7, false},
                      FullDiskCase{"FullAfterAFewSlices_RightPassword", 3 * kSlice + 7, true}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(FullDiskEncryption, FailsNamingTheCompanionAndKeepsTheInput) {
    JobFolder folder;
    const std::string data = jobtest::random_bytes(2 * kPiece, 6);
    const std::string plain = folder.path("big.bin");
    write_bytes(plain, data);
    FullDisk fs(5 * kSlice);
    EXPECT_TRUE(fails_naming(core::encrypt(plain, kPassword, fs), plain + ".enc"));
    EXPECT_EQ(folder.names(), Names{"big.bin"});
    EXPECT_EQ(read_bytes(plain), data);
}

// The second read piece cannot be read: the other stage has been writing meanwhile.
class FailingSecondRead final : public jobtest::ForwardingFileSystem {
  public:
    std::size_t read(core::FileHandle& file, std::uint64_t offset, std::span<std::uint8_t> out,
                     core::ReadAgain again) override {
        if (offset > 0)
            throw core::FileError(core::failure_text("read", file.shown_as, std::strerror(EIO)));
        return inner().read(file, offset, out, again);
    }
};

TEST(ReadFailure, EitherJobFailsNamingItsInputLeavesNothingAndTheNextJobSucceeds) {
    JobFolder folder;
    const std::string data = jobtest::random_bytes(2 * kPiece, 7);
    const std::string plain = folder.path("big.bin");
    write_bytes(plain, data);
    FailingSecondRead fs;
    EXPECT_TRUE(fails_naming(core::encrypt(plain, kPassword, fs), plain));
    EXPECT_EQ(folder.names(), Names{"big.bin"});
    ASSERT_EQ(core::encrypt(plain, kPassword), JobOutcome::succeeded());
    EXPECT_TRUE(fails_naming(core::decrypt(plain + ".enc", kPassword, fs), plain + ".enc"));
    EXPECT_EQ(folder.names(), Names{"big.bin.enc"});
    ASSERT_EQ(core::decrypt(plain + ".enc", kPassword), JobOutcome::succeeded());
    EXPECT_EQ(read_bytes(plain), data);
}

// ---------------------------------------------------------------------------
// The ring on its own

std::jthread no_thread(std::function<void(std::stop_token)>) {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
}

// Hands `count` slices numbered 0.. over and returns the numbers consumed, in order.
std::vector<std::size_t> pass_numbers(std::size_t count, const core::StartThread& start,
                                      bool* threaded) {
    std::vector<std::size_t> seen;
    core::SlicePipeline pipeline(
        3, sizeof(std::size_t),
        [&](core::Slice& slice) {
            std::size_t n = 0;
            std::memcpy(&n, slice.data, sizeof n);
            seen.push_back(n);
        },
        start);
    *threaded = pipeline.threaded();
    for (std::size_t n = 0; n < count; ++n) {
        core::Slice& slice = pipeline.next_free();
        std::memcpy(slice.data, &n, sizeof n);
        slice.size = sizeof n;
        pipeline.hand_over();
    }
    pipeline.finish();
    return seen;
}

TEST(SliceRing, WithOrWithoutASecondThreadEverySliceIsConsumedOnceInOrder) {
    std::vector<std::size_t> expected(1000);
    for (std::size_t n = 0; n < expected.size(); ++n) expected[n] = n;
    bool threaded = false;
    EXPECT_EQ(pass_numbers(expected.size(), core::start_thread, &threaded), expected);
    EXPECT_TRUE(threaded);
    EXPECT_EQ(pass_numbers(expected.size(), no_thread, &threaded), expected);
    EXPECT_FALSE(threaded) << "the thread that could not start was taken as running";
}

// The slices share one block of memory: one of an odd capacity must not run
// into the next while the consumer still reads it.
TEST(SliceRing, SlicesOfAnOddCapacityKeepTheirBytesWhileOthersAreFilled) {
    constexpr std::size_t kCapacity = 100;
    std::vector<std::size_t> damaged;
    std::size_t consumed = 0;
    core::SlicePipeline pipeline(5, kCapacity, [&](core::Slice& slice) {
        const auto mark = static_cast<std::uint8_t>(consumed % 251);
        if (slice.size != kCapacity ||
            !std::all_of(slice.data, slice.data + kCapacity, [&](auto b) { return b == mark; }))
            damaged.push_back(consumed);
        ++consumed;
    });
    ASSERT_TRUE(pipeline.threaded());
    for (std::size_t n = 0; n < 2000; ++n) {
        core::Slice& slice = pipeline.next_free();
        std::fill(slice.data, slice.data + kCapacity, static_cast<std::uint8_t>(n % 251));
        slice.size = kCapacity;
        pipeline.hand_over();
    }
    pipeline.finish();
    EXPECT_EQ(consumed, 2000u);
    EXPECT_TRUE(damaged.empty()) << damaged.size() << " slices changed while queued, the first "
                                 << damaged.front();
}

class SliceRingFailure : public ::testing::TestWithParam<bool> {};

// After the consumer fails, the producer never waits on a full ring, the
// failure comes back from check() and finish(), and later slices are dropped.
TEST_P(SliceRingFailure, TheConsumersFailureComesBackAndLaterSlicesAreDropped) {
    std::atomic<int> consumed{0};
    core::SlicePipeline pipeline(
        2, 1,
        [&](core::Slice&) {
            if (++consumed == 3) throw std::runtime_error("disk gone");
        },
        GetParam() ? core::StartThread(core::start_thread) : core::StartThread(no_thread));
    for (int n = 0; n < 200; ++n) {
        pipeline.next_free();
        pipeline.hand_over();
    }
    EXPECT_THROW(pipeline.finish(), std::runtime_error);
    EXPECT_TRUE(pipeline.consumer_failed());
    EXPECT_THROW(pipeline.check(), std::runtime_error);
    EXPECT_EQ(consumed, 3);
}

// A producer that fails leaves with slices still in the ring: the pipeline's
// end stops the consumer, drops what it has not begun and joins it, so no
// consumer is still at work once the job has returned.
TEST(SliceRingStop, AProducerThatLeavesEarlyStopsAndJoinsTheConsumer) {
    std::atomic<int> started{0}, finished{0};
    {
        core::SlicePipeline pipeline(4, 1, [&](core::Slice&) {
            ++started;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            ++finished;
        });
        ASSERT_TRUE(pipeline.threaded());
        for (int n = 0; n < 3; ++n) {
            pipeline.next_free();
            pipeline.hand_over();
        }
        while (started == 0) std::this_thread::yield();
    }
    EXPECT_EQ(finished.load(), started.load());
    EXPECT_EQ(started, 1) << "slices were consumed after the producer had left";
}

INSTANTIATE_TEST_SUITE_P(Threads, SliceRingFailure, ::testing::Bool(),
                         [](const auto& p) { return p.param ? "TwoThreads" : "OneThread"; });

}  // namespace
