/*
 * ForwardingFileSystem holds one reference to the platform's file system and hands arguments,
 * results and exceptions through unchanged. A derived class overrides a method, reaches the real
 * one through inner(), and changes what goes in or comes out. OldFilesFileSystem does this at the
 * three places where it gives out a file's identity, using one shift for them all so that
 * identities taken at different moments still compare as they would on the platform. Nothing on
 * disk is altered.
 */
#pragma once

#include <string>

#include "core/files/file_system.h"

namespace jobtest {

// Passes every call to the platform's file system. Test decorators derive from
// it and override only the steps they disturb.
class ForwardingFileSystem : public core::FileSystem {
  public:
    // Handles are made by inner_ and go back to it in later calls; nothing about them is kept
    // here. A derived class may therefore edit a handle's visible fields, but has to pass the same
    // handle on.
    core::FolderHandle open_folder_of(const std::string& path) override {
        return inner_.open_folder_of(path);
    }
    void close_folder(core::FolderHandle& folder) override { inner_.close_folder(folder); }
    std::size_t name_limit(const core::FolderHandle& folder) override {
        return inner_.name_limit(folder);
    }
    core::FileHandle open_input(const core::FolderHandle& folder,
                                const std::string& name) override {
        return inner_.open_input(folder, name);
    }
    std::size_t read(core::FileHandle& file, std::uint64_t offset, std::span<std::uint8_t> out,
                     core::ReadAgain again) override {
        return inner_.read(file, offset, out, again);
    }
    core::FileIdentity identity(const core::FileHandle& file) override {
        return inner_.identity(file);
    }
    std::optional<core::FileIdentity> identity_of(const core::FolderHandle& folder,
                                                  const std::string& name) override {
        return inner_.identity_of(folder, name);
    }
    // Needs its own forwarding like the rest: a virtual method left out here would be answered by
    // core::FileSystem rather than by the platform.
    std::optional<std::int64_t> time_step_ns(const core::FileHandle& file) override {
        return inner_.time_step_ns(file);
    }
    bool exists(const core::FolderHandle& folder, const std::string& name) override {
        return inner_.exists(folder, name);
    }
    std::optional<std::string> removal_refusal(const core::FolderHandle& folder,
                                               const core::FileHandle& input,
                                               core::InputMark mark) override {
        return inner_.removal_refusal(folder, input, mark);
    }
    std::optional<std::string> creation_refusal(const core::FolderHandle& folder) override {
        return inner_.creation_refusal(folder);
    }
    void clear_read_only(const core::FileHandle& file) override { inner_.clear_read_only(file); }
    // An empty result is passed on as it is, for the caller to deal with.
    std::optional<core::FileHandle> create_new(const core::FolderHandle& folder,
                                               const std::string& name,
                                               const std::string& shown_as) override {
        return inner_.create_new(folder, name, shown_as);
    }
    void reserve(core::FileHandle& file, std::uint64_t size) override {
        inner_.reserve(file, size);
    }
    void write(core::FileHandle& file, std::span<const std::uint8_t> bytes) override {
        inner_.write(file, bytes);
    }
    core::SecretBytes large_buffer(std::size_t size) override { return inner_.large_buffer(size); }
    // The area belongs to inner_, so it must be handed back through write_area on the same file.
    // Bytes written this way do not pass through this class's write(): a decorator that disturbs
    // output has to override write_area as well.
    std::span<std::uint8_t> output_area(core::FileHandle& file, std::size_t size) override {
        return inner_.output_area(file, size);
    }
    void write_area(core::FileHandle& file, std::size_t used) override {
        inner_.write_area(file, used);
    }
    void truncate(core::FileHandle& file, std::uint64_t size) override {
        inner_.truncate(file, size);
    }
    void set_final_access(const core::FileHandle& output, const core::FileHandle& source,
                          core::FinalAccess access) override {
        inner_.set_final_access(output, source, access);
    }
    void sync(core::FileHandle& file) override { inner_.sync(file); }
    // inner_ calls `take` directly with the file's bytes. A decorator that wants to change or
    // count them passes a wrapper in its place.
    void read_back(core::FileHandle& file, std::uint64_t size,
                   const std::function<void(std::span<const std::uint8_t>)>& take) override {
        inner_.read_back(file, size, take);
    }
    void close(core::FileHandle& file) override { inner_.close(file); }
    core::NameStep rename_no_replace(const core::FolderHandle& folder, const std::string& from,
                                     const std::string& to) override {
        return inner_.rename_no_replace(folder, from, to);
    }
    core::NameStep link_no_replace(const core::FolderHandle& folder, const std::string& from,
                                   const std::string& to) override {
        return inner_.link_no_replace(folder, from, to);
    }
    void rename_over(const core::FolderHandle& folder, const std::string& from,
                     const std::string& to) override {
        inner_.rename_over(folder, from, to);
    }
    void sync_folder(const core::FolderHandle& folder) override { inner_.sync_folder(folder); }
    void remove(const core::FolderHandle& folder, const std::string& name) override {
        inner_.remove(folder, name);
    }

  protected:
    // How derived classes reach the real file system. Calling their own overridden method instead
    // would recurse without end.
    core::FileSystem& inner() { return inner_; }

  private:
    // Not owned. Calls that the platform's object makes on itself stay inside it and do not come
    // back to the overrides of a decorator.
    core::FileSystem& inner_ = core::platform_file_system();
};

// Shows every file as last changed an hour ago: as a file the user made long
// before the job, whose times alone prove it unchanged (a test's own files
// are seconds old, and the jobs read those twice to be sure).
class OldFilesFileSystem : public ForwardingFileSystem {
  public:
    // The identity stored in the handle has to be aged along with the ones asked for later.
    // Otherwise comparing opened_as with identity() would show a difference of an hour, and an
    // untouched file would look changed.
    core::FileHandle open_input(const core::FolderHandle& folder,
                                const std::string& name) override {
        core::FileHandle file = inner().open_input(folder, name);
        file.opened_as = aged(file.opened_as);
        return file;
    }
    core::FileIdentity identity(const core::FileHandle& file) override {
        return aged(inner().identity(file));
    }
    // A name with no identity stays empty; there is nothing to age.
    std::optional<core::FileIdentity> identity_of(const core::FolderHandle& folder,
                                                  const std::string& name) override {
        std::optional<core::FileIdentity> identity = inner().identity_of(folder, name);
        if (identity) identity = aged(*identity);
        return identity;
    }

  private:
    // Works on its own copy and moves both times by the same 3600 seconds: a modified_ns of
    // 7'200'000'000'000 becomes 3'600'000'000'000. The other fields are kept, so different files
    // stay distinct, and a real change during the job still shows, since two times 5 ns apart
    // remain 5 ns apart.
    static core::FileIdentity aged(core::FileIdentity identity) {
        constexpr std::int64_t kHourNs = 3'600'000'000'000;
        identity.modified_ns -= kHourNs;
        identity.changed_ns -= kHourNs;
        return identity;
    }
};

}  // namespace jobtest
