#include "jobs.h"

#include <algorithm>
#include <array>
#include <exception>
#include <new>
#include <span>
#include <string_view>

#include "core/base/secret.h"
#include "core/base/utf8.h"
#include "core/cipher/fernet.h"
#include "core/cipher/fernet_decryption.h"
#include "core/cipher/fernet_encryption.h"
#include "core/cipher/key.h"
#include "core/files/file_replacement.h"
#include "slice_pipeline.h"

namespace core {

namespace {

constexpr std::size_t kSuffixCharacters = 4;

std::string_view as_text(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The checks both the job and its refusal run, so their texts cannot drift.
FileReplacement open_encryption(FileSystem& fs, const std::string& file_path) {
    return FileReplacement(fs, "encrypt", file_path, companion_path(file_path), "companion",
                           FinalAccess::ReadOnly, InputMark::Kept);
}

std::string restored_path_or_fail(const std::string& file_path) {
    std::optional<std::string> output = restored_path(file_path);
    if (!output) {
        throw FileError(failure_text(
            "decrypt", file_path,
            "the name is too short: the restored file is named by dropping its last four "
            "characters"));
    }
    return *output;
}

FileReplacement open_decryption(FileSystem& fs, const std::string& file_path,
                                const std::string& output) {
    return FileReplacement(fs, "decrypt", file_path, output, "restored file", FinalAccess::Writable,
                           InputMark::Cleared);
}

// The ring between the two stages: slices small enough to stay in a core's
// cache while one stage passes over them, and 16 MiB of them in all, so that
// the limiting stage never waits for the other's slower moments. The writer's
// stalls (the writeback of a block behind it reaching the disk, the release
// of its pages) last several milliseconds: a ring of 1 MiB filled up in each
// of them, and the two stages took turns instead of overlapping.
constexpr std::size_t kSliceSize = 128 * 1024;
constexpr std::size_t kMaxRingSlices = 128;

// A small file needs no more slices than it fills.
std::size_t ring_slices(std::uint64_t stream_size) {
    return static_cast<std::size_t>(
        std::clamp<std::uint64_t>(stream_size / kSliceSize + 2, 2, kMaxRingSlices));
}

SecretBytes ring_memory(FileSystem& fs, std::size_t slices, std::size_t slice_capacity) {
    return fs.large_buffer(SlicePipeline::memory_size(slices, slice_capacity));
}

// AES-CBC is one serial chain: it runs alone on the caller's thread, while
// the HMAC, the base64 encoding and the write follow on the second.
void encrypt_file(const std::string& file_path, std::string_view password, FileSystem& fs) {
    const FernetCipher cipher(derive_key(password).view());
    FileReplacement job = open_encryption(fs, file_path);
    job.create_output(FernetCipher::token_size(job.input_size()));
    FernetChainEncryptor chain(cipher);
    FernetSealer sealer(cipher, chain.header());
    // The token's characters go straight where the file system takes them.
    const std::size_t text_room =
        FernetSealer::max_update_size(kSliceSize + FernetCipher::kBlockSize) +
        FernetSealer::kMaxFinishSize;
    constexpr std::size_t kCapacity = kSliceSize + FernetCipher::kBlockSize;
    SlicePipeline pipeline(
        ring_memory(fs, ring_slices(job.input_size()), kCapacity), kCapacity, [&](Slice& slice) {
            char* out = reinterpret_cast<char*>(job.output_area(text_room).data());
            std::size_t made = sealer.update({slice.data, slice.size}, out);
            if (slice.last) made += sealer.finish(out + made);
            job.write_output_area(made);
        });
    job.read_input(ReadAgain::No, [&](std::span<const std::uint8_t> data) {
        for (std::size_t offset = 0; offset < data.size(); offset += kSliceSize) {
            pipeline.check();
            Slice& slice = pipeline.next_free();
            slice.size = chain.update(
                data.subspan(offset, std::min(kSliceSize, data.size() - offset)), slice.data);
            pipeline.hand_over();
        }
    });
    Slice& slice = pipeline.next_free();
    slice.size = chain.finish(slice.data);
    slice.last = true;
    pipeline.hand_over();
    pipeline.finish();
    job.commit();
}

// Room for the ciphertext, which the plaintext never exceeds.
std::uint64_t plaintext_bound(std::uint64_t token_size) {
    const std::uint64_t decoded = token_size / 4 * 3;
    const std::uint64_t framing = FernetCipher::kHeaderSize + FernetCipher::kMacSize;
    return decoded > framing ? decoded - framing : 0;
}

// Characters of token per slice: they decode to about kSliceSize bytes.
constexpr std::size_t kTextSlice = kSliceSize / 3 * 4;
std::size_t mac_slice_capacity() { return FernetOpener::max_update_size(kTextSlice); }

// One read of the companion. The caller's thread decodes it, decrypts the
// ciphertext it hands on and writes that to the private temporary file; the
// second thread MACs the same bytes, the costliest part, meanwhile. Nothing is
// published before the whole HMAC has verified and the padding has been
// checked. Once the output fails (a full disk), writing stops but the MAC
// goes on to the end: a wrong password is told as such, whatever else went
// wrong.
class TokenDecryption {
  public:
    TokenDecryption(FileSystem& fs, FileReplacement& job, const FernetCipher& cipher)
        : job_(job),
          cipher_(cipher),
          opener_(cipher),
          pipeline_(ring_memory(fs, ring_slices(job.input_size() / 4 * 3), mac_slice_capacity()),
                    mac_slice_capacity(), [this](Slice& slice) {
                        opener_.mac({slice.data, slice.size});
                    }) {}

    void run() {
        try {
            job_.create_output(plaintext_bound(job_.input_size()));
        } catch (const FileError&) {
            output_failure_ = std::current_exception();
        }
        const FernetOpener::Block last = open_token();
        if (output_failure_) std::rethrow_exception(output_failure_);
        make_chain();
        std::uint8_t* out = job_.output_area(last.size()).data();
        job_.write_output_area(chain_->finish(last, out));
    }

  private:
    FernetOpener::Block open_token() {
        try {
            job_.read_input(ReadAgain::No, [&](std::span<const std::uint8_t> text) {
                for (std::size_t offset = 0; offset < text.size(); offset += kTextSlice)
                    open_piece(as_text(text).substr(offset, kTextSlice));
            });
            // Every MAC update is done before the opener's last step.
            pipeline_.finish();
            return opener_.finish();
        } catch (const BadTokenError&) {
            // A companion rewritten while it was read is no wrong password.
            job_.require_input_unchanged();
            throw;
        }
    }

    void open_piece(std::string_view text) {
        pipeline_.check();
        Slice& slice = pipeline_.next_free();
        slice.size = opener_.decode(text, slice.data);
        if (slice.size == 0) return;
        if (!output_failure_) decrypt_and_write(slice);
        pipeline_.hand_over();
    }

    void make_chain() {
        if (!chain_) chain_.emplace(cipher_, opener_.iv());
    }

    // The plaintext goes straight where the file system takes it; the slice
    // keeps the ciphertext for the MAC.
    void decrypt_and_write(const Slice& slice) {
        try {
            make_chain();
            chain_->update({slice.data, slice.size}, job_.output_area(slice.size).data());
            job_.write_output_area(slice.size);
        } catch (...) {
            output_failure_ = std::current_exception();
        }
    }

    FileReplacement& job_;
    const FernetCipher& cipher_;
    FernetOpener opener_;
    std::optional<FernetChainDecryptor> chain_;
    std::exception_ptr output_failure_;
    SlicePipeline pipeline_;  // last: its thread ends before the rest goes
};

void decrypt_file(const std::string& file_path, std::string_view password, FileSystem& fs) {
    const std::string output = restored_path_or_fail(file_path);
    const FernetCipher cipher(derive_key(password).view());
    FileReplacement job = open_decryption(fs, file_path, output);
    job.clear_input_read_only();
    TokenDecryption(fs, job, cipher).run();
    job.commit();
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

template <typename Checks>
std::optional<std::string> refusal(const char* action, const std::string& file_path,
                                   Checks checks) {
    const JobOutcome outcome = run_job(action, file_path, checks);
    if (outcome.status == JobStatus::Failed) return outcome.failure_text;
    return std::nullopt;
}

}  // namespace

std::string companion_path(const std::string& file_path) { return file_path + ".enc"; }

std::optional<std::string> restored_path(const std::string& companion) {
    const std::size_t separator = last_separator(companion);
    const std::size_t base_start = separator == std::string::npos ? 0 : separator + 1;
    std::size_t cut = companion.size();
    for (std::size_t dropped = 0; dropped < kSuffixCharacters; ++dropped) {
        if (cut <= base_start) return std::nullopt;
        do {
            --cut;
        } while (cut > base_start && is_utf8_continuation_byte(companion[cut]));
    }
    if (cut <= base_start) return std::nullopt;
    return companion.substr(0, cut);
}

std::optional<std::string> encrypt_refusal(const std::string& file_path, FileSystem& fs) {
    return refusal("encrypt", file_path,
                   [&] { const FileReplacement job = open_encryption(fs, file_path); });
}

std::optional<std::string> decrypt_refusal(const std::string& file_path, FileSystem& fs) {
    return refusal("decrypt", file_path, [&] {
        const FileReplacement job =
            open_decryption(fs, file_path, restored_path_or_fail(file_path));
    });
}

JobOutcome encrypt(const std::string& file_path, std::string_view password, FileSystem& fs) {
    return run_job("encrypt", file_path, [&] { encrypt_file(file_path, password, fs); });
}

JobOutcome decrypt(const std::string& file_path, std::string_view password, FileSystem& fs) {
    return run_job("decrypt", file_path, [&] { decrypt_file(file_path, password, fs); });
}

}  // namespace core
