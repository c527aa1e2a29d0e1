#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "content_digest.h"
#include "core/base/secret.h"
#include "file_system.h"

namespace core {

// Replaces one file by another made from its content, in the one order that
// never loses data: the output is written under a temporary name, made
// durable, read back from the disk and compared with what was written, given
// its name without replacing anything, and only then is the input deleted,
// provided its name still holds the bytes that were read. Every step works
// relative to one folder handle. Any failure before the input's removal
// discards the output, published or not, and keeps the input.
class FileReplacement {
  public:
    // Opens the folder and the input and checks that the output's name is
    // free: the checks that need nothing but the names, in the job's order.
    // `output_noun` is what the texts call the output ("companion").
    FileReplacement(FileSystem& fs, std::string action, const std::string& input_path,
                    const std::string& output_path, std::string output_noun, FinalAccess access,
                    InputMark input_mark);
    ~FileReplacement();
    FileReplacement(const FileReplacement&) = delete;
    FileReplacement& operator=(const FileReplacement&) = delete;

    std::uint64_t input_size() const { return input_.opened_as.size; }
    // The most read_input hands over at once: 512 KiB, less for a small input.
    std::size_t piece_size() const;
    // Best effort: the read reports what matters.
    void clear_input_read_only();

    // Feeds the whole input, front to back, to `take`, in pieces of piece_size().
    void read_input(ReadAgain again,
                    const std::function<void(std::span<const std::uint8_t>)>& take);
    // Creates the private temporary file beside the output, `reserve` bytes reserved.
    void create_output(std::uint64_t reserve);
    void write_output(std::span<const std::uint8_t> bytes);
    // Room for up to `size` bytes to write in place, then the first `used`
    // of them written: without a copy where the file system can take them
    // so, else from a buffer of the job's own. Both on one thread.
    std::span<std::uint8_t> output_area(std::size_t size);
    void write_output_area(std::size_t used);
    // Publishes the output and removes the input.
    void commit();

    // The failure of a job whose input changed under it.
    FileError changed_while_read(const char* detail = "") const;
    // Throws changed_while_read() unless the input's name still holds the
    // bytes that were read: its metadata proves that only where nothing in
    // it moved and its times were old enough when the job began; otherwise
    // the content is read again and compared.
    void require_input_unchanged();

  private:
    bool recent(std::int64_t stamp_ns) const;
    void settle_input_times();
    // Whether nothing in the input's metadata moved since it was opened.
    bool input_metadata_unmoved();
    void refuse_placeholder_left_behind();
    void read_all(FileHandle& file, std::uint64_t size, ReadAgain again,
                  const std::function<void(std::span<const std::uint8_t>)>& take);
    void give_final_access();
    void require_output_on_disk();
    bool input_reads_as_before();
    void publish();
    void publish_over_placeholder();
    void finish_after_publish();
    void remove_input();
    void withdraw_output() noexcept;
    void discard_output() noexcept;

    FileSystem& fs_;
    std::string action_;
    std::string output_noun_;
    std::string input_path_;
    std::string output_path_;
    std::string output_name_;
    FinalAccess access_;
    FolderHandle folder_;
    FileHandle input_;
    FileIdentity input_identity_;
    // Whether the input's times are too recent to prove that a later change
    // would move them (timestamps tick in up to two seconds on FAT): true
    // from the open until they have settled, if they do before the read.
    bool input_times_recent_ = false;
    // How long after a change the input's times prove nothing yet, and the
    // latest change the job knows of (its own clearing of the mark aside).
    std::int64_t times_window_ns_ = 0;
    std::int64_t unsettled_since_ns_ = 0;
    ContentDigest input_digest_;   // of the bytes read
    ContentDigest output_digest_;  // of the bytes written
    FileIdentity checked_identity_;
    FileHandle output_;
    FileIdentity published_as_;
    bool output_created_ = false;
    bool final_access_given_ = false;
    bool published_ = false;
    std::uint64_t reserved_ = 0;
    SecretBytes buffer_;
    SecretBytes area_;  // the output area where the file system has none
    std::span<std::uint8_t> file_systems_area_;
};

}  // namespace core
