#pragma once

// A FileSystem that passes every call through to a real one, counts and logs
// the calls, and makes a chosen one fail with core::FileError, so that tests
// can break each step of a job in turn.

#include <sys/stat.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/file_system.h"

namespace jobtest {

enum class FaultKind {
    // The chosen call throws instead of doing anything.
    Refuse,
    // The chosen call does its work, then throws, as close(2) does when it
    // reports an error after it has released the descriptor.
    FailAfterWork,
};

struct FaultPlan {
    std::size_t fail_at = 0;  // 1-based index of the failing call; 0 for none
    FaultKind kind = FaultKind::Refuse;
    // Once the fault has happened, every later close and unmap also fails
    // (after releasing), so that cleanup paths meet errors of their own.
    bool cleanup_fails_too = false;
    // Extra condition, for faults aimed at one call by name and path.
    std::function<bool(std::string_view call, const std::string& path)> fail_when;
};

struct FsCall {
    std::string name;
    std::string path;
};

inline bool is_release(std::string_view call) { return call == "unmap" || call == "close"; }

class FaultyFileSystem : public core::FileSystem {
  public:
    explicit FaultyFileSystem(core::FileSystem& inner, FaultPlan plan = {})
        : inner_(inner), plan_(std::move(plan)) {}

    // A path whose presence is recorded at the moment of the fault.
    void watch(std::string path) { watched_ = std::move(path); }

    const std::vector<FsCall>& calls() const { return calls_; }
    const std::optional<FsCall>& fault() const { return fault_; }
    bool watched_existed_at_fault() const { return watched_existed_at_fault_; }

    core::FileHandle open_input(const std::string& path) override {
        return step("open_input", path, [&] { return inner_.open_input(path); });
    }
    core::MappedRegion map_input(const core::FileHandle& file) override {
        return step("map_input", file.path, [&] { return inner_.map_input(file); });
    }
    bool exists(const std::string& path) override {
        return step("exists", path, [&] { return inner_.exists(path); });
    }
    void set_read_only(const std::string& path, bool on) override {
        step("set_read_only", path, [&] { inner_.set_read_only(path, on); });
    }
    core::FileHandle create_temp_beside(const std::string& final_path) override {
        return step("create_temp_beside", final_path,
                    [&] { return inner_.create_temp_beside(final_path); });
    }
    void reserve(const core::FileHandle& file, std::size_t size) override {
        step("reserve", file.path, [&] { inner_.reserve(file, size); });
    }
    core::MappedRegion map_output(const core::FileHandle& file, std::size_t size) override {
        return step("map_output", file.path, [&] { return inner_.map_output(file, size); });
    }
    void truncate(const core::FileHandle& file, std::size_t size) override {
        step("truncate", file.path, [&] { inner_.truncate(file, size); });
    }
    void make_read_only(const core::FileHandle& file) override {
        step("make_read_only", file.path, [&] { inner_.make_read_only(file); });
    }
    void sync(const core::FileHandle& file) override {
        step("sync", file.path, [&] { inner_.sync(file); });
    }
    void publish(const std::string& temp, const std::string& final_path) override {
        step("publish", final_path, [&] { inner_.publish(temp, final_path); });
    }
    void sync_folder_of(const std::string& path) override {
        step("sync_folder_of", path, [&] { inner_.sync_folder_of(path); });
    }
    void unmap(const core::FileHandle& file, core::MappedRegion& region) override {
        step("unmap", file.path, [&] { inner_.unmap(file, region); });
    }
    void close(core::FileHandle& file) override {
        const std::string path = file.path;
        step("close", path, [&] { inner_.close(file); });
    }
    void remove(const std::string& path) override {
        step("remove", path, [&] { inner_.remove(path); });
    }

  private:
    static core::FileError injected(std::string_view call, const std::string& path) {
        return core::FileError("Cannot " + std::string(call) + " \"" + path +
                               "\": Input/output error (injected fault)");
    }

    template <class Work>
    auto step(std::string_view call, const std::string& path, Work&& work)
        -> std::invoke_result_t<Work&> {
        calls_.push_back({std::string(call), path});
        const bool chosen = (plan_.fail_at != 0 && calls_.size() == plan_.fail_at) ||
                            (plan_.fail_when && plan_.fail_when(call, path));
        const bool cleanup = !chosen && fault_ && plan_.cleanup_fails_too && is_release(call);
        if (chosen && !fault_) {
            fault_ = calls_.back();
            struct stat st;
            watched_existed_at_fault_ = !watched_.empty() && ::lstat(watched_.c_str(), &st) == 0;
        }
        if (chosen && plan_.kind == FaultKind::Refuse) throw injected(call, path);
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
    FaultPlan plan_;
    std::vector<FsCall> calls_;
    std::optional<FsCall> fault_;
    std::string watched_;
    bool watched_existed_at_fault_ = false;
};

}  // namespace jobtest
