#include "audio/written_meter.h"

#include "audio/ffmpeg_runner.h"
#include "audio/meter.h"
#include "audio/mp3_parts.h"
#include "project/files.h"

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
#include <array>
#include <chrono>
#include <cstring>
#include <optional>
#include <vector>

namespace vesk {

namespace {

constexpr auto FOLLOW_PAUSE = std::chrono::milliseconds(5);

// What the decoder of an MP3 without its Info frame gives before the first sample a reader of
// the finished file gives, beyond the encoder's delay: the decoder's own.
constexpr std::int64_t DECODER_DELAY = 529;

// The decoder's output, read straight into the meter's chunks, past the decoded bytes that fall
// before the cut (through a scrap buffer, as are those that come before the cut is known).
class ToMeter final : public OutputTarget {
public:
    ToMeter(LoudnessMeter& meter, const WrittenMeter::Cut& cut, std::atomic<std::int64_t>& measured)
        : meter_(meter), cut_(cut), measured_(measured) {}

    std::span<char> space(const QString&) override {
        direct_ = known() && skip_ == 0 && keep_ != 0;
        if (!direct_)
            return scrap_;
        const std::span<char> room = meter_.space();
        return keep_ < 0 ? room : room.first(std::min(room.size(), std::size_t(keep_)));
    }

    void filled(std::size_t bytes) override {
        if (direct_) {
            take(bytes);
            return;
        }
        // Output comes only once the relay has sent frames, after it set the cut.
        known();
        const std::size_t dropped = std::size_t(std::min<std::int64_t>(skip_, std::int64_t(bytes)));
        skip_ -= std::int64_t(dropped);
        for (std::size_t at = dropped; at < bytes && keep_ != 0;) {
            const std::span<char> room = meter_.space();
            std::size_t n = std::min(room.size(), bytes - at);
            if (keep_ > 0)
                n = std::min(n, std::size_t(keep_));
            std::memcpy(room.data(), scrap_.data() + at, n);
            take(n);
            at += n;
        }
    }

private:
    bool known() {
        if (!known_ && cut_.ready.load()) {
            skip_ = cut_.skip.load();
            keep_ = cut_.keep.load();
            known_ = true;
        }
        return known_;
    }

    void take(std::size_t bytes) {
        meter_.filled(bytes);
        measured_ += std::int64_t(bytes);
        if (keep_ > 0)
            keep_ -= std::int64_t(bytes);
    }

    LoudnessMeter& meter_;
    const WrittenMeter::Cut& cut_;
    std::atomic<std::int64_t>& measured_;
    bool known_ = false;
    bool direct_ = false;
    std::int64_t skip_ = 0;
    std::int64_t keep_ = -1;
    std::array<char, 1 << 16> scrap_{};
};

// Where the audio frames of an MP3 start, after its ID3v2 tag and its Info frame, and the
// encoder's delay the Info frame gives (-1 without one); nullopt while `head`, its first bytes,
// is too short to tell.
struct AudioStart {
    qint64 at = 0;
    int delay = -1;
};

std::optional<AudioStart> audio_start(const QByteArray& head) {
    // A frame's header and side information, at most.
    constexpr qint64 FRAME_HEAD = 4 + 2 + 32;
    if (head.size() < 10)
        return std::nullopt;
    const qint64 id3 = id3v2_size(head);
    if (head.size() < id3 + FRAME_HEAD)
        return std::nullopt;
    const std::optional<Mp3Frame> first = mp3_frame_at(head, id3);
    if (!first)
        return AudioStart{id3, -1};
    if (head.size() < id3 + first->size)
        return std::nullopt;
    const std::optional<LameTag> tag = read_lame_tag(head.mid(id3, first->size));
    if (!tag)
        return AudioStart{id3, -1};
    return AudioStart{id3 + first->size, tag->delay};
}

} // namespace

WrittenMeter::WrittenMeter(const QString& file, const QString& fifo, int rate, int channels,
                           std::int64_t frames, bool info_last)
    : file_(file), fifo_(fifo), rate_(rate), channels_(channels), frames_(frames),
      info_last_(info_last),
      // Two workers keep ahead of the decoder, which keeps ahead of the encoder.
      meter_(std::make_unique<LoudnessMeter>(rate, channels,
                                             std::min(2, LoudnessMeter::default_workers()))) {
#if defined(Q_OS_UNIX)
    cut_.ready = !info_last_;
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
        ToMeter output(*meter_, cut_, measured_);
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
        if (info_last_ && !skip_to_audio(in))
            return;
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
bool WrittenMeter::skip_to_audio(QFile& in) {
    QByteArray head;
    std::optional<AudioStart> start;
    while (!abort_.load() && !(start = audio_start(head))) {
        const bool finished = written_.load();
        const QByteArray more = in.read(1 << 12);
        if (more.isEmpty() && finished)
            break;
        if (more.isEmpty())
            std::this_thread::sleep_for(FOLLOW_PAUSE);
        head += more;
    }
    if (abort_.load())
        return false;
    const qint64 frame = qint64(sizeof(float)) * channels_;
    if (start && start->delay >= 0) {
        cut_.skip = (start->delay + DECODER_DELAY) * frame;
        cut_.keep = frames_ * frame;
    }
    cut_.ready = true;
    // Whatever could not be told apart goes to the decoder as it is.
    if (!in.seek(start ? start->at : 0))
        throw OsError(QStringLiteral("Não foi possível ler o arquivo para medir o volume: %1")
                          .arg(in.errorString()));
    return true;
}
#else
void WrittenMeter::relay() {
    cut_.ready = true; // the finished file is decoded whole
}
bool WrittenMeter::skip_to_audio(QFile&) {
    return true;
}
#endif

double WrittenMeter::measured() const {
    const double whole = double(frames_) * double(sizeof(float)) * channels_;
    return whole > 0 ? std::min(1.0, double(measured_.load()) / whole) : 0.0;
}

Loudness WrittenMeter::finish(const std::function<void(double)>& waiting) {
    written_ = true;
#if defined(Q_OS_UNIX)
    // The relay ends with the decoder's input, the decoder a little after it.
    while (waiting && !decoded_.load()) {
        waiting(measured());
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    relay_.join();
    decoder_.join();
#else
    relay();
    decode(file_);
#endif
    if (decode_failure_)
        std::rethrow_exception(decode_failure_);
    if (relay_failure_)
        std::rethrow_exception(relay_failure_);
    return meter_->finish();
}

} // namespace vesk
