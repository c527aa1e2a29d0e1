#pragma once

// Shared by the stress tests and their shutdown child: dialogs that record
// the boxes shown, a file system that holds jobs just before they publish
// their output, and small file helpers.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QString>
#include <QThread>

#include "core/files/file_system.h"
#include "core/jobs.h"
#include "tests/core/forwarding_file_system.h"
#include "ui/dialogs.h"

namespace stress {

struct ShownBox {
    bool error = false;
    QString title;
    QString text;
    QWidget* parent = nullptr;
};

// Answers the file and password dialogs from queues (an empty queue answers
// Cancel) and records every box, and whether each call came on the GUI
// thread, the only thread allowed to show one.
class RecordingDialogs final : public ui::Dialogs {
  public:
    std::deque<QString> files;
    std::deque<QString> passwords;
    std::vector<ShownBox> boxes;
    int calls_off_gui_thread = 0;

    QString open_file(QWidget*, const QString&, const QString&, const QString&) override {
        check_thread();
        if (files.empty()) return {};
        QString file = files.front();
        files.pop_front();
        return file;
    }
    std::optional<core::SecretBytes> ask_password(QWidget*, const QString&,
                                                  const QString&) override {
        check_thread();
        if (passwords.empty()) return std::nullopt;
        core::SecretBytes password(passwords.front().toStdString());
        passwords.pop_front();
        return password;
    }
    void show_error(QWidget* parent, const QString& title, const QString& text) override {
        check_thread();
        boxes.push_back({true, title, text, parent});
    }
    void show_info(QWidget* parent, const QString& title, const QString& text) override {
        check_thread();
        boxes.push_back({false, title, text, parent});
    }

  private:
    void check_thread() {
        if (QThread::currentThread() != QCoreApplication::instance()->thread())
            ++calls_off_gui_thread;
    }
};

// A gate that jobs wait at until it is opened.
class Gate {
  public:
    void arrive_and_wait() {
        std::unique_lock lock(mutex_);
        ++waiting_;
        changed_.notify_all();
        changed_.wait(lock, [this] { return open_; });
    }
    // Waits until `count` jobs are held; false if that takes longer than `limit`.
    bool wait_for_held(int count, std::chrono::seconds limit) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return waiting_ >= count; });
    }
    void open() {
        {
            const std::lock_guard lock(mutex_);
            open_ = true;
        }
        changed_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int waiting_ = 0;
    bool open_ = false;
};

// Holds each arriving job until `count` jobs have arrived, so that they are
// known to run at the same time; gives up after `limit` and says so.
class Rendezvous {
  public:
    Rendezvous(int count, std::chrono::seconds limit) : count_(count), limit_(limit) {}
    void arrive_and_wait() {
        std::unique_lock lock(mutex_);
        ++arrived_;
        all_arrived_.notify_all();
        if (!all_arrived_.wait_for(lock, limit_, [this] { return arrived_ >= count_; }))
            timed_out_ = true;
    }
    bool timed_out() const {
        const std::lock_guard lock(mutex_);
        return timed_out_;
    }

  private:
    const int count_;
    const std::chrono::seconds limit_;
    mutable std::mutex mutex_;
    std::condition_variable all_arrived_;
    int arrived_ = 0;
    bool timed_out_ = false;
};

// The platform's file system, except that the publish (the rename that gives
// the output its name) first waits at the gate:
// a held job has read its input and written its whole output under a
// temporary name, and has not yet given it its final name.
class HeldFileSystem final : public jobtest::ForwardingFileSystem {
  public:
    explicit HeldFileSystem(Gate& gate) : gate_(gate) {}

    core::NameStep rename_no_replace(const core::FolderHandle& folder, const std::string& from,
                                     const std::string& to) override {
        gate_.arrive_and_wait();
        return inner().rename_no_replace(folder, from, to);
    }

  private:
    Gate& gate_;
};

}  // namespace stress
