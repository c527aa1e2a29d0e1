// Measures how long the GUI event loop stalls while a file job runs: the job
// is started through the program's own JobDesk (worker thread, progress
// indicator, outcome handed back to the GUI thread), and a 1 ms timer records
// the largest gap between its ticks, first for a second with no job as a
// baseline, then until the job's result box would be shown.
//
//   fe_stall --job encrypt|decrypt --file PATH [--allocate]
//
// --allocate: each tick also maps, touches and unmaps 1 MiB of fresh memory,
// as a busy GUI thread does when it paints. Mapping and unmapping wait for
// the process's memory-map lock whenever the job holds it.
#include <sys/mman.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QString>
#include <QTimer>
#include <QWidget>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "ui/dialogs.h"
#include "ui/job_desk.h"
#include "ui/request.h"

namespace {

// Takes the result box the desk would show, and ends the event loop.
class RecordingDialogs final : public ui::Dialogs {
  public:
    QString open_file(QWidget*, const QString&, const QString&, const QString&) override {
        return {};
    }
    std::optional<core::SecretBytes> ask_password(QWidget*, const QString&,
                                                  const QString&) override {
        return std::nullopt;
    }
    void show_error(QWidget*, const QString& title, const QString& text) override {
        finish(title + ": " + text);
    }
    void show_info(QWidget*, const QString& title, const QString& text) override {
        finish(title + ": " + text);
    }
    QString result;
    bool failed = false;

  private:
    void finish(const QString& text) {
        result = text;
        failed = !text.startsWith("Success");
        QTimer::singleShot(0, qApp, &QCoreApplication::quit);
    }
};

// The largest gap between ticks of a 1 ms timer, in milliseconds.
class GapMeter {
  public:
    explicit GapMeter(bool allocate) : allocate_(allocate) {
        timer_.setTimerType(Qt::PreciseTimer);
        timer_.setInterval(1);
        QObject::connect(&timer_, &QTimer::timeout, [this] { tick(); });
    }
    void start() {
        clock_.start();
        last_ = 0;
        timer_.start();
    }
    void reset() {
        largest_ = 0;
        ticks_ = 0;
        long_gaps_.clear();
        last_ = reset_at_ = clock_.nsecsElapsed();
    }
    double largest_ms() const { return static_cast<double>(largest_) / 1e6; }
    long ticks() const { return ticks_; }
    // "gap@start" in ms for each gap over 10 ms, start counted from the last reset.
    std::string long_gaps() const {
        std::string text;
        for (const auto& [at, gap] : long_gaps_) {
            text += (text.empty() ? "" : ",") + std::to_string(gap / 1000000) + "@" +
                    std::to_string((at - reset_at_) / 1000000);
        }
        return text.empty() ? "none" : text;
    }

  private:
    void tick() {
        const qint64 now = clock_.nsecsElapsed();
        largest_ = std::max(largest_, now - last_);
        if (now - last_ > 10000000) long_gaps_.emplace_back(last_, now - last_);
        last_ = now;
        ++ticks_;
        if (allocate_) {
            // mmap and munmap themselves, as malloc does for large blocks: each
            // needs the memory-map lock for writing.
            constexpr std::size_t kScratch = 1 << 20;
            void* scratch = ::mmap(nullptr, kScratch, PROT_READ | PROT_WRITE,
                                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (scratch != MAP_FAILED) {
                std::memset(scratch, static_cast<int>(ticks_), kScratch);
                ::munmap(scratch, kScratch);
            }
        }
    }

    bool allocate_;
    QTimer timer_;
    QElapsedTimer clock_;
    qint64 last_ = 0;
    qint64 largest_ = 0;
    qint64 reset_at_ = 0;
    long ticks_ = 0;
    std::vector<std::pair<qint64, qint64>> long_gaps_;
};

[[noreturn]] void usage() {
    std::fprintf(stderr, "usage: fe_stall --job encrypt|decrypt --file PATH [--allocate]\n");
    std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
    std::string job, file;
    bool allocate = false;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--allocate") {
            allocate = true;
        } else if (i + 1 < argc && option == "--job") {
            job = argv[++i];
        } else if (i + 1 < argc && option == "--file") {
            file = argv[++i];
        } else {
            usage();
        }
    }
    if ((job != "encrypt" && job != "decrypt") || file.empty()) usage();
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);

    QApplication app(argc, argv);
    QWidget window;
    window.resize(1000, 600);
    window.show();
    RecordingDialogs dialogs;
    ui::JobDesk desk(dialogs, ui::core_jobs());
    GapMeter meter(allocate);
    meter.start();

    double idle_ms = 0;
    long idle_ticks = 0;
    QElapsedTimer job_clock;
    QTimer::singleShot(1000, [&] {
        idle_ms = meter.largest_ms();
        idle_ticks = meter.ticks();
        meter.reset();
        job_clock.start();
        ui::JobRequest request{job == "encrypt" ? ui::JobKind::Encryption : ui::JobKind::Decryption,
                               QString::fromStdString(file),
                               core::SecretBytes(std::string_view("benchmark password"))};
        desk.start(&window, std::move(request));
    });
    app.exec();

    const double job_s = static_cast<double>(job_clock.nsecsElapsed()) / 1e9;
    std::printf(
        "job=%s allocate=%d job_s=%.3f longest_gap_ms=%.1f ticks=%ld idle_longest_gap_ms=%.1f "
        "idle_ticks=%ld gaps_over_10ms=%s result=\"%s\"\n",
        job.c_str(), allocate ? 1 : 0, job_s, meter.largest_ms(), meter.ticks(), idle_ms,
        idle_ticks, meter.long_gaps().c_str(), dialogs.result.toStdString().c_str());
    return dialogs.failed ? 1 : 0;
}
