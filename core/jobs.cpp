#include "jobs.h"

#include <new>
#include <span>
#include <stop_token>
#include <system_error>
#include <thread>

#include "fernet.h"
#include "key.h"

namespace core {

namespace {

constexpr std::size_t kSuffixCharacters = 4;

bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

[[noreturn]] void fail(const std::string& action, const std::string& path, const std::string& why) {
    throw FileError(failure_text(action, path, why));
}

// An input opened and mapped whole; released when the job leaves its scope.
class MappedInput {
  public:
    MappedInput(FileSystem& fs, const std::string& path) : fs_(fs), file_(fs.open_input(path)) {
        try {
            region_ = fs_.map_input(file_);
        } catch (...) {
            release_quietly();
            throw;
        }
    }
    ~MappedInput() { release_quietly(); }
    MappedInput(const MappedInput&) = delete;
    MappedInput& operator=(const MappedInput&) = delete;

    std::span<const std::uint8_t> bytes() const {
        return {static_cast<const std::uint8_t*>(region_.data), region_.size};
    }
    std::string_view text() const { return {static_cast<const char*>(region_.data), region_.size}; }
    std::size_t size() const { return region_.size; }
    const FileHandle& file() const { return file_; }
    const MappedRegion& region() const { return region_; }
    // Closes the input before the next step, reporting what goes wrong.
    void release() {
        fs_.unmap(file_, region_);
        fs_.close(file_);
    }

  private:
    void release_quietly() noexcept {
        try {
            release();
        } catch (...) {  // nothing was written through it; a failed release loses nothing
        }
    }

    FileSystem& fs_;
    FileHandle file_;
    MappedRegion region_;
};

// The output under a temporary name beside its final one. It reaches its final
// name only through publish(); until then any failure removes it.
class PendingOutput {
  public:
    PendingOutput(FileSystem& fs, const std::string& final_path, std::size_t size)
        : fs_(fs),
          final_path_(final_path),
          file_(fs.create_temp_beside(final_path)),
          reserved_(size) {
        try {
            fs_.reserve(file_, size);
            region_ = fs_.map_output(file_, size);
        } catch (...) {
            discard();
            throw;
        }
        start_preparing();
    }
    ~PendingOutput() {
        if (!published_) discard();
    }
    PendingOutput(const PendingOutput&) = delete;
    PendingOutput& operator=(const PendingOutput&) = delete;

    std::span<std::uint8_t> bytes() {
        return {static_cast<std::uint8_t*>(region_.data), region_.size};
    }
    std::span<char> chars() { return {static_cast<char*>(region_.data), region_.size}; }
    const FileHandle& file() const { return file_; }

    // Flushes the content at `size` bytes, then gives it its final name and mode.
    void publish(std::size_t size, bool read_only) {
        stop_preparing();
        fs_.unmap(file_, region_);
        if (size != reserved_) fs_.truncate(file_, size);
        if (read_only) mark_read_only();
        fs_.sync(file_);
        fs_.close(file_);
        fs_.publish(file_.path, final_path_);
        published_ = true;
        fs_.sync_folder_of(final_path_);
    }

  private:
    // The companion is read-only when it can be made so; a failure here loses
    // nothing and the job carries on, as it does when the mark cannot be cleared.
    void mark_read_only() {
        try {
            fs_.make_read_only(file_);
        } catch (const FileError&) {
        }
    }

    // Fresh pages cost more to fault in than the cipher takes to fill them:
    // a helper thread faults them in ahead of the writer, on another core.
    void start_preparing() {
        if (region_.data == nullptr) return;
        try {
            preparer_ = std::jthread([this](std::stop_token stop) {
                for (std::size_t offset = 0; offset < region_.size && !stop.stop_requested();
                     offset += kPrepareStep)
                    fs_.prepare_pages(region_, offset, kPrepareStep);
            });
        } catch (const std::system_error&) {  // no thread: the writer faults pages in itself
        }
    }

    void stop_preparing() noexcept {
        if (!preparer_.joinable()) return;
        preparer_.request_stop();
        preparer_.join();
    }

    void discard() noexcept {
        stop_preparing();
        try {
            fs_.unmap(file_, region_);
        } catch (...) {
        }
        try {
            fs_.close(file_);
        } catch (...) {
        }
        try {
            fs_.remove(file_.path);
        } catch (...) {  // a stray temporary file costs space, never data
        }
    }

    FileSystem& fs_;
    std::string final_path_;
    FileHandle file_;
    std::size_t reserved_;
    // Small steps, so the helper holds the process's memory-map lock only for
    // a few milliseconds even where fresh memory is slow.
    static constexpr std::size_t kPrepareStep = 1 << 20;

    MappedRegion region_;
    bool published_ = false;
    std::jthread preparer_;
};

// Feeds the cipher from the input mapping and keeps the resident memory near
// the output's size: input pages are dropped once used, and finished output
// goes to disk meanwhile, so the final sync waits for little.
class MappedSliceIo final : public SliceIo {
  public:
    MappedSliceIo(FileSystem& fs, const MappedInput& input, const PendingOutput& output)
        : fs_(fs), input_(input), output_(output) {}

    void copy_in(void* to, const void* from, std::size_t size) override {
        if (!copy_from_mapping(to, from, size))
            fail("read", input_.file().shown_as,
                 "the file was shortened or could not be read while it was being read");
    }

    void progress(std::size_t input_done, std::size_t output_done) override {
        if (input_done >= released_ + kStep || input_done == input_.size()) {
            fs_.release_pages(input_.region(), released_, input_done - released_);
            released_ = input_done;
        }
        if (output_done >= written_ + kStep) {
            fs_.start_writeback(output_.file(), written_, output_done - written_);
            written_ = output_done;
        }
    }

  private:
    // Large enough that the system calls cost nothing, small enough to stay
    // far below the output's size.
    static constexpr std::size_t kStep = 8 << 20;

    FileSystem& fs_;
    const MappedInput& input_;
    const PendingOutput& output_;
    std::size_t released_ = 0;
    std::size_t written_ = 0;
};

void require_free_name(FileSystem& fs, const std::string& path) {
    if (fs.exists(path)) fail("create", path, "a file of that name already exists");
}

void encrypt_file(const std::string& file_path, std::string_view password, FileSystem& fs) {
    const FernetCipher cipher(derive_key(password).view());
    const std::string output = companion_path(file_path);
    MappedInput input(fs, file_path);
    require_free_name(fs, output);
    const std::size_t size = FernetCipher::token_size(input.size());
    PendingOutput companion(fs, output, size);
    MappedSliceIo io(fs, input, companion);
    cipher.encrypt_into(input.bytes(), companion.chars(), io);
    input.release();
    companion.publish(size, true);
    fs.remove(file_path);
}

void decrypt_file(const std::string& file_path, std::string_view password, FileSystem& fs) {
    const std::optional<std::string> output = restored_path(file_path);
    if (!output) {
        fail("decrypt", file_path,
             "the name is too short: the restored file is named by dropping its last four "
             "characters");
    }
    const FernetCipher cipher(derive_key(password).view());
    try {
        fs.set_read_only(file_path, false);
    } catch (const FileError&) {  // reading may still work; the read reports what matters
    }
    MappedInput input(fs, file_path);
    require_free_name(fs, *output);
    PendingOutput restored(fs, *output, FernetCipher::decrypt_buffer_size(input.size()));
    MappedSliceIo io(fs, input, restored);
    const std::size_t size = cipher.decrypt_into(input.text(), restored.bytes(), io);
    input.release();
    restored.publish(size, false);
    fs.remove(file_path);
}

template <typename Steps>
JobOutcome run_job(const char* action, const std::string& file_path, Steps steps) {
    try {
        steps();
        return JobOutcome::succeeded();
    } catch (const BadTokenError&) {
        return JobOutcome::wrong_password();
    } catch (const FileError& error) {
        return JobOutcome::failed(error.what());
    } catch (const std::bad_alloc&) {
        return JobOutcome::failed(failure_text(action, file_path, "not enough memory"));
    } catch (const std::exception& error) {
        return JobOutcome::failed(failure_text(action, file_path, error.what()));
    }
}

}  // namespace

std::string companion_path(const std::string& file_path) { return file_path + ".enc"; }

std::optional<std::string> restored_path(const std::string& companion) {
    const std::size_t slash = companion.rfind('/');
    const std::size_t base_start = slash == std::string::npos ? 0 : slash + 1;
    std::size_t cut = companion.size();
    for (std::size_t dropped = 0; dropped < kSuffixCharacters; ++dropped) {
        if (cut <= base_start) return std::nullopt;
        do {
            --cut;
        } while (cut > base_start && is_continuation_byte(companion[cut]));
    }
    if (cut <= base_start) return std::nullopt;
    return companion.substr(0, cut);
}

JobOutcome encrypt(const std::string& file_path, std::string_view password, FileSystem& fs) {
    return run_job("encrypt", file_path, [&] { encrypt_file(file_path, password, fs); });
}

JobOutcome decrypt(const std::string& file_path, std::string_view password, FileSystem& fs) {
    return run_job("decrypt", file_path, [&] { decrypt_file(file_path, password, fs); });
}

}  // namespace core
