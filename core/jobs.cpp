#include "jobs.h"

#include <array>
#include <new>
#include <span>
#include <string_view>

#include "fernet.h"
#include "file_replacement.h"
#include "key.h"
#include "secret.h"

namespace core {

namespace {

constexpr std::size_t kSuffixCharacters = 4;
bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

std::string_view as_text(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::span<const std::uint8_t> first(const SecretBytes& buffer, std::size_t size) {
    return {buffer.data(), size};
}

// The checks both the job and its refusal run, so their texts cannot drift.
FileReplacement open_encryption(FileSystem& fs, const std::string& file_path) {
    return FileReplacement(fs, "encrypt", file_path, companion_path(file_path),
                           FinalAccess::ReadOnly);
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
    return FileReplacement(fs, "decrypt", file_path, output, FinalAccess::Writable);
}

void encrypt_file(const std::string& file_path, std::string_view password, FileSystem& fs) {
    const FernetCipher cipher(derive_key(password).view());
    FileReplacement job = open_encryption(fs, file_path);
    job.create_output(FernetCipher::token_size(job.input_size()));
    FernetEncryptor encryptor(cipher);
    SecretBytes chars(FernetEncryptor::max_update_size(job.piece_size()) +
                      FernetEncryptor::kMaxFinishSize);
    char* out = reinterpret_cast<char*>(chars.data());
    job.read_input(ReadAgain::No, [&](std::span<const std::uint8_t> data) {
        job.write_output(first(chars, encryptor.update(data, out)));
    });
    job.write_output(first(chars, encryptor.finish(out)));
    job.commit();
}

using Tag = std::array<std::uint8_t, FernetCipher::kMacSize>;

// The whole token is checked before anything is written: a wrong password
// creates no file and costs one read of the companion.
Tag verify_token(FileReplacement& job, const FernetCipher& cipher) {
    FernetDecryptor verifier(cipher, FernetDecryptor::Pass::VerifyOnly);
    try {
        job.read_input(ReadAgain::Yes, [&](std::span<const std::uint8_t> text) {
            verifier.update(as_text(text), nullptr);
        });
        verifier.finish(nullptr);
    } catch (const BadTokenError&) {
        // A companion rewritten while it was read is no wrong password.
        job.require_input_unchanged();
        throw;
    }
    return verifier.token_tag();
}

// Room for the ciphertext, which the plaintext never exceeds.
std::uint64_t plaintext_bound(std::uint64_t token_size) {
    const std::uint64_t decoded = token_size / 4 * 3;
    const std::uint64_t framing = FernetCipher::kHeaderSize + FernetCipher::kMacSize;
    return decoded > framing ? decoded - framing : 0;
}

// The second read decrypts without computing the HMAC again, which would cost
// as much as the AES. A companion that changed since the first read is caught
// before the publish: by its identity (size, times, the file itself), and by
// the tag it carries; its output is then discarded, never published.
void decrypt_token(FileReplacement& job, const FernetCipher& cipher, const Tag& verified) {
    FernetDecryptor decryptor(cipher, FernetDecryptor::Pass::DecryptVerified);
    SecretBytes plain(FernetDecryptor::max_update_size(job.piece_size()));
    try {
        job.read_input(ReadAgain::No, [&](std::span<const std::uint8_t> text) {
            job.write_output(first(plain, decryptor.update(as_text(text), plain.data())));
        });
        job.write_output(first(plain, decryptor.finish(plain.data())));
    } catch (const BadTokenError&) {
        throw job.changed_while_read();
    }
    if (decryptor.token_tag() != verified) throw job.changed_while_read();
    job.require_input_unchanged();
}

void decrypt_file(const std::string& file_path, std::string_view password, FileSystem& fs) {
    const std::string output = restored_path_or_fail(file_path);
    const FernetCipher cipher(derive_key(password).view());
    FileReplacement job = open_decryption(fs, file_path, output);
    job.clear_input_read_only();
    const Tag verified = verify_token(job, cipher);
    job.create_output(plaintext_bound(job.input_size()));
    decrypt_token(job, cipher, verified);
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
