#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <thread>

#include <QObject>
#include <QPointer>

#include "button_code.h"
#include "core/jobs.h"
#include "dialogs.h"
#include "request.h"
#include "running_files.h"

class QWidget;

namespace ui {

class BusyBar;

// Runs one file job to its end on a worker thread. Called on several workers at once.
using JobFunction = std::function<core::JobOutcome(JobKind kind, const std::string& path,
                                                   std::string_view password)>;

// The file jobs of the core library.
JobFunction core_jobs();

// Starts each job on a worker thread of its own with a progress indicator in
// the window, and on the GUI thread turns its outcome into a result box.
// Every method runs on the GUI thread; workers only run the job and hand
// their outcome back.
class JobDesk {
  public:
    JobDesk(Dialogs& dialogs, JobFunction run_job);
    // Waits for every running worker. Outcomes not yet taken are dropped.
    ~JobDesk();
    JobDesk(const JobDesk&) = delete;
    JobDesk& operator=(const JobDesk&) = delete;

    // Shows the indicator, then starts the worker. Throws when either fails;
    // nothing of the job is left then.
    void start(QWidget* window, JobRequest request);

    const RunningFiles& running_files() const { return running_files_; }
    std::size_t running_count() const { return jobs_.size(); }

  private:
    struct Job {
        JobKind kind = JobKind::Encryption;
        QPointer<QWidget> window;
        QPointer<BusyBar> indicator;
        std::jthread worker;
    };

    std::jthread launch(JobId id, JobRequest request);
    void finish(JobId id, const core::JobOutcome& outcome);

    Dialogs& dialogs_;
    JobFunction run_job_;
    RunningFiles running_files_;
    // Workers post their outcome to this object. It outlives every worker (the
    // jobs below are joined first), so posting to it is always safe; whether
    // the window still exists is checked on the GUI thread.
    QObject hand_over_;
    std::map<JobId, Job> jobs_;
    JobId next_id_ = 1;
};

}  // namespace ui
