#include "ffmpeg.h"

#include "ffmpeg_files.h"
#include "store_access.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryFile>

#ifdef Q_OS_LINUX
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#endif

#ifdef Q_OS_WIN
#include <windows.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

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

constexpr std::size_t FRAME_BYTES = 2 * sizeof(float); // an imported frame: stereo floats
// Buffers of decoded blocks (12.8 s of audio, 4.7 MiB), whatever the import's length: enough for
// the decoder to go on while a commit or a copy of the log holds the storing up.
constexpr std::size_t QUEUED_BLOCKS = 128;
// Audio per commit of an import.
constexpr std::size_t GROUP_BYTES = std::size_t(4) << 20;
// Audio an import lets into the write-ahead log before it waits for the copy into the file to
// catch up, so that the log starts afresh instead of growing to the size of the import.
constexpr std::size_t LOG_BYTES = std::size_t(256) << 20;
// Audio between two requests for a copy: each copy syncs the log and the file once. Small copies
// keep the copy close behind, so that waiting for it to catch up takes milliseconds (with 32 MiB
// it held the storing, and so ffmpeg, up for 160 ms each time).
constexpr std::size_t COPY_BYTES = std::size_t(8) << 20;
// How long the end of an import waits for readers before it empties the log; a log left full
// for now is only space, and the next writer that finds it copied starts it afresh.
constexpr int EMPTY_LOG_WAIT_MS = 200;

// Decoded blocks on their way from the thread that reads ffmpeg to the one that stores them, in a
// fixed set of buffers that go round: a decoder faster than the disk waits for a free one, and
// memory is the same for an import of any length.
class BlockQueue {
public:
    // Thrown to the decoder once the consumer has given up.
    struct Abandoned {};

    BlockQueue(std::size_t buffers, std::int64_t frames) : frames_(frames) {
        for (std::size_t i = 0; i < buffers; ++i)
            free_.emplace_back(frames, 2);
    }

    // A buffer of a whole block to fill; waits for one to come back from the consumer.
    AudioBuffer take_free() {
        std::unique_lock lock(mutex_);
        room_.wait(lock, [this] { return abandoned_ || !free_.empty(); });
        if (abandoned_)
            throw Abandoned{};
        AudioBuffer out = std::move(free_.back());
        free_.pop_back();
        return out;
    }
    void push(AudioBuffer&& block) {
        const std::lock_guard lock(mutex_);
        blocks_.push_back(std::move(block));
        ready_.notify_one();
    }
    // The decoder's end: no more blocks, and its failure if it had one.
    void finish(std::exception_ptr failure) {
        const std::lock_guard lock(mutex_);
        finished_ = true;
        failure_ = std::move(failure);
        ready_.notify_one();
    }
    // The next block; false at the end. The decoder's failure is raised as soon as it is known,
    // without the blocks still queued.
    bool pop(AudioBuffer& out) {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return finished_ || !blocks_.empty(); });
        if (failure_)
            std::rethrow_exception(failure_);
        if (blocks_.empty())
            return false;
        out = std::move(blocks_.front());
        blocks_.pop_front();
        return true;
    }
    // Gives a stored block's buffer back to the decoder.
    void recycle(AudioBuffer&& block) {
        block.frames = frames_;
        block.samples.resize(std::size_t(frames_) * 2);
        const std::lock_guard lock(mutex_);
        free_.push_back(std::move(block));
        room_.notify_one();
    }
    void abandon() {
        const std::lock_guard lock(mutex_);
        abandoned_ = true;
        room_.notify_all();
    }

private:
    const std::int64_t frames_;
    std::mutex mutex_;
    std::condition_variable ready_, room_;
    std::deque<AudioBuffer> blocks_;
    std::vector<AudioBuffer> free_;
    bool finished_ = false, abandoned_ = false;
    std::exception_ptr failure_;
};

// Copies an import's write-ahead log into the project file on a thread and connection of its
// own, so that storing never waits for the copy and its syncs (a copy that the committing thread
// made itself would stall the decoder behind it, whose queue holds only milliseconds of work).
class Checkpointer {
public:
    explicit Checkpointer(const QString& path)
        : db_(connection(path)), thread_([this] { loop(); }) {}
    ~Checkpointer() {
        {
            const std::lock_guard lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    Checkpointer(const Checkpointer&) = delete;
    Checkpointer& operator=(const Checkpointer&) = delete;

    // Asks for a copy of everything committed so far.
    void request() {
        {
            const std::lock_guard lock(mutex_);
            ++requested_;
        }
        wake_.notify_all();
    }
    // Asks for a copy and waits until it is done: the next transaction then starts the log from
    // its beginning instead of letting it grow.
    void catch_up() {
        request();
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return done_ >= requested_; });
    }

private:
    void loop() {
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return stop_ || requested_ > done_; });
            if (stop_)
                return;
            const std::uint64_t target = requested_;
            lock.unlock();
            // A copy that fails (a busy reader, a full disk) leaves the audio in the log, where it
            // is just as safe; the storing thread meets a real fault itself.
            try {
                db_.exec("PRAGMA wal_checkpoint(PASSIVE)");
            } catch (const Error&) {
            }
            lock.lock();
            done_ = target;
            wake_.notify_all();
        }
    }

    Database db_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::uint64_t requested_ = 0, done_ = 0;
    bool stop_ = false;
    std::thread thread_; // last: everything it uses exists before it starts
};

// The frames ffmpeg expects to write, from the input's duration in its log; 0 when it gives
// none. The log holds the input's description before the first output arrives.
std::int64_t expected_frames(const QString& log_path, int rate) {
    QFile file(log_path);
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    static const QRegularExpression duration(
        QStringLiteral("Duration: (\\d+):(\\d{2}):(\\d{2}(?:\\.\\d+)?)"));
    const QRegularExpressionMatch m =
        duration.match(QString::fromUtf8(file.read(std::int64_t(1) << 16)));
    if (!m.hasMatch())
        return 0;
    const double seconds =
        m.captured(1).toDouble() * 3600 + m.captured(2).toDouble() * 60 + m.captured(3).toDouble();
    return std::int64_t(seconds * rate);
}

// Cuts ffmpeg's stream of stereo floats into blocks of `block` frames for the queue, read
// straight into the blocks' buffers.
class Cutter final : public OutputTarget {
public:
    Cutter(BlockQueue& queue, std::int64_t block, int rate, std::atomic<std::int64_t>& expected)
        : queue_(queue), block_(block), rate_(rate), expected_(expected),
          current_(queue.take_free()) {}

    std::span<char> space(const QString& log) override {
        if (!looked_) {
            looked_ = true;
            expected_ = expected_frames(log, rate_);
        }
        const std::size_t whole = std::size_t(block_) * FRAME_BYTES;
        return {reinterpret_cast<char*>(current_.samples.data()) + filled_, whole - filled_};
    }
    void filled(std::size_t bytes) override {
        filled_ += bytes;
        if (filled_ == std::size_t(block_) * FRAME_BYTES)
            flush();
    }
    // Hands on what has been cut so far (the last, shorter block at the end).
    void flush() {
        const auto frames = std::int64_t(filled_ / FRAME_BYTES);
        if (frames == 0)
            return;
        current_.frames = frames;
        current_.samples.resize(std::size_t(frames) * 2);
        queue_.push(std::move(current_));
        filled_ = 0;
        current_ = queue_.take_free();
    }

private:
    BlockQueue& queue_;
    const std::int64_t block_;
    const int rate_;
    std::atomic<std::int64_t>& expected_;
    AudioBuffer current_;
    std::size_t filled_ = 0;
    bool looked_ = false;
};

// Copies what is left of the log into the file and truncates the log, if the readers let it
// within a moment; otherwise leaves it as it is.
void empty_log(Database& db) {
    db.busy_timeout(EMPTY_LOG_WAIT_MS);
    try {
        db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    } catch (const Error&) {
    }
    db.busy_timeout(PROJECT_BUSY_MS);
}

void report(const Progress& progress, int percent) {
    if (progress)
        progress(percent);
}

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
                              .arg(QString::fromLocal8Bit(std::strerror(errno))));
        // A refusal keeps the default size, which only costs speed. Only this end never blocks:
        // ffmpeg's writes wait for room as usual.
        ::fcntl(fds_[1], F_SETPIPE_SZ, PIPE_BYTES);
        ::fcntl(fds_[0], F_SETFL, ::fcntl(fds_[0], F_GETFL) | O_NONBLOCK);
        // Runs in the child once QProcess has set up its channels; the copy dup2 makes is the
        // only descriptor of the pipe that survives the exec.
        const int writer = fds_[1];
        process.setStandardOutputFile(QProcess::nullDevice());
        process.setChildProcessModifier([writer] { ::dup2(writer, STDOUT_FILENO); });
    }
    ~OutputPipe() {
        started();
        ::close(fds_[0]);
    }
    OutputPipe(const OutputPipe&) = delete;
    OutputPipe& operator=(const OutputPipe&) = delete;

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
                                  .arg(QString::fromLocal8Bit(std::strerror(errno))));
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

    // ffmpeg's diagnostics go to a file, never a pipe nobody reads while it runs. The file is
    // removed when `log` goes away.
    QTemporaryFile log(QDir::tempPath() + QStringLiteral("/vesk-ffmpeg-XXXXXX.log"));
    if (!log.open())
        throw OsError(QStringLiteral("Não foi possível criar o registro do FFmpeg: %1")
                          .arg(log.errorString()));
    log.close();

    QProcess process;
    process.setProgram(program);
    process.setArguments(QStringList{QStringLiteral("-hide_banner"), QStringLiteral("-nostdin"),
                                     QStringLiteral("-y")} +
                         args);
    process.setStandardInputFile(QProcess::nullDevice());
    process.setStandardErrorFile(log.fileName());
    std::optional<OutputPipe> pipe;
    if (output)
        pipe.emplace(process);
    else
        process.setStandardOutputFile(QProcess::nullDevice());
#ifdef Q_OS_WIN
    process.setCreateProcessArgumentsModifier(
        [](QProcess::CreateProcessArguments* a) { a->flags |= CREATE_NO_WINDOW; });
#endif
    process.start();
    const bool started = process.waitForStarted(-1);
    if (pipe)
        pipe->started();
    if (!started)
        throw Error(QStringLiteral("Não foi possível iniciar o FFmpeg (%1): %2")
                        .arg(program, process.errorString()));

    try {
        if (output)
            stream(process, *pipe, cancel, *output, log.fileName());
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
        return keep_log ? log_tail(log.fileName()) : QString();
    QString text = log_tail(log.fileName());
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

Project read_project(const QString& path, ProjectState state) {
    return Project::view(path, std::move(state));
}

void render(const QString& path, const ProjectState& state, const QString& destination,
            std::int64_t start, std::int64_t end, const std::atomic<bool>& cancel,
            const Progress& progress, const std::optional<std::string>& track) {
    Project view = read_project(path, state);
    const std::int64_t rate = view.rate();
    SoundFile out = SoundFile::create_float_wav(destination, 2, int(rate));
    const std::int64_t span = std::max<std::int64_t>(1, end - start);
    for (std::int64_t pos = start; pos < end; pos += rate) {
        if (cancel.load())
            throw Cancelled();
        out.write(view.mix(pos, std::min(rate, end - pos), track));
        report(progress, int(65 * (pos - start) / span));
    }
    out.close();
}

std::pair<std::string, std::int64_t>
import_audio(const QString& path, const ProjectState& state, const QString& filename,
             const std::atomic<bool>& cancel, const Progress& progress, const QString& filters) {
    Project view = read_project(path, state);
    const int rate = view.rate();
    const std::int64_t block = std::max(256, rate / 10);
    BlockQueue queue(QUEUED_BLOCKS, block);
    std::atomic<std::int64_t> expected{0};

    // ffmpeg decodes on a thread of its own into raw stereo floats on a pipe, cut into blocks
    // there, while this thread stores them: decoding and storing overlap, and no temporary copy
    // of the audio is written.
    std::thread decoder([&] {
        try {
            Cutter cutter(queue, block, rate, expected);
            QStringList args{QStringLiteral("-i"), filename, QStringLiteral("-vn")};
            if (!filters.isEmpty())
                args << QStringLiteral("-af") << filters;
            args << QStringLiteral("-ar") << QString::number(rate) << QStringLiteral("-ac")
                 << QStringLiteral("2") << QStringLiteral("-c:a") << QStringLiteral("pcm_f32le")
                 << QStringLiteral("-f") << QStringLiteral("f32le") << QStringLiteral("pipe:1");
            ffmpeg(args, cancel, cutter);
            cutter.flush();
            queue.finish(nullptr);
        } catch (...) {
            queue.finish(std::current_exception());
        }
    });
    // On every path the decoder is told to give up (which stops ffmpeg) and waited for.
    struct Join {
        BlockQueue& queue;
        std::thread& thread;
        ~Join() {
            queue.abandon();
            thread.join();
        }
    } join{queue, decoder};

    std::string source;
    try {
        // Blocks are committed in groups: an import is only kept once it is whole, so neither a
        // commit nor a sync per block buys anything. A last commit under full sync makes the
        // whole log, and so the whole source, durable before it is returned. While the import
        // runs, the log is reused from its start at its full size: cutting it back at each
        // restart and growing it again held a commit up for 50 ms.
        connection_of(view).exec("PRAGMA synchronous=NORMAL");
        connection_of(view).exec("PRAGMA wal_autocheckpoint=0");
        connection_of(view).exec("PRAGMA journal_size_limit=-1");
        Checkpointer checkpointer(path);
        std::size_t logged = 0, uncopied = 0;
        std::int64_t stored = 0;
        std::optional<Transaction> group;
        std::size_t grouped = 0;
        AudioBuffer buffer;
        while (queue.pop(buffer)) {
            if (cancel.load())
                throw Cancelled();
            if (source.empty())
                source = view.create_source(2);
            if (!group)
                group.emplace(connection_of(view));
            append_block(connection_of(view), source, buffer, stored);
            stored += buffer.frames;
            grouped += std::size_t(buffer.frames);
            queue.recycle(std::move(buffer));
            if (grouped * FRAME_BYTES >= GROUP_BYTES) {
                group->commit();
                group.reset();
                logged += grouped * FRAME_BYTES;
                uncopied += grouped * FRAME_BYTES;
                grouped = 0;
                if (logged >= LOG_BYTES) {
                    checkpointer.catch_up();
                    logged = uncopied = 0;
                } else if (uncopied >= COPY_BYTES) {
                    checkpointer.request();
                    uncopied = 0;
                }
            }
            const std::int64_t total = std::max<std::int64_t>(1, expected.load());
            report(progress, int(std::min(99.0, double(stored) / double(total) * 100)));
        }
        if (source.empty())
            source = view.create_source(2);
        if (group)
            group->commit();
        group.reset();
        checkpointer.catch_up();
        // The durable commit has to write: SQLite leaves out a row rewritten as it was, and a
        // commit without pages syncs nothing. The log is then emptied for whoever writes next.
        connection_of(view).exec("PRAGMA synchronous=FULL");
        Transaction durable(connection_of(view));
        Statement(connection_of(view), "UPDATE sources SET frames=-1 WHERE id=?")
            .bind(1, source)
            .run();
        Statement(connection_of(view), "UPDATE sources SET frames=? WHERE id=?")
            .bind(1, stored)
            .bind(2, source)
            .run();
        durable.commit();
        empty_log(connection_of(view));
        report(progress, 100);
        return {source, stored};
    } catch (...) {
        queue.abandon();
        // Nothing of a failed import stays in the project. The first error is the one reported:
        // a failing clean-up leaves the partial source behind (never used by any clip).
        if (!source.empty()) {
            try {
                Transaction cleanup(connection_of(view));
                Statement(connection_of(view), "DELETE FROM blocks WHERE source=?")
                    .bind(1, source)
                    .run();
                Statement(connection_of(view), "DELETE FROM sources WHERE id=?")
                    .bind(1, source)
                    .run();
                cleanup.commit();
                empty_log(connection_of(view));
            } catch (...) {
            }
        }
        throw;
    }
}

void export_audio(const QString& path, const ProjectState& state, const QString& destination,
                  std::int64_t start, std::int64_t end, const ExportOptions& options,
                  const std::atomic<bool>& cancel, const Progress& progress) {
    PartialFile partial(destination);
    const WorkFolder folder(QStringLiteral("vesk-export-"));
    const QString mix = folder.file(QStringLiteral("mix.wav"));
    render(path, state, mix, start, end, cancel, progress);

    QStringList args{QStringLiteral("-i"),  mix,
                     QStringLiteral("-ac"), QString::number(options.channels),
                     QStringLiteral("-ar"), QString::number(options.rate)};
    if (!options.filter.isEmpty())
        args << QStringLiteral("-af") << options.filter;
    const QString format = QFileInfo(destination).suffix().toLower();
    if (format == QLatin1String("wav")) {
        args << QStringLiteral("-c:a")
             << (options.codec.isEmpty() ? QStringLiteral("pcm_s24le") : options.codec);
    } else if (format == QLatin1String("mp3")) {
        args << QStringLiteral("-c:a") << QStringLiteral("libmp3lame") << QStringLiteral("-b:a")
             << (options.bitrate.isEmpty() ? QStringLiteral("192k") : options.bitrate);
    } else if (format == QLatin1String("flac")) {
        args << QStringLiteral("-c:a") << QStringLiteral("flac") << QStringLiteral("-sample_fmt")
             << QStringLiteral("s32");
    } else {
        throw ValidationError(QStringLiteral("Formato não suportado. Use WAV, MP3 ou FLAC."));
    }
    if (!options.title.isEmpty())
        args << QStringLiteral("-metadata") << QStringLiteral("title=") + options.title;
    args << partial.path();

    ffmpeg(args, cancel);
    if (cancel.load())
        throw Cancelled();
    partial.replace(destination);
    report(progress, 100);
}

} // namespace vesk
