#pragma once

#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/jobs.h"
#include "ui/job_desk.h"

struct JobCall {
    ui::JobKind kind = ui::JobKind::Encryption;
    std::string path;
    std::string password;
    bool operator==(const JobCall&) const = default;
};

// A job function for tests. It records each call, answers with the outcome
// set for the call's path (Succeeded unless set), and a job on a held path
// waits until that path is released, so a test decides when a job ends.
class ScriptedJobs {
  public:
    ~ScriptedJobs() { release_all(); }

    ui::JobFunction function();

    void answer(const std::string& path, core::JobOutcome outcome);
    void hold(const std::string& path);
    void release(const std::string& path);
    void release_all();

    std::vector<JobCall> started() const;
    std::size_t finished_count() const;

  private:
    core::JobOutcome run(ui::JobKind kind, const std::string& path, std::string_view password);

    mutable std::mutex mutex_;
    std::condition_variable released_;
    std::set<std::string> held_;
    std::map<std::string, core::JobOutcome> answers_;
    std::vector<JobCall> started_;
    std::size_t finished_ = 0;
};
