#pragma once
// A helper program of the crash tests: started with its arguments, watched for a word on its
// output, and killed with SIGKILL as a power cut or a crash would end it. Killed when it goes.

#include <QByteArray>
#include <QProcess>
#include <QStringList>

namespace vesk::test {

class KillableProcess {
public:
    KillableProcess(const QString& program, const QStringList& arguments);
    ~KillableProcess() { kill(); }
    KillableProcess(const KillableProcess&) = delete;
    KillableProcess& operator=(const KillableProcess&) = delete;

    // Whether the program has printed `word` so far.
    bool said(const char* word);
    bool running() const { return process_.state() != QProcess::NotRunning; }
    qint64 pid() const { return process_.processId(); }
    // Waits for the program to end by itself; true when it ended well.
    bool finish() { return process_.waitForFinished(120000) && process_.exitCode() == 0; }
    void kill();

private:
    QProcess process_;
    QByteArray output_;
};

} // namespace vesk::test
