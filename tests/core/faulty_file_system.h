/*
 * Methods that override core::FileSystem pass step() a call name, a path for the log and a lambda
 * that does the real work on inner_. Under one lock, step() logs the call, runs the test's hook,
 * decides whether this call is to fail, and then throws, runs the lambda, or does both. The length
 * of the log is the call counter, so a run with an empty plan shows how many calls a job makes,
 * and later runs can set fail_at to each index in turn. Afterwards the test reads calls(), fault()
 * and watched_existed_at_fault().
 */
#pragma once

// A FileSystem that passes every call through to a real one, counts and logs
// the calls, and makes a chosen one fail with core::FileError, so that tests
// can break each step of a job in turn.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/files/file_system.h"

namespace jobtest {

// Both kinds end in the same FileError, so the caller cannot tell them apart. What differs is the
// state left behind: after Refuse the call has changed nothing, after FailAfterWork its effect is
// there although an error was reported.
enum class FaultKind {
    // The chosen call throws instead of doing anything.
    Refuse,
    // The chosen call does its work, then throws, as close(2) does when it
    // reports an error after it has released the descriptor.
    FailAfterWork,
};

// fail_at and fail_when are alternatives: a call is chosen if either one matches. fail_at matches
// one index, while fail_when is asked again after the first fault and may choose several calls.
// Both functions run with the file system's lock held.
struct FaultPlan {
    // Counts logged calls of all names together, closes included: with 3, two calls pass and the
    // third fails.
    std::size_t fail_at = 0;  // 1-based index of the failing call; 0 for none
    // Applies to chosen calls. The closes that cleanup_fails_too breaks do their work first, even
    // when this is Refuse.
    FaultKind kind = FaultKind::Refuse;
    // Once the fault has happened, every later close also fails
    // (after releasing), so that cleanup paths meet errors of their own.
    bool cleanup_fails_too = false;
    // Extra condition, for faults aimed at one call by name and path.
    std::function<bool(std::string_view call, const std::string& path)> fail_when;
    // Runs before each call is passed on, with its 1-based index: the moment
    // for "another program" to act between two steps of the job.
    std::function<void(std::size_t index, std::string_view call)> before_call;
};

// The path is the text shown to the user, copied when the call starts. For a rename or link it is
// the target name.
struct FsCall {
    std::string name;
    std::string path;
};

// These names must stay equal to the ones close() and close_folder() pass to step(), or
// cleanup_fails_too stops having an effect.
inline bool is_release(std::string_view call) { return call == "close" || call == "close_folder"; }

class FaultyFileSystem : public core::FileSystem {
  public:
    // Keeps a reference to `inner`, which must outlive this object. With the default plan nothing
    // fails and the calls are just logged.
    explicit FaultyFileSystem(core::FileSystem& inner, FaultPlan plan = {})
        : inner_(inner), plan_(std::move(plan)) {}

    // A path whose presence is recorded at the moment of the fault.
    void watch(std::string path) { watched_ = std::move(path); }

    // Returns the live log without taking the lock, so read it once the job's threads have stopped
    // making calls.
    const std::vector<FsCall>& calls() const { return calls_; }
    // Empty if no call was chosen, for instance when fail_at is larger than the number of calls
    // the job made.
    const std::optional<FsCall>& fault() const { return fault_; }
    // Also false when no fault happened or no path was watched.
    bool watched_existed_at_fault() const { return watched_existed_at_fault_; }

    core::FolderHandle open_folder_of(const std::string& path) override {
        return step("open_folder_of", path, [&] { return inner_.open_folder_of(path); });
    }
    void close_folder(core::FolderHandle& folder) override {
        step("close_folder", folder.shown(""), [&] { inner_.close_folder(folder); });
    }
    std::size_t name_limit(const core::FolderHandle& folder) override {
        return step("name_limit", folder.shown(""), [&] { return inner_.name_limit(folder); });
    }
    core::FileHandle open_input(const core::FolderHandle& folder,
                                const std::string& name) override {
        return step("open_input", folder.shown(name),
                    [&] { return inner_.open_input(folder, name); });
    }
    // A refused read leaves `out` untouched. One that fails after its work may have filled it, but
    // the count is lost to the caller.
    std::size_t read(core::FileHandle& file, std::uint64_t offset, std::span<std::uint8_t> out,
                     core::ReadAgain again) override {
        return step("read", file.shown_as, [&] { return inner_.read(file, offset, out, again); });
    }
    core::FileIdentity identity(const core::FileHandle& file) override {
        return step("identity", file.shown_as, [&] { return inner_.identity(file); });
    }
    std::optional<core::FileIdentity> identity_of(const core::FolderHandle& folder,
                                                  const std::string& name) override {
        return step("identity_of", folder.shown(name),
                    [&] { return inner_.identity_of(folder, name); });
    }
    bool exists(const core::FolderHandle& folder, const std::string& name) override {
        return step("exists", folder.shown(name), [&] { return inner_.exists(folder, name); });
    }
    // Logged under the input's name, not the folder's. A refusal text from inner_ is an ordinary
    // result and does not count as a fault.
    std::optional<std::string> removal_refusal(const core::FolderHandle& folder,
                                               const core::FileHandle& input,
                                               core::InputMark mark) override {
        return step("removal_refusal", input.shown_as,
                    [&] { return inner_.removal_refusal(folder, input, mark); });
    }
    std::optional<std::string> creation_refusal(const core::FolderHandle& folder) override {
        return step("creation_refusal", folder.shown(""),
                    [&] { return inner_.creation_refusal(folder); });
    }
    void clear_read_only(const core::FileHandle& file) override {
        step("clear_read_only", file.shown_as, [&] { inner_.clear_read_only(file); });
    }
    // With FailAfterWork inner_ has already tried to create the file, yet the caller gets an
    // exception instead of the handle.
    std::optional<core::FileHandle> create_new(const core::FolderHandle& folder,
                                               const std::string& name,
                                               const std::string& shown_as) override {
        return step("create_new", folder.shown(name),
                    [&] { return inner_.create_new(folder, name, shown_as); });
    }
    void reserve(core::FileHandle& file, std::uint64_t size) override {
        step("reserve", file.shown_as, [&] { inner_.reserve(file, size); });
    }
    void write(core::FileHandle& file, std::span<const std::uint8_t> bytes) override {
        step("write", file.shown_as, [&] { inner_.write(file, bytes); });
    }
    void truncate(core::FileHandle& file, std::uint64_t size) override {
        step("truncate", file.shown_as, [&] { inner_.truncate(file, size); });
    }
    void set_final_access(const core::FileHandle& output, const core::FileHandle& source,
                          core::FinalAccess access) override {
        step("set_final_access", output.shown_as,
             [&] { inner_.set_final_access(output, source, access); });
    }
    void sync(core::FileHandle& file) override {
        step("sync", file.shown_as, [&] { inner_.sync(file); });
    }
    // The whole read-back is one logged call, however many pieces `take` receives. `take` runs
    // under the lock, so calls from other threads wait until it is over.
    void read_back(core::FileHandle& file, std::uint64_t size,
                   const std::function<void(std::span<const std::uint8_t>)>& take) override {
        step("read_back", file.shown_as, [&] { inner_.read_back(file, size, take); });
    }
    void close(core::FileHandle& file) override {
        // Copied because step() still needs the path for its error after inner_.close() has had
        // the handle to change.
        const std::string path = file.shown_as;
        step("close", path, [&] { inner_.close(file); });
    }
    // `from` is not logged, so fail_when has to match on the target name; the same holds for
    // link_no_replace and rename_over.
    core::NameStep rename_no_replace(const core::FolderHandle& folder, const std::string& from,
                                     const std::string& to) override {
        return step("rename_no_replace", folder.shown(to),
                    [&] { return inner_.rename_no_replace(folder, from, to); });
    }
    core::NameStep link_no_replace(const core::FolderHandle& folder, const std::string& from,
                                   const std::string& to) override {
        return step("link_no_replace", folder.shown(to),
                    [&] { return inner_.link_no_replace(folder, from, to); });
    }
    void rename_over(const core::FolderHandle& folder, const std::string& from,
                     const std::string& to) override {
        step("rename_over", folder.shown(to), [&] { inner_.rename_over(folder, from, to); });
    }
    void sync_folder(const core::FolderHandle& folder) override {
        step("sync_folder", folder.shown(""), [&] { inner_.sync_folder(folder); });
    }
    void remove(const core::FolderHandle& folder, const std::string& name) override {
        step("remove", folder.shown(name), [&] { inner_.remove(folder, name); });
    }

  private:
    static core::FileError injected(std::string_view call, const std::string& path) {
        return core::FileError(call, path, "Input/output error (injected fault)");
    }

    // Logs before working, so a refused call, or one that inner_ itself fails, is in the log too.
    // An exception from inner_ passes through and does not set fault_. Example with fail_at 3,
    // Refuse and cleanup_fails_too: call 3 throws without reaching inner_, a remove as call 4
    // works, and a close as call 5 releases its handle and then throws.
    template <class Work>
    auto step(std::string_view call, const std::string& path, Work&& work)
        -> std::invoke_result_t<Work&> {
        // The jobs read on one thread while they write on another.
        const std::lock_guard lock(mutex_);
        // Comes before the hook and the choice, which take the new size as the 1-based index: the
        // first call sees 1.
        calls_.push_back({std::string(call), path});
        if (plan_.before_call) plan_.before_call(calls_.size(), call);
        const bool chosen = (plan_.fail_at != 0 && calls_.size() == plan_.fail_at) ||
                            (plan_.fail_when && plan_.fail_when(call, path));
        // Worked out before fault_ is set below, so it concerns closes after the fault, not the
        // faulty call itself.
        const bool cleanup = !chosen && fault_ && plan_.cleanup_fails_too && is_release(call);
        // Later chosen calls throw as well, but the record stays that of the first.
        if (chosen && !fault_) {
            fault_ = calls_.back();
            std::error_code ignored;
            // The bytes are taken as UTF-8 on all platforms. symlink_status does not follow links,
            // so a dangling link counts as present, while a failed query counts as absent. This
            // looks at the disk before the chosen call does any work, and goes around inner_ so
            // that it is not logged.
            const std::filesystem::path watched(std::u8string(watched_.begin(), watched_.end()));
            watched_existed_at_fault_ =
                !watched_.empty() &&
                std::filesystem::exists(std::filesystem::symlink_status(watched, ignored));
        }
        if (chosen && plan_.kind == FaultKind::Refuse) throw injected(call, path);
        // A void result cannot be held in a variable, so it needs a branch of its own.
        if constexpr (std::is_void_v<std::invoke_result_t<Work&>>) {
            work();
            if (chosen || cleanup) throw injected(call, path);
        } else {
            auto result = work();
            if (chosen || cleanup) throw injected(call, path);
            return result;
        }
    }

    core::FileSystem& inner_;
    // Recursive, because `take` or before_call may call this file system again on the same thread;
    // a plain mutex would deadlock there.
    std::recursive_mutex mutex_;
    FaultPlan plan_;
    // Its size is the call counter, so entries must not be removed.
    std::vector<FsCall> calls_;
    std::optional<FsCall> fault_;
    std::string watched_;
    bool watched_existed_at_fault_ = false;
};

}  // namespace jobtest
