#include "audio/import.h"

#include "audio/render.h"
#include "project/numbers.h"
#include "project/source_writer.h"

#include <QFile>
#include <QRegularExpression>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <numbers>
#include <optional>
#include <thread>
#include <vector>

namespace vesk {

namespace {

constexpr std::size_t FRAME_BYTES = 2 * sizeof(float); // an imported frame: stereo floats
// Buffers of decoded blocks (12.8 s of audio, 4.7 MiB), whatever the import's length: enough for
// the decoder to go on while a commit or a copy of the log holds the storing up.
constexpr std::size_t QUEUED_BLOCKS = 128;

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
        block.channels = 2;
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

// Whether every audio stream of the input the log describes is mono.
bool input_is_mono(const QString& log_path) {
    QFile file(log_path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QString log = QString::fromUtf8(file.read(std::int64_t(1) << 16));
    const QString input = log.left(log.indexOf(QStringLiteral("Output #0")));
    static const QRegularExpression audio(QStringLiteral("Stream #0:\\d+.*: Audio: .*"));
    static const QRegularExpression mono(QStringLiteral(" Hz, (mono|1 channels)\\b"));
    bool any = false;
    for (auto it = audio.globalMatch(input); it.hasNext();) {
        if (!mono.match(it.next().captured(0)).hasMatch())
            return false;
        any = true;
    }
    return any;
}

// Cuts ffmpeg's stream of stereo floats into blocks of `block` frames for the queue, read
// straight into the blocks' buffers.
class Cutter final : public OutputTarget {
public:
    Cutter(BlockQueue& queue, std::int64_t block, int rate, std::atomic<std::int64_t>& expected,
           bool plain)
        : queue_(queue), block_(block), rate_(rate), expected_(expected), plain_(plain),
          current_(queue.take_free()) {}

    std::span<char> space(const QString& log) override {
        log_ = log;
        // ffmpeg describes its input before its first output, but the first read may come
        // before either: the log is read again until output has arrived.
        if (!looked_) {
            expected_ = expected_frames(log, rate_);
            looked_ = expected_ > 0 || received_;
        }
        const std::size_t whole = std::size_t(block_) * FRAME_BYTES;
        return {reinterpret_cast<char*>(current_.samples.data()) + filled_, whole - filled_};
    }
    void filled(std::size_t bytes) override {
        filled_ += bytes;
        received_ = received_ || bytes > 0;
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
        // ffmpeg spreads a mono input over both channels at -3 dB; a mono file keeps its level,
        // as a mono take does. Once output has come, the log describes the input.
        if (plain_ && !mono_known_) {
            mono_ = input_is_mono(log_);
            mono_known_ = true;
        }
        // Its one channel is stored once: two copies took twice the disk for nothing.
        if (mono_) {
            for (std::int64_t i = 0; i < frames; ++i)
                current_.samples[std::size_t(i)] =
                    current_.samples[std::size_t(2 * i)] * std::numbers::sqrt2_v<float>;
            current_.samples.resize(std::size_t(frames));
            current_.channels = 1;
        }
        queue_.push(std::move(current_));
        filled_ = 0;
        current_ = queue_.take_free();
    }

private:
    BlockQueue& queue_;
    const std::int64_t block_;
    const int rate_;
    std::atomic<std::int64_t>& expected_;
    const bool plain_; // no filters of the caller's, which may have changed the layout
    QString log_;
    bool mono_known_ = false, mono_ = false;
    AudioBuffer current_;
    std::size_t filled_ = 0;
    bool looked_ = false, received_ = false;
};

} // namespace

std::pair<std::string, std::int64_t>
import_audio(const QString& path, const ProjectState& state, const QString& filename,
             const std::atomic<bool>& cancel, const Progress& progress, const QString& filters,
             const InputFeed& input, std::int64_t* replaced) {
    const int rate = read_project(path, state).rate();
    const std::int64_t block = std::max(256, rate / 10);
    BlockQueue queue(QUEUED_BLOCKS, block);
    std::atomic<std::int64_t> expected{0};
    // Stored while it is decoded: a failure, a cancellation or a kill leaves nothing of it. Made
    // with the first block, which tells whether the file is mono.
    std::optional<SourceWriter> writer;

    // ffmpeg decodes on a thread of its own into raw stereo floats on a pipe, cut into blocks
    // there, while this thread stores them: decoding and storing overlap, and no temporary copy
    // of the audio is written.
    std::thread decoder([&] {
        try {
            Cutter cutter(queue, block, rate, expected, filters.isEmpty());
            QStringList args{QStringLiteral("-i"), filename, QStringLiteral("-vn")};
            if (!filters.isEmpty())
                args << QStringLiteral("-af") << filters;
            args << QStringLiteral("-ar") << QString::number(rate) << QStringLiteral("-ac")
                 << QStringLiteral("2") << QStringLiteral("-c:a") << QStringLiteral("pcm_f32le")
                 << QStringLiteral("-f") << QStringLiteral("f32le") << QStringLiteral("pipe:1");
            if (input)
                ffmpeg(args, cancel, input, &cutter);
            else
                ffmpeg(args, cancel, cutter);
            cutter.flush();
            queue.finish(nullptr);
        } catch (...) {
            queue.finish(std::current_exception());
        }
    });
    // On every path the decoder is told to give up (which stops ffmpeg) and waited for, before
    // the writer cleans up.
    struct Join {
        BlockQueue& queue;
        std::thread& thread;
        ~Join() {
            queue.abandon();
            thread.join();
        }
    } join{queue, decoder};

    AudioBuffer buffer;
    // A mono block of a tenth of a second fills little more than half of the store's page, which
    // holds no second one: mono blocks are stored in pairs, as many bytes as a stereo block.
    AudioBuffer half;
    std::int64_t invalid = 0;
    while (queue.pop(buffer)) {
        if (cancel.load())
            throw Cancelled();
        invalid += replace_non_finite(buffer.samples);
        if (!writer)
            writer.emplace(path, buffer.channels);
        if (buffer.channels == 1 && half.frames == 0) {
            half = buffer;
        } else if (half.frames > 0) {
            half.samples.insert(half.samples.end(), buffer.samples.begin(), buffer.samples.end());
            half.frames += buffer.frames;
            writer->append(half);
            half.frames = 0;
            half.samples.clear();
        } else {
            writer->append(buffer);
        }
        queue.recycle(std::move(buffer));
        // Until ffmpeg has said how long its input is, nothing is claimed: a share of an unknown
        // whole would read as "almost done".
        if (const std::int64_t total = expected.load(); total > 0)
            report(progress, int(std::min(99.0, double(writer->frames()) / double(total) * 100)));
    }
    if (half.frames > 0)
        writer->append(half);
    if (!writer)
        writer.emplace(path, 2);
    const std::int64_t stored = writer->finish();
    if (replaced)
        *replaced = invalid;
    report(progress, 100);
    return {writer->id(), stored};
}

QString replaced_samples_text(std::int64_t count) {
    return count == 1 ? QStringLiteral("1 amostra inválida foi substituída por silêncio.")
                      : QStringLiteral("%1 amostras inválidas foram substituídas por silêncio.")
                            .arg(whole_text(count));
}

} // namespace vesk
