#include "audio/ffmpeg_runner.h"

#include "project/files.h"
#include "project/numbers.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QStorageInfo>

#ifdef Q_OS_LINUX
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>
#endif

#ifdef Q_OS_WIN
#include <windows.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <exception>
#include <optional>
#include <thread>
#include <utility>

namespace vesk {

namespace {

constexpr int LOG_TAIL = 2500;
// What a failure quotes of the log: its last few lines of its own, no more than this.
constexpr int DETAIL_LINES = 5;
constexpr int DETAIL_CHARACTERS = 400;
// Below this a folder's disk counts as full when ffmpeg failed to write there.
constexpr qint64 NEARLY_FULL = 1 << 20;
// Temporary files are started only with this much room beyond their size: the logs, the locks
// and whatever else runs at the same time need some too.
constexpr qint64 SPACE_MARGIN = 16 << 20;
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
// standard output, and `reader` its standard input.
#if defined(Q_OS_LINUX)
void bind_to_program(QProcess& process, int writer, int reader = -1) {
    const pid_t parent = ::getpid();
    // Runs in the child once QProcess has set up its channels; the copy dup2 makes is the only
    // descriptor of the pipe that survives the exec.
    process.setChildProcessModifier([parent, writer, reader] {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent)
            ::_exit(127);
        if (writer >= 0)
            ::dup2(writer, STDOUT_FILENO);
        if (reader >= 0)
            ::dup2(reader, STDIN_FILENO);
    });
}
void adopt(QProcess&) {}
#elif defined(Q_OS_WIN)
void bind_to_program(QProcess& process, int, int = -1) {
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
void bind_to_program(QProcess&, int, int = -1) {}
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

// `folder` as the user knows it: the temporary folder rather than a work folder inside it.
QString folder_name(const QString& folder) {
    const QString temporary = QDir::cleanPath(QDir::tempPath());
    if (folder == temporary || folder.startsWith(temporary + QLatin1Char('/')))
        return QStringLiteral("temporária (%1)").arg(QDir::toNativeSeparators(temporary));
    return QDir::toNativeSeparators(folder);
}

// Of the folders a run reads or writes (those of its arguments, and the temporary folder its log
// goes to), the one whose disk has least room, with that room; empty when none is known.
std::pair<QString, qint64> fullest_folder(const QStringList& args) {
    QStringList folders{QDir::cleanPath(QDir::tempPath())};
    for (const QString& arg : args) {
        if (!QDir::isAbsolutePath(arg))
            continue;
        const QFileInfo info(arg);
        folders << QDir::cleanPath(info.isDir() ? info.absoluteFilePath() : info.absolutePath());
    }
    std::pair<QString, qint64> fullest{QString(), -1};
    for (const QString& folder : folders) {
        const QStorageInfo disk(folder);
        if (!disk.isValid() || !disk.isReady())
            continue;
        const qint64 room = disk.bytesAvailable();
        if (fullest.second < 0 || room < fullest.second)
            fullest = {folder, room};
    }
    return fullest;
}

// The last lines of the log that say something of their own: no stream descriptions, progress
// lines or closing formula, no component addresses; at most DETAIL_CHARACTERS, the end kept.
QString short_detail(const QString& log) {
    static const QRegularExpression component(QStringLiteral("^\\[[^\\]]* @ 0x[0-9a-f]+\\] "));
    static const QStringList noise{
        QStringLiteral("Input #"),         QStringLiteral("Output #"),
        QStringLiteral("Stream mapping"),  QStringLiteral("Guessed Channel Layout"),
        QStringLiteral("Press [q]"),       QStringLiteral("size="),
        QStringLiteral("video:"),          QStringLiteral("Conversion failed!"),
        QStringLiteral("Exiting normally")};
    QStringList kept;
    for (QString line :
         log.split(QRegularExpression(QStringLiteral("[\r\n]")), Qt::SkipEmptyParts)) {
        if (line.front().isSpace())
            continue;
        line.remove(component);
        line = line.trimmed();
        if (line.isEmpty() || std::any_of(noise.begin(), noise.end(),
                                          [&line](const QString& n) { return line.startsWith(n); }))
            continue;
        kept << line;
    }
    const QString detail =
        kept.mid(std::max<qsizetype>(0, kept.size() - DETAIL_LINES)).join(QStringLiteral(" — "));
    if (detail.size() <= DETAIL_CHARACTERS)
        return detail;
    return QStringLiteral("…") + tail(detail, DETAIL_CHARACTERS - 1);
}

// A failed run as the user reads it: stopped from outside, a full disk, or ffmpeg's own words in
// short.
[[noreturn]] void fail(const QProcess& process, const QString& log_path, const QStringList& args) {
    const QString log = log_tail(log_path);
    const bool crashed = process.exitStatus() == QProcess::CrashExit;
#ifdef Q_OS_UNIX
    // Qt gives a crashed child's signal as its exit code. Only an abort or a fault is ffmpeg's
    // own doing.
    const int signal = crashed ? process.exitCode() : 0;
    const bool own_crash = signal == SIGABRT || signal == SIGSEGV || signal == SIGBUS ||
                           signal == SIGFPE || signal == SIGILL;
#else
    const bool own_crash = false;
#endif
    // ffmpeg ends on SIGTERM or SIGINT by itself, saying so.
    if ((crashed && !own_crash) || log.contains(QLatin1String("received signal")))
        throw Error(QStringLiteral("A conversão foi interrompida de fora do programa (o FFmpeg "
                                   "foi encerrado antes de terminar); tente de novo."));

    const bool no_space = log.contains(QLatin1String("No space left on device"));
    const bool write_failed = log.isEmpty() || log.contains(QLatin1String("Error writing")) ||
                              log.contains(QLatin1String("write_frame")) ||
                              log.contains(QLatin1String("Error closing file"));
    if (no_space || write_failed) {
        const auto [folder, room] = fullest_folder(args);
        if (!folder.isEmpty() && (no_space || room < NEARLY_FULL))
            throw OsError(QStringLiteral("O disco da pasta %1 está cheio; libere espaço nele e "
                                         "tente de novo.")
                              .arg(folder_name(folder)));
    }

    const QString detail = short_detail(log);
    if (crashed)
        throw Error(QStringLiteral("O FFmpeg falhou de forma inesperada; tente de novo%1")
                        .arg(detail.isEmpty() ? QStringLiteral(".")
                                              : QStringLiteral(" (%1).").arg(detail)));
    if (detail.isEmpty())
        throw Error(QStringLiteral("O FFmpeg terminou com o código %1 sem dizer por quê; tente de "
                                   "novo.")
                        .arg(process.exitCode()));
    throw Error(QStringLiteral("O FFmpeg não conseguiu concluir a conversão; confira o arquivo e "
                               "as opções e tente de novo. Detalhe: %1")
                    .arg(detail));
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

// Thrown by an input's sink once ffmpeg has stopped reading.
struct InputClosed {};

#ifdef Q_OS_LINUX
// Feeds ffmpeg's standard input from a thread of its own through a pipe whose read end the
// child gets. The feed's end closes the pipe, which ffmpeg reads as the end of its input.
class Feeder {
public:
    explicit Feeder(const InputFeed& feed) : feed_(feed) {
        if (::pipe2(fds_, O_CLOEXEC) != 0)
            throw OsError(QStringLiteral("Não foi possível criar o canal de entrada do FFmpeg: %1")
                              .arg(errno_text(errno)));
        ::fcntl(fds_[1], F_SETPIPE_SZ, PIPE_BYTES);
    }
    ~Feeder() {
        if (thread_.joinable())
            thread_.join();
        for (const int fd : fds_)
            if (fd >= 0)
                ::close(fd);
    }
    Feeder(const Feeder&) = delete;
    Feeder& operator=(const Feeder&) = delete;

    int reader() const { return fds_[0]; }
    // Once the child has its copy of the read end (or failed to start): with no reader left, a
    // write fails instead of waiting for ever.
    void started() {
        ::close(fds_[0]);
        fds_[0] = -1;
    }
    void start() {
        thread_ = std::thread([this] {
            // A write to a pipe ffmpeg closed raises SIGPIPE on this thread: blocked here, it is
            // taken back below instead of ending the program.
            sigset_t pipe_signal;
            sigemptyset(&pipe_signal);
            sigaddset(&pipe_signal, SIGPIPE);
            ::pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
            try {
                feed_([this](std::span<const char> bytes) { write(bytes); });
            } catch (const InputClosed&) {
            } catch (...) {
                failure_ = std::current_exception();
                failed_ = true;
            }
            ::close(std::exchange(fds_[1], -1));
            const timespec now{};
            while (::sigtimedwait(&pipe_signal, nullptr, &now) == SIGPIPE) {
            }
        });
    }
    bool failed() const { return failed_.load(); }
    // Waits for the feed's end, then throws its failure, if any.
    void finish() {
        if (thread_.joinable())
            thread_.join();
        if (failure_)
            std::rethrow_exception(failure_);
    }

private:
    void write(std::span<const char> bytes) {
        while (!bytes.empty()) {
            const ssize_t put = ::write(fds_[1], bytes.data(), bytes.size());
            if (put >= 0) {
                bytes = bytes.subspan(std::size_t(put));
            } else if (errno == EPIPE) {
                throw InputClosed{};
            } else if (errno != EINTR) {
                throw OsError(QStringLiteral("Não foi possível passar o áudio ao FFmpeg: %1")
                                  .arg(errno_text(errno)));
            }
        }
    }

    const InputFeed& feed_;
    int fds_[2] = {-1, -1};
    std::atomic<bool> failed_{false};
    std::exception_ptr failure_;
    std::thread thread_;
};
#endif

// Reads what ffmpeg writes into `output` until its output ends; `watch` may stop it.
void stream(OutputPipe& pipe, const std::function<void()>& watch, OutputTarget& output,
            const QString& log) {
    bool pause = true;
    for (;;) {
        watch();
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
QString run(QStringList args, const std::atomic<bool>* cancel, OutputTarget* output,
            bool keep_log = false, const InputFeed* input = nullptr) {
    const QString program = ffmpeg_program();

    // ffmpeg's diagnostics go to a file, never a pipe nobody reads while it runs. The file goes
    // with its folder, whose lock tells another copy's start-up that it is in use.
    const WorkFolder folder(QStringLiteral("vesk-ffmpeg-"));
    const QString log = folder.file(QStringLiteral("ffmpeg.log"));

#ifdef Q_OS_LINUX
    std::optional<Feeder> feeder;
    if (input)
        feeder.emplace(*input);
#else
    // Without a pipe for the child's standard input here, the input is written out whole first.
    if (input) {
        const QString copy = folder.file(QStringLiteral("input"));
        QFile file(copy);
        if (!file.open(QIODevice::WriteOnly))
            throw OsError(QStringLiteral("Não foi possível criar o arquivo temporário %1: %2")
                              .arg(copy, file.errorString()));
        (*input)([&](std::span<const char> bytes) {
            if (cancel && cancel->load())
                throw Cancelled();
            if (file.write(bytes.data(), qint64(bytes.size())) != qint64(bytes.size()))
                throw OsError(QStringLiteral("Não foi possível gravar o arquivo temporário %1: %2")
                                  .arg(copy, file.errorString()));
        });
        file.close();
        args.replaceInStrings(QRegularExpression(QStringLiteral("^pipe:0$")), copy);
    }
#endif

    QProcess process;
    process.setProgram(program);
    // Without its progress lines, which nothing reads, the log stays the same size for any length.
    process.setArguments(QStringList{QStringLiteral("-hide_banner"), QStringLiteral("-nostdin"),
                                     QStringLiteral("-nostats"), QStringLiteral("-y")} +
                         args);
    process.setStandardInputFile(QProcess::nullDevice());
    process.setStandardErrorFile(log);
    std::optional<OutputPipe> pipe;
    if (output)
        pipe.emplace(process);
    else
        process.setStandardOutputFile(QProcess::nullDevice());
#ifdef Q_OS_LINUX
    bind_to_program(process, pipe ? pipe->writer() : -1, feeder ? feeder->reader() : -1);
#else
    bind_to_program(process, pipe ? pipe->writer() : -1);
#endif
    process.start();
    const bool started = process.waitForStarted(-1);
    if (pipe)
        pipe->started();
#ifdef Q_OS_LINUX
    if (feeder)
        feeder->started();
#endif
    if (started)
        adopt(process);
    if (!started)
        throw Error(QStringLiteral("Não foi possível iniciar o FFmpeg (%1): %2")
                        .arg(program, process.errorString()));

    // A cancellation, or a feed that failed, stops ffmpeg and ends the run with its own error.
    const auto watch = [&] {
        if (cancel && cancel->load()) {
            stop(process);
            throw Cancelled();
        }
#ifdef Q_OS_LINUX
        if (feeder && feeder->failed()) {
            stop(process);
            feeder->finish();
        }
#endif
    };
    try {
#ifdef Q_OS_LINUX
        if (feeder)
            feeder->start();
#endif
        if (output)
            stream(*pipe, watch, *output, log);
        while (process.state() != QProcess::NotRunning) {
            watch();
            process.waitForFinished(POLL_MS);
        }
#ifdef Q_OS_LINUX
        // ffmpeg may take a feed's early end for the end of its input: the feed's failure wins.
        if (feeder)
            feeder->finish();
#endif
    } catch (...) {
        stop(process);
        throw;
    }

    if (process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0)
        return keep_log ? log_tail(log) : QString();
    fail(process, log, args);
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

void ffmpeg(const QStringList& args, const std::atomic<bool>& cancel, const InputFeed& input,
            OutputTarget* output) {
    run(args, &cancel, output, false, &input);
}

QString ffmpeg_log(const QStringList& args, const std::atomic<bool>& cancel) {
    return run(args, &cancel, nullptr, true);
}

void check_temporary_space(const QString& folder, std::int64_t bytes) {
    const QStorageInfo disk(folder);
    if (!disk.isValid() || !disk.isReady())
        return;
    const qint64 room = disk.bytesAvailable();
    const qint64 needed = qint64(bytes) + SPACE_MARGIN;
    if (room >= needed)
        return;
    throw OsError(QStringLiteral("Não há espaço para os arquivos temporários no disco da pasta "
                                 "%1; libere pelo menos %2 nele e tente de novo.")
                      .arg(folder_name(QDir::cleanPath(folder)), size_text(needed - room)));
}

} // namespace vesk
