#include "jobs/job_runner.h"

#include "project/errors.h"

#include <QProgressDialog>
#include <QWidget>

#include <algorithm>
#include <chrono>
#include <cmath>

namespace vesk {

namespace {

// Shown only after this much work: the first percents say too little about the rest.
constexpr double ESTIMATE_AFTER = 3.0;

double steady_seconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

} // namespace

QString time_left_text(double seconds) {
    if (seconds >= 59.5) {
        const qint64 minutes = std::lround(seconds / 60);
        return (minutes == 1 ? QString::fromUtf8("Cerca de %1 min restante")
                             : QString::fromUtf8("Cerca de %1 min restantes"))
            .arg(minutes);
    }
    const qint64 left = qint64(std::max(1.0, std::ceil(seconds)));
    return (left == 1 ? QString::fromUtf8("Cerca de %1 s restante")
                      : QString::fromUtf8("Cerca de %1 s restantes"))
        .arg(left);
}

JobRunner::JobRunner(QWidget* window, JobHooks hooks)
    : QObject(window), window_(window), hooks_(std::move(hooks)), clock_(steady_seconds) {}

JobRunner::~JobRunner() {
    // A window that goes while a job runs (only at the end of the process) waits for the thread:
    // the operation owns what it captured and must not outlive its Worker.
    if (worker_) {
        worker_->cancel = true;
        worker_->wait();
    }
}

void JobRunner::job(const QString& title, JobOperation operation, JobDone done) {
    if (hooks_.busy())
        return;
    hooks_.before();

    auto* dialog = new QProgressDialog(title, QString::fromUtf8("Cancelar"), 0, 100, window_);
    // The first sentence names the job; a second one, if any, is advice for the dialog itself.
    dialog->setWindowTitle(title.section(QStringLiteral(". "), 0, 0));
    dialog->setWindowModality(Qt::ApplicationModal);
    // Wide enough for a job's title and its time left on one line each, not cut at 200 px.
    dialog->setMinimumWidth(std::max(420, dialog->fontMetrics().horizontalAdvance(title) + 80));
    dialog->setMinimumDuration(0);
    dialog->setAutoClose(false);
    dialog->setAutoReset(false);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    progress_ = dialog;
    title_ = title;
    started_ = clock_();

    auto* worker = new Worker(std::move(operation), window_);
    worker_ = worker;
    job_result_.reset();
    job_error_.reset();
    job_cancelled_ = false;
    failure_delivered_ = false;

    // The window is the receiver: the worker's signals, emitted on its own thread, arrive queued
    // and in the order they were emitted, the thread's finished last.
    connect(worker, &Worker::progress, this, &JobRunner::show_progress);
    connect(worker, &Worker::result, this, [this](const std::any& value) { job_result_ = value; });
    connect(worker, &Worker::failed, this, [this](const QString& text) {
        job_error_ = text;
        failure_delivered_ = true;
    });
    connect(worker, &Worker::cancelled, this, [this] { job_cancelled_ = true; });
    connect(dialog, &QProgressDialog::canceled, worker, [worker] { worker->cancel = true; });
    connect(worker, &QThread::finished, this,
            [this, worker, done = std::move(done)] { finish(worker, done); });

    worker->start();
    hooks_.update_controls();
}

void JobRunner::show_progress(int percent) {
    if (!progress_)
        return;
    progress_->setValue(percent);
    const double elapsed = clock_() - started_;
    if (elapsed < ESTIMATE_AFTER || percent <= 0 || percent >= 100)
        return;
    progress_->setLabelText(title_ + QStringLiteral("\n") +
                            time_left_text(elapsed * (100 - percent) / percent));
}

void JobRunner::cancel() {
    if (worker_)
        worker_->cancel = true;
}

void JobRunner::finish(Worker* worker, const JobDone& done) {
    if (progress_)
        progress_->close();
    worker_ = nullptr;
    hooks_.update_controls();
    if (failure_delivered_) {
        hooks_.show_error(std::make_exception_ptr(Error(job_error_.value_or(QString()))));
    } else if (!job_cancelled_) {
        try {
            done(job_result_.value_or(std::any()));
        } catch (...) {
            hooks_.show_error(std::current_exception());
        }
    }
    worker->deleteLater();
}

} // namespace vesk
