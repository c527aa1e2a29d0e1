#include "file_replacement.h"

#include <algorithm>
#include <utility>

#include "temp_name.h"

namespace core {

namespace {

// Large enough that the calls cost little, small enough that what was just
// read is still in the core's cache when the cipher reads it (4 MiB pieces
// made both jobs about 10 % slower).
constexpr std::size_t kPieceSize = 512 << 10;

std::string name_of(const std::string& path) {
    const std::size_t separator = last_separator(path);
    return separator == std::string::npos ? path : path.substr(separator + 1);
}

template <typename Step>
void quietly(Step step) noexcept {
    try {
        step();
    } catch (...) {  // on a way out that already reports a failure of its own
    }
}

}  // namespace

FileReplacement::FileReplacement(FileSystem& fs, std::string action, const std::string& input_path,
                                 const std::string& output_path, FinalAccess access)
    : fs_(fs),
      action_(std::move(action)),
      input_path_(input_path),
      output_path_(output_path),
      output_name_(name_of(output_path)),
      access_(access) {
    folder_ = fs_.open_folder_of(input_path_);
    try {
        input_ = fs_.open_input(folder_, name_of(input_path_));
        input_identity_ = input_.opened_as;
        if (fs_.exists(folder_, output_name_))
            throw FileError(
                failure_text("create", output_path_, "a file of that name already exists"));
    } catch (...) {
        quietly([&] { fs_.close(input_); });
        quietly([&] { fs_.close_folder(folder_); });
        throw;
    }
}

FileReplacement::~FileReplacement() {
    if (!published_) discard_output();
    quietly([&] { fs_.close(output_); });
    quietly([&] { fs_.close(input_); });
    quietly([&] { fs_.close_folder(folder_); });
}

void FileReplacement::clear_input_read_only() {
    try {
        fs_.clear_read_only(input_);
    } catch (const FileError&) {
    }
    // The mark changes the change time, and nothing else may have changed.
    FileIdentity now = fs_.identity(input_);
    FileIdentity expected = input_identity_;
    expected.changed_ns = now.changed_ns;
    if (now != expected) throw changed_while_read();
    input_identity_ = now;
}

std::size_t FileReplacement::piece_size() const {
    return static_cast<std::size_t>(std::clamp<std::uint64_t>(input_size(), 1, kPieceSize));
}

void FileReplacement::read_input(ReadAgain again,
                                 const std::function<void(std::span<const std::uint8_t>)>& take) {
    if (buffer_.size() == 0) buffer_ = SecretBytes(piece_size());
    for (std::uint64_t offset = 0; offset < input_size();) {
        const std::size_t want = static_cast<std::size_t>(
            std::min<std::uint64_t>(buffer_.size(), input_size() - offset));
        const std::size_t got = fs_.read(input_, offset, {buffer_.data(), want}, again);
        if (got == 0) throw changed_while_read(" (it was shortened)");
        take({buffer_.data(), got});
        offset += got;
    }
}

void FileReplacement::create_output(std::uint64_t reserve) {
    const std::size_t limit = fs_.name_limit(folder_);
    for (int attempt = 0; attempt < 16; ++attempt) {
        const std::string name = temp_name(output_name_, random_hex(output_path_), limit);
        std::optional<FileHandle> made = fs_.create_new(folder_, name, output_path_);
        if (!made) continue;
        output_ = std::move(*made);
        output_created_ = true;
        fs_.reserve(output_, reserve);
        reserved_ = reserve;
        return;
    }
    throw FileError(failure_text("create", output_path_, "no free temporary name in its folder"));
}

void FileReplacement::write_output(std::span<const std::uint8_t> bytes) {
    if (!bytes.empty()) fs_.write(output_, bytes);
}

std::span<std::uint8_t> FileReplacement::output_area(std::size_t size) {
    const std::span<std::uint8_t> area = fs_.output_area(output_, size);
    area_is_file_systems_ = area.size() >= size;
    if (area_is_file_systems_) return area;
    if (area_.size() < size) area_ = SecretBytes(size);
    return {area_.data(), size};
}

void FileReplacement::write_output_area(std::size_t used) {
    if (!area_is_file_systems_) {
        write_output({area_.data(), used});
    } else if (used > 0) {
        fs_.write_area(output_, used);
    }
}

// The steps, in the order that keeps a complete copy on disk at every instant.
void FileReplacement::commit() {
    if (output_.written != reserved_) fs_.truncate(output_, output_.written);
    give_final_access();
    fs_.sync(output_);
    require_input_unchanged();
    publish();
    published_ = true;
    // Again under the final name, before the folder sync: FAT's rename writes
    // the new directory entry without the file's size and first cluster, and
    // only the file's own writeback fills them in.
    fs_.sync(output_);
    fs_.sync_folder(folder_);
    fs_.close(output_);
    // Closed before it goes: FAT frees a removed file's clusters only at its
    // last close, and they must be free before the folder sync below, or a
    // power cut leaves them allocated to nothing. The name is checked by its
    // identity, which needs no open file.
    fs_.close(input_);
    require_input_unchanged();
    fs_.remove(folder_, input_.name);
    fs_.sync_folder(folder_);
}

FileError FileReplacement::changed_while_read(const char* detail) const {
    return FileError(failure_text(
        action_, input_path_,
        std::string("it changed while it was being read") + detail + "; nothing was deleted"));
}

// A failure leaves the output private (0600 from its creation): it loses
// nothing, and the job carries on, as it does when the input's read-only mark
// cannot be cleared.
void FileReplacement::give_final_access() {
    final_access_given_ = true;
    try {
        fs_.set_final_access(output_, input_, access_);
    } catch (const FileError&) {
    }
}

// An editor or a sync client that saved the file meanwhile (a new file renamed
// over it, bytes appended or rewritten) makes the name hold another content
// than the one read: deleting it would lose that content.
void FileReplacement::require_input_unchanged() {
    if (fs_.identity_of(folder_, input_.name) != input_identity_) throw changed_while_read();
}

void FileReplacement::publish() {
    const auto taken = [&] {
        return FileError(
            failure_text("create", output_path_, "a file of that name already exists"));
    };
    switch (fs_.rename_no_replace(folder_, output_.name, output_name_)) {
        case NameStep::Done:
            return;
        case NameStep::NameTaken:
            throw taken();
        case NameStep::Unsupported:
            break;
    }
    // A hard link never replaces either (network and FUSE file systems
    // without renameat2); the temporary name goes once the final one exists.
    switch (fs_.link_no_replace(folder_, output_.name, output_name_)) {
        case NameStep::Done:
            quietly([&] { fs_.remove(folder_, output_.name); });
            return;
        case NameStep::NameTaken:
            throw taken();
        case NameStep::Unsupported:
            break;
    }
    publish_over_placeholder();
}

// For file systems with neither (exFAT through FUSE): claim the name with an
// empty file of our own, then rename the complete, synced temporary file over
// it. A crash between the two leaves that empty file under the output's name
// beside the complete temporary file, and the input intact, since it is
// removed only after the publish: never less than the input.
void FileReplacement::publish_over_placeholder() {
    std::optional<FileHandle> placeholder = fs_.create_new(folder_, output_name_, output_path_);
    if (!placeholder)
        throw FileError(failure_text("create", output_path_, "a file of that name already exists"));
    FileIdentity ours;
    try {
        ours = fs_.identity(*placeholder);
        fs_.close(*placeholder);
    } catch (...) {
        quietly([&] { fs_.close(*placeholder); });
        quietly([&] { fs_.remove(folder_, output_name_); });
        throw;
    }
    // Replace the name only while it still holds our own empty file.
    try {
        if (fs_.identity_of(folder_, output_name_) != ours)
            throw FileError(failure_text("create", output_path_,
                                         "another file took that name while it was being written"));
        fs_.rename_over(folder_, output_.name, output_name_);
    } catch (...) {
        quietly([&] {
            if (fs_.identity_of(folder_, output_name_) == ours) fs_.remove(folder_, output_name_);
        });
        throw;
    }
}

void FileReplacement::discard_output() noexcept {
    if (!output_created_) return;
    // Where the file system honours the read-only mark (Windows), a marked
    // file cannot be removed.
    if (final_access_given_ && access_ == FinalAccess::ReadOnly)
        quietly([&] { fs_.clear_read_only(output_); });
    quietly([&] { fs_.close(output_); });
    // A stray temporary file costs space, never data.
    quietly([&] { fs_.remove(folder_, output_.name); });
}

}  // namespace core
