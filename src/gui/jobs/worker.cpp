#include "jobs/worker.h"

#include "project/errors.h"

namespace vesk {

Worker::Worker(JobOperation operation_, QObject* parent)
    : QThread(parent), operation(std::move(operation_)) {}

void Worker::run() {
    try {
        // A value equal to the last one shows nothing new; an hour of audio reports thousands of
        // them, and each would cost the GUI thread an event.
        int last = -1;
        std::any value = operation(cancel, [this, &last](int percent) {
            if (percent == last)
                return;
            last = percent;
            emit progress(percent);
        });
        emit result(value);
    } catch (const Cancelled&) {
        emit cancelled();
    } catch (const std::exception& error) {
        emit failed(QString::fromUtf8(error.what()));
    } catch (...) {
        emit failed(QString());
    }
}

} // namespace vesk
