#include "audio/written_meter.h"

#include "audio/ffmpeg_runner.h"
#include "project/files.h"
#include "audio/meter.h"

#include <QFile>

#if defined(Q_OS_UNIX)
#include <cerrno>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <vector>

namespace vesk {

namespace {

constexpr auto FOLLOW_PAUSE = std::chrono::milliseconds(5);

// The decoder's output, read straight into the meter's chunks.
class ToMeter final : public OutputTarget {
public:
    explicit ToMeter(LoudnessMeter& meter) : meter_(meter) {}
    std::span<char> space(const QString&) override { return meter_.space(); }
    void filled(std::size_t bytes) override { meter_.filled(bytes); }

private:
    LoudnessMeter& meter_;
};

} // namespace

WrittenMeter::WrittenMeter(const QString& file, const QString& fifo, int rate, int channels)
    : file_(file), fifo_(fifo), rate_(rate), channels_(channels),
      // Two workers keep ahead of the decoder, which keeps ahead of the encoder.
      meter_(std::make_unique<LoudnessMeter>(rate, channels,
                                             std::min(2, LoudnessMeter::default_workers()))) {
#if defined(Q_OS_UNIX)
    if (::mkfifo(QFile::encodeName(fifo_).constData(), 0600) != 0)
        throw OsError(QStringLiteral("Não foi possível preparar a medição do volume: %1")
                          .arg(errno_text(errno)));
    decoder_ = std::thread([this] { decode(fifo_); });
    try {
        relay_ = std::thread([this] { relay(); });
    } catch (...) {
        stop();
        throw;
    }
#endif
}

WrittenMeter::~WrittenMeter() {
    stop();
}

void WrittenMeter::stop() {
    abort_ = true;
    if (relay_.joinable())
        relay_.join();
#if defined(Q_OS_UNIX)
    // A decoder still opening the pipe waits for a writer through any signal: one that comes and
    // goes lets it see the end.
    const QByteArray name = QFile::encodeName(fifo_);
    while (decoder_.joinable() && !decoded_.load()) {
        const int pipe = ::open(name.constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (pipe >= 0)
            ::close(pipe);
        std::this_thread::sleep_for(FOLLOW_PAUSE);
    }
#endif
    if (decoder_.joinable())
        decoder_.join();
}

void WrittenMeter::decode(const QString& input) {
    try {
        ToMeter output(*meter_);
        ffmpeg({QStringLiteral("-f"), QStringLiteral("mp3"), QStringLiteral("-i"), input,
                QStringLiteral("-map"), QStringLiteral("0:a"), QStringLiteral("-c:a"),
                QStringLiteral("pcm_f32le"), QStringLiteral("-f"), QStringLiteral("f32le"),
                QStringLiteral("pipe:1")},
               abort_, output);
    } catch (...) {
        decode_failure_ = std::current_exception();
    }
    decoded_ = true;
}

#if defined(Q_OS_UNIX)
// Copies the file into the pipe as it grows, and closes the pipe once the writer has finished
// and the last bytes went through: the decoder reads that as the end.
void WrittenMeter::relay() {
    int pipe = -1;
    try {
        // A write to a pipe whose decoder ended must fail, not end the program.
        sigset_t broken;
        sigemptyset(&broken);
        sigaddset(&broken, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &broken, nullptr);
        // Opened without waiting, so that a decoder that never came does not hold this thread.
        const QByteArray name = QFile::encodeName(fifo_);
        // A decoder that ended before it opened the pipe (it failed) tells why itself.
        while (!abort_.load() && !decoded_.load()) {
            pipe = ::open(name.constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (pipe >= 0 || errno != ENXIO)
                break;
            std::this_thread::sleep_for(FOLLOW_PAUSE);
        }
        if (pipe < 0) {
            if (!abort_.load() && !decoded_.load())
                throw OsError(QStringLiteral("Não foi possível medir o volume do arquivo: %1")
                                  .arg(errno_text(errno)));
            return;
        }
        ::fcntl(pipe, F_SETFL, ::fcntl(pipe, F_GETFL) & ~O_NONBLOCK);
        QFile in(file_);
        if (!in.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
            throw OsError(QStringLiteral("Não foi possível ler o arquivo para medir o volume: %1")
                              .arg(in.errorString()));
        std::vector<char> buffer(1 << 16);
        bool last = false;
        while (!abort_.load()) {
            // Once the writer is done, one more pass takes what it wrote before it ended.
            const bool finished = written_.load();
            const qint64 got = in.read(buffer.data(), qint64(buffer.size()));
            if (got < 0)
                throw OsError(QStringLiteral("Não foi possível ler o arquivo para medir o "
                                             "volume: %1")
                                  .arg(in.errorString()));
            for (qint64 sent = 0; sent < got && !abort_.load();) {
                const ssize_t n = ::write(pipe, buffer.data() + sent, std::size_t(got - sent));
                if (n < 0 && errno == EINTR)
                    continue;
                if (n < 0) {
                    // The decoder ended early; it tells why.
                    const timespec none{0, 0};
                    ::sigtimedwait(&broken, nullptr, &none);
                    last = true;
                    break;
                }
                sent += n;
            }
            if (last || (got == 0 && finished))
                break;
            if (got == 0)
                std::this_thread::sleep_for(FOLLOW_PAUSE);
        }
    } catch (...) {
        relay_failure_ = std::current_exception();
    }
    if (pipe >= 0)
        ::close(pipe);
    else
        abort_ = true; // the decoder has nothing to wait for
}
#else
void WrittenMeter::relay() {}
#endif

Loudness WrittenMeter::finish() {
    written_ = true;
#if defined(Q_OS_UNIX)
    relay_.join();
    decoder_.join();
#else
    decode(file_);
#endif
    if (decode_failure_)
        std::rethrow_exception(decode_failure_);
    if (relay_failure_)
        std::rethrow_exception(relay_failure_);
    return meter_->finish();
}

} // namespace vesk
