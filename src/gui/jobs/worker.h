#pragma once
// The jobs folder owns what runs in the background: the Worker thread that runs one job
// operation, and the runner that shows its progress dialog, allows one job at a time and delivers
// its outcome on the GUI thread.

#include "audio/ffmpeg.h"

#include <QMetaType>
#include <QString>
#include <QThread>

#include <any>
#include <atomic>
#include <functional>

namespace vesk {

// A job operation: runs on the worker thread, polls `cancel` at points of its own (raising
// Cancelled once it sees it set), reports whole percentages, and returns one result of any kind.
using JobOperation =
    std::function<std::any(const std::atomic<bool>& cancel, const Progress& progress)>;

class Worker final : public QThread {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(Worker)

public:
    Worker(JobOperation operation, QObject* parent = nullptr);

    const JobOperation operation;
    // Set only by the GUI thread, never cleared.
    std::atomic<bool> cancel{false};

signals:
    void progress(int percent);
    void result(const std::any& value);
    void failed(const QString& text);
    void cancelled();

protected:
    // Nothing escapes: every outcome becomes exactly one of the three outcome signals.
    void run() override;
};

} // namespace vesk

Q_DECLARE_METATYPE(std::any)
