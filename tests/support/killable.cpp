/*
 * Runs a child process whose standard output piles up in a buffer, and ends it with SIGKILL, then
 * waits for it to finish.
 */
#include "killable.h"

#include <csignal>
#include <sys/types.h>

namespace vesk::test {

KillableProcess::KillableProcess(const QString& program, const QStringList& arguments) {
    process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process_.start(program, arguments);
}

bool KillableProcess::said(const char* word) {
    // Appended to earlier reads, so a word split between two reads is still found.
    output_ += process_.readAllStandardOutput();
    return output_.contains(word);
}

void KillableProcess::kill() {
    if (!running())
        return;
    ::kill(pid_t(process_.processId()), SIGKILL);
    process_.waitForFinished();
}

} // namespace vesk::test
