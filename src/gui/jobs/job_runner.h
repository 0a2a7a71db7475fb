#pragma once
// JobRunner: runs one job at a time for a window. It shows an application-modal progress dialog
// with a cancel button while a Worker runs the operation, and once the thread has ended it closes
// the dialog, lets the window update its controls, and then shows the failure or runs the
// completion with the result. A cancelled job ends silently. The dialog's window title names the
// job, and once it has run for a few seconds it says about how long is left.

#include "jobs/worker.h"

#include <QObject>
#include <QPointer>
#include <QProgressDialog>
#include <QString>

#include <any>
#include <exception>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

class QWidget;

namespace vesk {

// Runs on the GUI thread with the job's result.
using JobDone = std::function<void(const std::any& result)>;

// What the runner asks of its window.
struct JobHooks {
    std::function<bool()> busy;   // a take, a countdown or a job
    std::function<void()> before; // what must stop before a job (playback)
    std::function<void()> update_controls;
    std::function<void(const std::exception_ptr&)> show_error;
};

// "Cerca de 2 min restantes" (whole minutes), or seconds under a minute.
QString time_left_text(double seconds);

class JobRunner final : public QObject {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(JobRunner)

public:
    JobRunner(QWidget* window, JobHooks hooks);
    ~JobRunner() override;

    // Does nothing while the window is busy. Returns at once; the outcome arrives later.
    void job(const QString& title, JobOperation operation, JobDone done);
    // The same with the result's type checked at compile time: `work` returns a T (or nothing)
    // and `done` takes that T (or nothing), so no caller casts a result back by hand.
    template <class Work, class Done> void run(const QString& title, Work work, Done done);
    bool running() const { return worker_ != nullptr; }
    // Requests cancellation of the running job; the job ends once its operation notices.
    void cancel();

    // Seconds on a monotonic clock, for the time left; a seam for the tests.
    void set_clock(std::function<double()> clock) { clock_ = std::move(clock); }

    Worker* worker() const { return worker_; }
    QProgressDialog* progress() const { return progress_; }
    // What the latest job delivered.
    const std::optional<std::any>& job_result() const { return job_result_; }
    const std::optional<QString>& job_error() const { return job_error_; }
    bool job_cancelled() const { return job_cancelled_; }

private:
    void finish(Worker* worker, const JobDone& done);
    void show_progress(int percent);

    QWidget* window_;
    JobHooks hooks_;
    Worker* worker_ = nullptr;
    QPointer<QProgressDialog> progress_;
    std::function<double()> clock_;
    QString title_;
    double started_ = 0;
    std::optional<std::any> job_result_;
    std::optional<QString> job_error_;
    bool job_cancelled_ = false;
    bool failure_delivered_ = false;
};

template <class Work, class Done> void JobRunner::run(const QString& title, Work work, Done done) {
    using T = std::invoke_result_t<Work&, const std::atomic<bool>&, const Progress&>;
    static_assert(!std::is_same_v<std::decay_t<T>, std::any>, "a typed job returns its own type");
    if constexpr (std::is_void_v<T>) {
        static_assert(std::is_invocable_v<Done&>, "the completion of a job without a result");
        job(
            title,
            [work = std::move(work)](const std::atomic<bool>& cancel,
                                     const Progress& progress) mutable -> std::any {
                work(cancel, progress);
                return {};
            },
            [done = std::move(done)](const std::any&) mutable { done(); });
    } else {
        static_assert(std::is_invocable_v<Done&, const T&>,
                      "the completion takes the job's result");
        job(
            title,
            [work = std::move(work)](const std::atomic<bool>& cancel,
                                     const Progress& progress) mutable -> std::any {
                return std::any(work(cancel, progress));
            },
            [done = std::move(done)](const std::any& result) mutable {
                done(std::any_cast<const T&>(result));
            });
    }
}

} // namespace vesk
