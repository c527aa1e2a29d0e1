/*
 * Plays the part of the encryption jobs and lets a test decide how and when they end. The function
 * handed out by function() captures this object, which must outlive it, and calls run(). There a
 * call is recorded, waits while its path is held, and then looks up its answer; one mutex guards
 * all of that state.
 */
#include "scripted_jobs.h"

#include <chrono>

namespace {
// A held job that is never released fails instead of hanging the test run.
constexpr auto longest_hold = std::chrono::seconds(60);
}  // namespace

ui::JobFunction ScriptedJobs::function() {
    return [this](ui::JobKind kind, const std::string& path, std::string_view password) {
        return run(kind, path, password);
    };
}

void ScriptedJobs::answer(const std::string& path, core::JobOutcome outcome) {
    const std::lock_guard lock(mutex_);
    answers_[path] = std::move(outcome);
}

void ScriptedJobs::hold(const std::string& path) {
    const std::lock_guard lock(mutex_);
    held_.insert(path);
}

void ScriptedJobs::release(const std::string& path) {
    {
        const std::lock_guard lock(mutex_);
        held_.erase(path);
    }
    released_.notify_all();
}

void ScriptedJobs::release_all() {
    {
        const std::lock_guard lock(mutex_);
        held_.clear();
    }
    released_.notify_all();
}

std::vector<JobCall> ScriptedJobs::started() const {
    const std::lock_guard lock(mutex_);
    return started_;
}

std::size_t ScriptedJobs::finished_count() const {
    const std::lock_guard lock(mutex_);
    return finished_;
}

core::JobOutcome ScriptedJobs::run(ui::JobKind kind, const std::string& path,
                                   std::string_view password) {
    std::unique_lock lock(mutex_);
    started_.push_back({kind, path, std::string(password)});
    // The wait gives up the mutex, so release() and started() work from another thread meanwhile.
    // A path that is not held passes at once.
    const bool released =
        released_.wait_for(lock, longest_hold, [&] { return !held_.contains(path); });
    ++finished_;
    if (!released) return core::JobOutcome::failed("held job was never released");
    const auto answer = answers_.find(path);
    return answer == answers_.end() ? core::JobOutcome::succeeded() : answer->second;
}
