// The writer that takes a large output past the page cache: whatever the
// pieces, whether appended or filled in place, the file must hold exactly
// the bytes in order, the descriptor must be back to cached writes, and a
// failed write must come back as a failure naming the file. And the
// read-back that follows it: every byte once, in order, whatever the size,
// past the cache or through an emptied one, the job's descriptor as it was.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/files/direct_output_posix.h"
#include "core/files/file_system.h"
#include "tests/core/job_test_support.h"

namespace {

using core::DirectOutput;
using jobtest::random_bytes;
using jobtest::read_bytes;
using jobtest::write_bytes;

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

// ---------------------------------------------------------------------------
// The read-back

constexpr std::size_t kPiece = 4 << 20;  // the read-back's piece

// A synced file of `size` bytes in `dir`, opened as the job holds its output.
class ReadBackFile {
  public:
    ReadBackFile(const std::string& dir, std::size_t size) : data_(random_bytes(size, 7)) {
        std::string pattern = dir + "/read-back-XXXXXX";
        const int made = ::mkstemp(pattern.data());
        if (made < 0) throw std::runtime_error("no temporary file in " + dir);
        ::close(made);
        path_ = pattern;
        write_bytes(path_, data_);
        fd_ = ::open(path_.c_str(), O_RDWR | O_CLOEXEC);
        ::fsync(fd_);
    }
    ~ReadBackFile() {
        ::close(fd_);
        ::unlink(path_.c_str());
    }
    int fd() const { return fd_; }
    const std::string& data() const { return data_; }

    // What the read-back hands over, the largest piece it handed at once, and
    // whether the job's own descriptor was switched to direct reads meanwhile.
    struct ReadBack {
        std::string bytes;
        std::size_t largest = 0;
        bool switched = false;
    };
    ReadBack read_back(std::uint64_t size) const {
        ReadBack got;
        core::read_back_from_disk(fd_, size, "shown name", [&](std::span<const std::uint8_t> b) {
            got.bytes.append(reinterpret_cast<const char*>(b.data()), b.size());
            got.largest = std::max(got.largest, b.size());
            got.switched = got.switched || (::fcntl(fd_, F_GETFL) & O_DIRECT) != 0;
        });
        return got;
    }

  private:
    std::string data_;
    std::string path_;
    int fd_ = -1;
};

// Past the cache on the build's disk; through the emptied cache on a tmpfs,
// which takes no direct reads.
std::vector<std::string> read_back_folders() {
    std::vector<std::string> folders = {DIRECT_OUTPUT_TEST_DIR};
    if (std::filesystem::is_directory("/dev/shm")) folders.push_back("/dev/shm");
    return folders;
}

// Around the piece's edges: one read, the overlapped reads, a short last one.
TEST(ReadBack, GivesEveryByteOnceInOrderWhateverTheSize) {
    const std::size_t sizes[] = {0, 1, 4095, kPiece - 1, kPiece, kPiece + 1, 9 * kPiece + 17};
    for (const std::string& dir : read_back_folders()) {
        for (const std::size_t size : sizes) {
            SCOPED_TRACE(dir + ", " + std::to_string(size) + " bytes");
            const ReadBackFile file(dir, size);
            const int flags = ::fcntl(file.fd(), F_GETFL);
            const auto got = file.read_back(size);
            EXPECT_TRUE(got.bytes == file.data()) << "got " << got.bytes.size() << " bytes";
            EXPECT_LE(got.largest, kPiece);
            EXPECT_EQ(::fcntl(file.fd(), F_GETFL), flags) << "the job's descriptor changed";
            // Past the cache through a descriptor of its own: the job's stays as it is.
            EXPECT_FALSE(got.switched);
        }
    }
}

// A disk that holds fewer bytes than were written ends the read-back early:
// the digest then tells, not a hang or a read past the end.
TEST(ReadBack, AFileShorterThanAskedGivesWhatItHolds) {
    for (const std::string& dir : read_back_folders()) {
        SCOPED_TRACE(dir);
        const ReadBackFile file(dir, 3 * kPiece + 5);
        EXPECT_TRUE(file.read_back(5 * kPiece).bytes == file.data());
    }
}

// The digest's failure (out of memory, say) comes out of the read-back,
// whose reading thread ends with it, and leaves the descriptor as it was.
TEST(ReadBack, AFailureOfTheTakerComesOutAndEndsTheReads) {
    for (const std::string& dir : read_back_folders()) {
        SCOPED_TRACE(dir);
        const ReadBackFile file(dir, 6 * kPiece);
        const int flags = ::fcntl(file.fd(), F_GETFL);
        std::size_t calls = 0;
        const auto take = [&](std::span<const std::uint8_t>) {
            if (++calls == 2) throw std::runtime_error("taker failed");
        };
        EXPECT_THROW(core::read_back_from_disk(file.fd(), 6 * kPiece, "shown name", take),
                     std::runtime_error);
        EXPECT_EQ(calls, 2u);
        EXPECT_EQ(::fcntl(file.fd(), F_GETFL), flags);
    }
}

// A read that fails (here: through a descriptor opened for writing only,
// on a tmpfs, where the read-back reads through the job's own) is a failure
// naming the file.
TEST(ReadBack, AReadThatFailsIsAFileErrorNamingTheFile) {
    if (!std::filesystem::is_directory("/dev/shm")) GTEST_SKIP() << "no /dev/shm";
    const ReadBackFile file("/dev/shm", kPiece + 1);
    const int write_only =
        ::open(("/proc/self/fd/" + std::to_string(file.fd())).c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(write_only, 0);
    try {
        core::read_back_from_disk(write_only, kPiece + 1, "shown name",
                                  [](std::span<const std::uint8_t>) {});
        ADD_FAILURE() << "no failure";
    } catch (const core::FileError& error) {
        EXPECT_NE(std::string(error.what()).find("shown name"), std::string::npos) << error.what();
    }
    ::close(write_only);
}

}  // namespace
