#include "job_desk.h"

#include <exception>

#include <QMetaObject>
#include <QWidget>

#include "busy_bar.h"
#include "result_box.h"

namespace ui {
namespace {

constexpr QPoint indicator_place{500, 300};
constexpr int indicator_length = 200;
constexpr std::chrono::milliseconds indicator_step{5};

BusyBar* show_indicator(QWidget* window, JobKind kind) {
    auto* indicator = new BusyBar(window);
    indicator->setObjectName(QStringLiteral("progress_bar"));
    indicator->setAccessibleName(kind == JobKind::Encryption ? QStringLiteral("Encrypting a file")
                                                             : QStringLiteral("Decrypting a file"));
    indicator->setOrientation(Qt::Horizontal);
    indicator->resize(indicator_length, indicator->sizeHint().height());
    indicator->move(indicator_place);
    indicator->raise();
    indicator->show();
    indicator->start(indicator_step);
    return indicator;
}

// An exception that left the thread's function would end the program through std::terminate, so it
// is turned into a failed outcome here.
core::JobOutcome run_guarded(const JobFunction& run_job, JobKind kind, const std::string& path,
                             std::string_view password) {
    try {
        return run_job(kind, path, password);
    } catch (const std::exception& failure) {
        return core::JobOutcome::failed(failure.what());
    } catch (...) {
        return core::JobOutcome::failed(core::failure_text(
            kind == JobKind::Encryption ? "encrypt" : "decrypt", path, "an unknown failure"));
    }
}

}  // namespace

JobFunction core_jobs() {
    return [](JobKind kind, const std::string& path, std::string_view password) {
        return kind == JobKind::Encryption ? core::encrypt(path, password)
                                           : core::decrypt(path, password);
    };
}

JobDesk::JobDesk(Dialogs& dialogs, JobFunction run_job)
    : dialogs_(dialogs), run_job_(std::move(run_job)) {}

// Clearing the map joins each jthread while hand_over_ still exists, so a worker's last post has a
// live target.
JobDesk::~JobDesk() { jobs_.clear(); }

void JobDesk::start(QWidget* window, JobRequest request) {
    const JobId id = next_id_++;
    const JobKind kind = request.kind;
    std::vector<std::string> files = job_files(kind, request.file_path);
    BusyBar* indicator = show_indicator(window, kind);
    // The entry and the claim exist before the worker does: a failure to make
    // them then leaves no worker to join on this thread.
    try {
        const auto entry = jobs_.emplace(id, Job{kind, window, indicator, {}}).first;
        try {
            running_files_.claim(id, std::move(files));
            entry->second.worker = launch(id, std::move(request));
        } catch (...) {
            running_files_.release(id);
            jobs_.erase(entry);
            throw;
        }
    } catch (...) {
        delete indicator;
        throw;
    }
}

std::jthread JobDesk::launch(JobId id, JobRequest request) {
    return std::jthread([this, id, run_job = run_job_, kind = request.kind,
                         path = core_path(request.file_path),
                         password = std::move(request.password)] {
        core::JobOutcome outcome = run_guarded(run_job, kind, path, password.view());
        // finish() must not run on the worker, which would then join itself; the queued call runs
        // in the thread hand_over_ lives in.
        QMetaObject::invokeMethod(
            &hand_over_, [this, id, outcome = std::move(outcome)] { finish(id, outcome); },
            Qt::QueuedConnection);
    });
}

void JobDesk::finish(JobId id, const core::JobOutcome& outcome) {
    // The job leaves the map before the box opens: a modal box runs its own event loop, in which
    // other jobs may start or finish and change jobs_.
    auto node = jobs_.extract(id);
    running_files_.release(id);
    if (node.empty()) return;
    Job& job = node.mapped();
    job.worker.join();        // it has handed over its outcome and is ending
    if (!job.window) return;  // the window is gone: nobody to tell
    delete job.indicator;
    show_box(dialogs_, job.window, result_box(job.kind, outcome));
}

}  // namespace ui
