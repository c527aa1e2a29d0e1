#include "file_replacement.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

#include "temp_name.h"

namespace core {

namespace {

// Large enough that the calls cost little, small enough that what was just
// read is still in the core's cache when the cipher reads it (4 MiB pieces
// made both jobs about 10 % slower).
constexpr std::size_t kPieceSize = 512 << 10;

// How long after a file's last change its times still cannot prove that a
// later change would move them: the file system's step, plus the lag of the
// kernel's coarse clock (a tick, at most 10 ms) five times over. Where the
// step cannot be told, 3 s: FAT's two seconds, exFAT through FUSE's one, and
// room for the clock's own adjustments.
constexpr std::int64_t kClockSlackNs = 50'000'000;
constexpr std::int64_t kUnknownWindowNs = 3'000'000'000;

// The least an output reserves, and so the least its file is long until its
// final truncation. File systems keep a small file's data inside their
// metadata, which the read-back cannot read past the cache: btrfs an output
// whose whole file fits in its first block (up to 64 KiB), NTFS one that fits
// in its file record (up to 4 KiB). Longer than that while its data is first
// written, the output gets data blocks of its own, and keeps them once cut
// to its size.
constexpr std::uint64_t kLeastReservation = 128 << 10;

std::int64_t times_window(std::optional<std::int64_t> step_ns) {
    return step_ns ? *step_ns + kClockSlackNs : kUnknownWindowNs;
}

std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::int64_t last_change(const FileIdentity& identity) {
    return std::max(identity.modified_ns, identity.changed_ns);
}

// Reading the input again from the cache costs about a nanosecond per 8
// bytes at best; a shorter wait for its times to settle is cheaper.
constexpr std::uint64_t kCachedBytesPerNs = 8;

bool same_file(const FileIdentity& a, const FileIdentity& b) {
    return a.volume == b.volume && a.file == b.file;
}

// The same file at the same size: what no change of content in place can
// hide. (Times are left to the content check.)
bool same_file_and_size(const FileIdentity& a, const FileIdentity& b) {
    return same_file(a, b) && a.size == b.size;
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
                                 const std::string& output_path, std::string output_noun,
                                 FinalAccess access, InputMark input_mark)
    : fs_(fs),
      action_(std::move(action)),
      output_noun_(std::move(output_noun)),
      input_path_(input_path),
      output_path_(output_path),
      output_name_(std::string(name_in(output_path))),
      access_(access) {
    folder_ = fs_.open_folder_of(input_path_);
    try {
        input_ = fs_.open_input(folder_, std::string(name_in(input_path_)));
        input_identity_ = input_.opened_as;
        checked_identity_ = input_identity_;
        times_window_ns_ = times_window(fs_.time_step_ns(input_));
        input_times_recent_ = recent(last_change(input_identity_));
        unsettled_since_ns_ = last_change(input_identity_);
        if (fs_.exists(folder_, output_name_)) {
            refuse_placeholder_left_behind();
            throw FileError(
                failure_text("create", output_path_, "a file of that name already exists"));
        }
        // The text the output's creation would fail with, before any work.
        if (const std::optional<std::string> reason = fs_.creation_refusal(folder_))
            throw FileError(failure_text("create", output_path_, *reason));
        if (const std::optional<std::string> reason =
                fs_.removal_refusal(folder_, input_, input_mark))
            throw FileError(failure_text(action_, input_path_, *reason));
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
    // Nothing has been read yet, so what the file holds now is what counts.
    // Its change time is now the mark's; its modification time still tells
    // whether it was written too recently to prove anything.
    const FileIdentity now = fs_.identity(input_);
    if (!same_file_and_size(now, input_.opened_as)) throw changed_while_read();
    input_times_recent_ = input_times_recent_ || recent(now.modified_ns);
    unsettled_since_ns_ = std::max(unsettled_since_ns_, now.modified_ns);
    input_identity_ = now;
    checked_identity_ = now;
}

// An empty file under the output's name is what a crash inside the
// fallback publish leaves (see publish_over_placeholder): say so, and how to
// get out, since the input is then always intact.
void FileReplacement::refuse_placeholder_left_behind() {
    std::uint64_t size = 1;
    try {
        FileHandle existing = fs_.open_input(folder_, output_name_);
        size = existing.opened_as.size;
        fs_.close(existing);
    } catch (const FileError&) {
        return;  // no regular file we can read: the plain refusal says enough
    }
    if (size != 0) return;
    throw FileError(failure_text(
        "create", output_path_,
        "an empty file of that name is there, perhaps left by an interrupted job; \"" +
            shown_path(input_path_) + "\" is intact: delete the empty file and any hidden \"." +
            output_name_ + ".….part\" file beside it, then try again"));
}

bool FileReplacement::recent(std::int64_t stamp_ns) const {
    return stamp_ns > now_ns() - times_window_ns_;
}

// A large input changed just before the job need not be read twice: once
// its times are older than the window, any later change moves them. So the
// job waits that long where that costs less than a second read, and takes
// what the file holds then, before reading a byte of it.
void FileReplacement::settle_input_times() {
    const std::int64_t wait_ns = unsettled_since_ns_ + times_window_ns_ - now_ns();
    if (wait_ns > 0 && std::uint64_t(wait_ns) * kCachedBytesPerNs > input_size()) return;
    if (wait_ns > 0) std::this_thread::sleep_for(std::chrono::nanoseconds(wait_ns));
    const FileIdentity now = fs_.identity(input_);
    if (!same_file_and_size(now, input_.opened_as)) throw changed_while_read();
    // Our own clearing of the read-only mark stamped the change time: only
    // the modification time tells then, as when the mark was cleared.
    if (recent(now.modified_ns) ||
        (now.changed_ns != input_identity_.changed_ns && recent(now.changed_ns)))
        return;  // changed again meanwhile: read twice
    input_identity_ = now;
    checked_identity_ = now;
    input_times_recent_ = false;
}

std::size_t FileReplacement::piece_size() const {
    return static_cast<std::size_t>(std::clamp<std::uint64_t>(input_size(), 1, kPieceSize));
}

// An input whose times cannot prove it unchanged is read again at the end:
// its pages stay in the cache for that (a writer on this machine writes
// through the same cache, so a second read from it still sees every change).
void FileReplacement::read_input(ReadAgain again,
                                 const std::function<void(std::span<const std::uint8_t>)>& take) {
    if (input_times_recent_) settle_input_times();
    read_all(input_, input_size(), input_times_recent_ ? ReadAgain::Yes : again,
             [&](std::span<const std::uint8_t> piece) {
                 input_digest_.update(piece);
                 take(piece);
             });
}

void FileReplacement::read_all(FileHandle& file, std::uint64_t size, ReadAgain again,
                               const std::function<void(std::span<const std::uint8_t>)>& take) {
    if (buffer_.size() == 0) buffer_ = SecretBytes::unfilled(piece_size());
    for (std::uint64_t offset = 0; offset < size;) {
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(buffer_.size(), size - offset));
        const std::size_t got = fs_.read(file, offset, {buffer_.data(), want}, again);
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
        reserved_ = std::max(reserve, kLeastReservation);
        fs_.reserve(output_, reserved_);
        return;
    }
    throw FileError(failure_text("create", output_path_, "no free temporary name in its folder"));
}

void FileReplacement::write_output(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return;
    output_digest_.update(bytes);
    fs_.write(output_, bytes);
}

std::span<std::uint8_t> FileReplacement::output_area(std::size_t size) {
    const std::span<std::uint8_t> area = fs_.output_area(output_, size);
    file_systems_area_ = area.size() >= size ? area : std::span<std::uint8_t>{};
    if (!file_systems_area_.empty()) return area;
    if (area_.size() < size) area_ = SecretBytes::unfilled(size);
    return {area_.data(), size};
}

void FileReplacement::write_output_area(std::size_t used) {
    if (file_systems_area_.empty()) {
        write_output({area_.data(), used});
    } else if (used > 0) {
        output_digest_.update(file_systems_area_.first(used));
        fs_.write_area(output_, used);
    }
}

// The steps, in the order that keeps a complete copy on disk at every instant.
void FileReplacement::commit() {
    if (output_.written != reserved_) fs_.truncate(output_, output_.written);
    give_final_access();
    fs_.sync(output_);
    require_output_on_disk();
    // Only what the metadata already shows: the content check follows the publish.
    if (!input_metadata_unmoved()) require_input_unchanged();
    published_as_ = fs_.identity(output_);
    publish();
    published_ = true;
    try {
        finish_after_publish();
    } catch (...) {
        withdraw_output();
        throw;
    }
    remove_input();
    // The job is done: the output is complete on disk and the input gone. A
    // folder sync that fails now would at worst bring the input back beside
    // the output after a power cut, both complete.
    quietly([&] { fs_.sync_folder(folder_); });
}

// A removal refused now (another program holds the input, a folder that
// lets nobody delete) leaves both files complete: the user is told so, and
// what is left to do, since the next request for the file is refused.
void FileReplacement::remove_input() {
    try {
        fs_.remove(folder_, input_.name);
    } catch (const FileError& error) {
        const std::string input = "\"" + shown_path(input_path_) + "\"";
        throw FileError(std::string(error.what()) + "; the complete " + output_noun_ + " \"" +
                        shown_path(output_path_) + "\" is beside it: nothing is lost, delete " +
                        input + " yourself");
    }
}

// Between the publish and the input's removal: any failure here withdraws
// the published output, and the input, intact, is all that stays.
void FileReplacement::finish_after_publish() {
    // Again under the final name, before the folder sync: FAT's rename writes
    // the new directory entry without the file's size and first cluster, and
    // only the file's own writeback fills them in.
    fs_.sync(output_);
    fs_.sync_folder(folder_);
    require_input_unchanged();
    fs_.close(output_);
    // Closed before it goes: FAT frees a removed file's clusters only at its
    // last close, and they must be free before the folder sync below, or a
    // power cut leaves them allocated to nothing. The name is checked by its
    // identity, which needs no open file.
    fs_.close(input_);
    if (fs_.identity_of(folder_, input_.name) != checked_identity_) throw changed_while_read();
}

// A disk may acknowledge writes it never stores (a counterfeit stick, a
// failing one, a write-back error reported to nobody): the input goes only
// once the disk gave back, byte for byte, what was written.
void FileReplacement::require_output_on_disk() {
    ContentDigest read_back;
    try {
        fs_.read_back(output_, output_.written,
                      [&](std::span<const std::uint8_t> bytes) { read_back.update(bytes); });
    } catch (const FileError& error) {
        throw FileError(failure_text("write", output_path_,
                                     "the disk could not read it back (" + error.reason() +
                                         "); it was not kept and nothing was deleted"));
    }
    if (!read_back.same_as(output_digest_))
        throw FileError(
            failure_text("write", output_path_,
                         "the disk did not give back what was written; nothing was deleted"));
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
// than the one read: deleting it would lose that content. A change of its
// times alone (a chmod, an extended attribute, a touch) loses nothing.
void FileReplacement::require_input_unchanged() {
    if (!input_reads_as_before()) throw changed_while_read();
}

bool FileReplacement::input_metadata_unmoved() {
    return fs_.identity_of(folder_, input_.name) == input_identity_;
}

bool FileReplacement::input_reads_as_before() {
    const std::optional<FileIdentity> now = fs_.identity_of(folder_, input_.name);
    if (!now || !same_file_and_size(*now, input_identity_)) return false;
    checked_identity_ = *now;
    // Coarse timestamps can hide a save in the same tick as the open.
    if (*now == input_identity_ && !input_times_recent_) return true;
    // As far as the first read went: a damaged companion ends it early.
    ContentDigest again;
    read_all(input_, input_digest_.size(), ReadAgain::No,
             [&](std::span<const std::uint8_t> piece) { again.update(piece); });
    return again.same_as(input_digest_) && fs_.identity_of(folder_, input_.name) == *now;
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

// Removes the published output again, if its name still holds it. The
// input is intact: it is removed only after everything here succeeded.
void FileReplacement::withdraw_output() noexcept {
    // Where the mark refuses a removal (Windows), it is cleared through a
    // handle: the job's own, or one opened again on the published name.
    if (access_ == FinalAccess::ReadOnly && !output_.native.valid())
        quietly([&] {
            output_ = fs_.open_input(folder_, output_name_);
            if (!same_file(fs_.identity(output_), published_as_)) fs_.close(output_);
        });
    if (access_ == FinalAccess::ReadOnly && output_.native.valid())
        quietly([&] { fs_.clear_read_only(output_); });
    quietly([&] { fs_.close(output_); });
    quietly([&] {
        const std::optional<FileIdentity> now = fs_.identity_of(folder_, output_name_);
        if (now && same_file(*now, published_as_)) fs_.remove(folder_, output_name_);
    });
    quietly([&] { fs_.sync_folder(folder_); });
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
