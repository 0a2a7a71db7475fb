#include "ffmpeg_runner.h"

#include "files.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>

#ifdef Q_OS_LINUX
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>
#endif

#ifdef Q_OS_WIN
#include <windows.h>
#endif

#include <cerrno>
#include <chrono>
#include <optional>
#include <thread>

namespace vesk {

namespace {

constexpr int LOG_TAIL = 2500;
constexpr int POLL_MS = 50;
// ffmpeg stops on SIGTERM within a moment; one that does not (or Windows, where terminate()
// cannot reach a console program) is killed after this long.
constexpr int TERMINATE_GRACE_MS = 5000;
// ffmpeg decodes far faster than real time, in writes of a frame or so. With the default 64 KiB
// pipe every write woke the reader, and both sides spent more time waking each other than
// decoding and storing; a larger pipe and a short pause between drains let it fill.
constexpr int PIPE_BYTES = 1 << 20;
constexpr auto DRAIN_PAUSE = std::chrono::milliseconds(2);

// Ties a child to this program, so that a killed program leaves no ffmpeg finishing its work.
// On Linux the kernel kills the child when the thread that started it ends (every run waits for
// its child on that thread, so only the program's end does that); the child checks that its
// parent did not end before the request was in place. On Windows a job object kills its
// members when the program's handle to it closes. `writer`, when not -1, becomes the child's
// standard output.
#if defined(Q_OS_LINUX)
void bind_to_program(QProcess& process, int writer) {
    const pid_t parent = ::getpid();
    // Runs in the child once QProcess has set up its channels; the copy dup2 makes is the only
    // descriptor of the pipe that survives the exec.
    process.setChildProcessModifier([parent, writer] {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent)
            ::_exit(127);
        if (writer >= 0)
            ::dup2(writer, STDOUT_FILENO);
    });
}
void adopt(QProcess&) {}
#elif defined(Q_OS_WIN)
void bind_to_program(QProcess& process, int) {
    process.setCreateProcessArgumentsModifier(
        [](QProcess::CreateProcessArguments* a) { a->flags |= CREATE_NO_WINDOW; });
}
void adopt(QProcess& process) {
    static const HANDLE job = [] {
        const HANDLE made = CreateJobObjectW(nullptr, nullptr);
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        if (made)
            SetInformationJobObject(made, JobObjectExtendedLimitInformation, &limits,
                                    sizeof limits);
        return made;
    }();
    const HANDLE child =
        OpenProcess(PROCESS_SET_QUOTA | PROCESS_TERMINATE, FALSE, DWORD(process.processId()));
    if (job && child)
        AssignProcessToJobObject(job, child);
    if (child)
        CloseHandle(child);
}
#else
void bind_to_program(QProcess&, int) {}
void adopt(QProcess&) {}
#endif

// The last `count` characters (code points, not UTF-16 units) of `text`.
QString tail(const QString& text, int count) {
    qsizetype i = text.size();
    for (int n = 0; i > 0 && n < count; ++n) {
        --i;
        if (i > 0 && text[i].isLowSurrogate() && text[i - 1].isHighSurrogate())
            --i;
    }
    return text.mid(i);
}

QString log_tail(const QString& log_path) {
    QFile file(log_path);
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    // The tail of 2500 characters lies within the last 4 bytes per character; reading a little
    // more keeps a cut multi-byte sequence out of it.
    const qint64 keep = 4 * LOG_TAIL + 16;
    if (file.size() > keep)
        file.seek(file.size() - keep);
    return tail(QString::fromUtf8(file.readAll()), LOG_TAIL);
}

// Ends a child that is still running: SIGTERM first, a kill if it ignores that.
void stop(QProcess& process) {
    if (process.state() == QProcess::NotRunning)
        return;
    process.terminate();
    if (!process.waitForFinished(TERMINATE_GRACE_MS)) {
        process.kill();
        process.waitForFinished(-1);
    }
}

#ifdef Q_OS_LINUX
// The read end of a pipe for ffmpeg's standard output, its write end handed to the child. Read
// straight from its descriptor, the output is copied once, into its target, instead of three
// times through QProcess's buffer.
class OutputPipe {
public:
    explicit OutputPipe(QProcess& process) {
        if (::pipe2(fds_, O_CLOEXEC) != 0)
            throw OsError(QStringLiteral("Não foi possível criar o canal de saída do FFmpeg: %1")
                              .arg(errno_text(errno)));
        // A refusal keeps the default size, which only costs speed. Only this end never blocks:
        // ffmpeg's writes wait for room as usual.
        ::fcntl(fds_[1], F_SETPIPE_SZ, PIPE_BYTES);
        ::fcntl(fds_[0], F_SETFL, ::fcntl(fds_[0], F_GETFL) | O_NONBLOCK);
        process.setStandardOutputFile(QProcess::nullDevice());
    }
    ~OutputPipe() {
        started();
        ::close(fds_[0]);
    }
    OutputPipe(const OutputPipe&) = delete;
    OutputPipe& operator=(const OutputPipe&) = delete;

    // The end the child writes to, as its standard output.
    int writer() const { return fds_[1]; }
    // The parent's write end goes once the child has its own (or failed to start), so that the
    // end of ffmpeg's output reads as the end of the pipe.
    void started() {
        if (fds_[1] >= 0)
            ::close(fds_[1]);
        fds_[1] = -1;
    }
    // Waits up to `ms` for output or its end.
    void wait(int ms) const {
        pollfd p{fds_[0], POLLIN, 0};
        ::poll(&p, 1, ms);
    }
    // A count of bytes, 0 at the end of the output, -1 when nothing is there yet.
    qint64 read(std::span<char> into) const {
        for (;;) {
            const ssize_t got = ::read(fds_[0], into.data(), into.size());
            if (got >= 0)
                return got;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return -1;
            if (errno != EINTR)
                throw OsError(QStringLiteral("Não foi possível ler a saída do FFmpeg: %1")
                                  .arg(errno_text(errno)));
        }
    }

private:
    int fds_[2] = {-1, -1};
};
#else
// The same through QProcess's own channel.
class OutputPipe {
public:
    explicit OutputPipe(QProcess& process) : process_(process) {}
    int writer() const { return -1; }
    void started() {}
    void wait(int ms) const { process_.waitForReadyRead(ms); }
    // Whatever ffmpeg wrote before it ended is still read: its end counts once that is drained.
    qint64 read(std::span<char> into) const {
        const bool running = process_.state() != QProcess::NotRunning;
        const qint64 got = process_.read(into.data(), qint64(into.size()));
        if (got > 0)
            return got;
        return running || process_.bytesAvailable() > 0 ? -1 : 0;
    }

private:
    QProcess& process_;
};
#endif

// Reads what ffmpeg writes into `output` until its output ends, watching `cancel`.
void stream(QProcess& process, OutputPipe& pipe, const std::atomic<bool>* cancel,
            OutputTarget& output, const QString& log) {
    bool pause = true;
    for (;;) {
        if (cancel && cancel->load()) {
            stop(process);
            throw Cancelled();
        }
        pipe.wait(POLL_MS);
        // A short pause lets the pipe fill, so that each wake-up takes whole blocks instead of
        // one of ffmpeg's small writes; none after a wake-up that found it half full or more,
        // since ffmpeg would soon wait for room.
        if (pause)
            std::this_thread::sleep_for(DRAIN_PAUSE);
        std::size_t drained = 0;
        for (;;) {
            const std::span<char> space = output.space(log);
            const qint64 got = pipe.read(space);
            if (got == 0)
                return;
            if (got < 0)
                break;
            output.filled(std::size_t(got));
            drained += std::size_t(got);
        }
        pause = drained < std::size_t(PIPE_BYTES) / 2;
    }
}

// With `keep_log`, a successful run hands back the tail of its log.
QString run(const QStringList& args, const std::atomic<bool>* cancel, OutputTarget* output,
            bool keep_log = false) {
    const QString program = ffmpeg_program();

    // ffmpeg's diagnostics go to a file, never a pipe nobody reads while it runs. The file goes
    // with its folder, whose lock tells another copy's start-up that it is in use.
    const WorkFolder folder(QStringLiteral("vesk-ffmpeg-"));
    const QString log = folder.file(QStringLiteral("ffmpeg.log"));

    QProcess process;
    process.setProgram(program);
    process.setArguments(QStringList{QStringLiteral("-hide_banner"), QStringLiteral("-nostdin"),
                                     QStringLiteral("-y")} +
                         args);
    process.setStandardInputFile(QProcess::nullDevice());
    process.setStandardErrorFile(log);
    std::optional<OutputPipe> pipe;
    if (output)
        pipe.emplace(process);
    else
        process.setStandardOutputFile(QProcess::nullDevice());
    bind_to_program(process, pipe ? pipe->writer() : -1);
    process.start();
    const bool started = process.waitForStarted(-1);
    if (pipe)
        pipe->started();
    if (started)
        adopt(process);
    if (!started)
        throw Error(QStringLiteral("Não foi possível iniciar o FFmpeg (%1): %2")
                        .arg(program, process.errorString()));

    try {
        if (output)
            stream(process, *pipe, cancel, *output, log);
        while (process.state() != QProcess::NotRunning) {
            if (cancel && cancel->load()) {
                stop(process);
                throw Cancelled();
            }
            process.waitForFinished(POLL_MS);
        }
    } catch (...) {
        stop(process);
        throw;
    }

    if (process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0)
        return keep_log ? log_tail(log) : QString();
    QString text = log_tail(log);
    if (text.trimmed().isEmpty())
        text = process.exitStatus() == QProcess::NormalExit
                   ? QStringLiteral("O FFmpeg terminou com o código %1.").arg(process.exitCode())
                   : QStringLiteral("O FFmpeg terminou de forma inesperada.");
    throw Error(text);
}

} // namespace

QString ffmpeg_program() {
#ifdef Q_OS_WIN
    const QString name = QStringLiteral("ffmpeg.exe");
#else
    const QString name = QStringLiteral("ffmpeg");
#endif
    // An explicit choice is used or refused as it stands, never silently swapped for another copy.
    const QString chosen = qEnvironmentVariable("VESK_FFMPEG");
    if (!chosen.isEmpty()) {
        const QFileInfo info(chosen);
        if (info.isFile() && info.isExecutable())
            return info.absoluteFilePath();
        throw Error(QStringLiteral("O programa FFmpeg não foi encontrado em %1 (indicado em "
                                   "VESK_FFMPEG).")
                        .arg(chosen));
    }
    if (QCoreApplication::instance()) {
        const QFileInfo beside(QCoreApplication::applicationDirPath() + QLatin1Char('/') + name);
        if (beside.isFile() && beside.isExecutable())
            return beside.absoluteFilePath();
    }
    const QString found = QStandardPaths::findExecutable(name);
    if (!found.isEmpty())
        return found;
    throw Error(QStringLiteral("O programa FFmpeg (ffmpeg) não foi encontrado. Instale o FFmpeg "
                               "ou indique o caminho dele em VESK_FFMPEG."));
}

void ffmpeg(const QStringList& args) {
    run(args, nullptr, nullptr);
}

void ffmpeg(const QStringList& args, const std::atomic<bool>& cancel) {
    run(args, &cancel, nullptr);
}

void ffmpeg(const QStringList& args, const std::atomic<bool>& cancel, OutputTarget& output) {
    run(args, &cancel, &output);
}

QString ffmpeg_log(const QStringList& args, const std::atomic<bool>& cancel) {
    return run(args, &cancel, nullptr, true);
}

} // namespace vesk
