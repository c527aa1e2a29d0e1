// The writer that takes a large output past the page cache: whatever the
// pieces, whether appended or filled in place, the file must hold exactly
// the bytes in order, the descriptor must be back to cached writes, and a
// failed write must come back as a failure naming the file.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "core/files/direct_output_posix.h"
#include "core/files/file_system.h"
#include "tests/core/job_test_support.h"

namespace {

using core::DirectOutput;
using jobtest::random_bytes;
using jobtest::read_bytes;

constexpr std::size_t kChunk = DirectOutput::kChunkSize;

// A file on the build's own disk: the temporary folder may be a tmpfs, which
// takes no direct writes.
class DirectOutputTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = DIRECT_OUTPUT_TEST_DIR "/direct-XXXXXX";
        ASSERT_NE(::mkstemp(pattern.data()), -1) << std::strerror(errno);
        path_ = pattern;
        fd_ = ::open(path_.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd_, 0);
        output_ = DirectOutput::start(fd_, 0, "shown name");
        if (!output_)
            GTEST_SKIP() << "the build folder's file system states no direct-I/O alignment";
    }
    void TearDown() override {
        output_.reset();
        if (fd_ >= 0) ::close(fd_);
        ::unlink(path_.c_str());
    }

    // Appends `data` in pieces of the given sizes, cycled: every odd piece
    // filled in place, every even one appended from a buffer.
    void write_in_pieces(const std::string& data, const std::vector<std::size_t>& sizes) {
        std::size_t done = 0;
        for (std::size_t i = 0; done < data.size(); ++i) {
            const std::size_t n = std::min(sizes[i % sizes.size()], data.size() - done);
            const auto* bytes = reinterpret_cast<const std::uint8_t*>(data.data() + done);
            if (i % 2 == 1 && n <= DirectOutput::kMaxArea) {
                const std::span<std::uint8_t> area = output_->area(n);
                ASSERT_EQ(area.size(), n);
                std::memcpy(area.data(), bytes, n);
                output_->commit(n);
            } else {
                output_->append({bytes, n});
            }
            done += n;
        }
    }

    // Where the file first differs from `data`, or "same".
    std::string difference_from(const std::string& data) const {
        const std::string file = read_bytes(path_);
        const auto [at, unused] = std::mismatch(file.begin(), file.end(), data.begin(), data.end());
        if (file.size() == data.size() && at == file.end()) return "same";
        return "the file has " + std::to_string(file.size()) + " bytes of " +
               std::to_string(data.size()) + ", first differing at " +
               std::to_string(at - file.begin());
    }

    std::string path_;
    int fd_ = -1;
    std::unique_ptr<DirectOutput> output_;
};

TEST_F(DirectOutputTest, TheFileHoldsEveryByteInOrderWhateverThePieces) {
    struct Case {
        const char* name;
        std::size_t size;
        std::vector<std::size_t> pieces;
    };
    const Case cases[] = {
        {"nothing", 0, {1}},
        {"less than an alignment unit", 100, {7}},
        {"a chunk less one byte", kChunk - 1, {174764, 1}},
        {"exactly a chunk", kChunk, {kChunk / 8}},
        {"pieces larger than an area", 3 * kChunk + 1, {kChunk / 2 + 3}},
        {"a chunk and one byte", kChunk + 1, {DirectOutput::kMaxArea}},
        {"areas running over chunk ends", 5 * kChunk + 4097, {DirectOutput::kMaxArea, 174764}},
        {"more chunks than the ring holds", (DirectOutput::kChunks + 3) * kChunk + 17, {174764}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(::ftruncate(fd_, 0), 0);
        const std::string data = random_bytes(c.size, c.size);
        write_in_pieces(data, c.pieces);
        output_->finish();
        EXPECT_EQ(difference_from(data), "same");
        EXPECT_EQ(::fcntl(fd_, F_GETFL) & O_DIRECT, 0) << "finish leaves the descriptor cached";
        output_ = DirectOutput::start(fd_, 0, "shown name");
        ASSERT_TRUE(output_);
    }
}

// A descriptor opened for reading only: every write fails with EBADF.
TEST_F(DirectOutputTest, AFailedWriteIsAFileErrorNamingTheFile) {
    const int read_only = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(read_only, 0);
    std::unique_ptr<DirectOutput> output = DirectOutput::start(read_only, 0, "the/output.enc");
    ASSERT_TRUE(output);
    const std::string data = random_bytes(3 * kChunk + 5, 1);
    try {
        output->append({reinterpret_cast<const std::uint8_t*>(data.data()), data.size()});
        output->finish();
        ADD_FAILURE() << "writing through a read-only descriptor succeeded";
    } catch (const core::FileError& error) {
        EXPECT_NE(std::string(error.what()).find("Cannot write \"the/output.enc\""),
                  std::string::npos)
            << error.what();
    }
    output.reset();
    ::close(read_only);
}

// A job that fails drops the output: what is still queued is not written,
// and nothing hangs.
TEST_F(DirectOutputTest, DroppedUnfinishedItEndsWithoutWaitingForTheRest) {
    const std::string data = random_bytes(6 * kChunk, 2);
    output_->append({reinterpret_cast<const std::uint8_t*>(data.data()), data.size()});
    output_.reset();
    EXPECT_EQ(::fcntl(fd_, F_GETFL) & O_DIRECT, 0) << "dropped, it leaves the descriptor cached";
}

}  // namespace
