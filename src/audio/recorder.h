#pragma once
// Recorder: one take from an input device straight into the project file. The device callback
// only measures, flags and copies each buffer into a bounded ring; a writer thread appends every
// buffer as one committed block of a pending source, so a crash loses at most what was queued.

#include "audio/backend.h"
#include "project/project.h"
#include "audio/ring.h"

#include <QString>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>

namespace vesk {

class Recorder {
public:
    static constexpr std::size_t QUEUE_CAPACITY = 100;
    static constexpr std::int64_t DISK_RESERVE = 104857600; // bytes that must stay free

    // Creates the pending source, starts the writer, then opens and starts the stream on
    // `backend`. A stream failure is raised unchanged after the writer has ended; the source
    // stays pending and empty.
    Recorder(const AudioBackend& backend, Project& project, int device, int channels,
             const std::string& track, bool monitor = false,
             std::optional<int> output = std::nullopt);
    // Stops what stop() would have stopped, ignoring failures.
    ~Recorder();
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    // Ends the take: stops and closes the stream, then lets the writer drain the queue and waits
    // for it. A stream failure is raised after the writer has finished; the stream is closed all
    // the same, so calling stop() again (the owner keeps a recorder whose stop raised) does not
    // raise the same failure for ever. A stream that does not answer within
    // STREAM_ANSWER_LIMIT is let go without raising; its text becomes error() unless one is set.
    void stop();

    // Block sizes in frames for a rate: max(256, rate / 50) with monitoring, max(256, rate / 10)
    // without.
    static long block_frames(int rate, bool monitor);

    // Seconds on std::chrono::steady_clock: what last_callback() holds and is compared with.
    static double clock_seconds() noexcept {
        using namespace std::chrono;
        return duration<double>(steady_clock::now().time_since_epoch()).count();
    }

    // The pending source the take is written into.
    const std::string& source() const { return source_; }

    // While paused the stream, the level and monitoring go on; the buffers are dropped.
    // GUI thread.
    void pause() { paused_.store(true); }
    void resume() { paused_.store(false); }
    bool paused() const { return paused_.load(); }

    // The largest absolute sample of the last buffer.
    double peak() const { return peak_.load(std::memory_order_relaxed); }
    // Frames the writer has stored so far.
    std::int64_t frames() const { return frames_.load(std::memory_order_acquire); }
    // Buffers taken by the callback and not yet stored.
    std::size_t queued() const { return queue_.size(); }
    // When the device last called back, on clock_seconds().
    double last_callback() const { return last_callback_.load(std::memory_order_relaxed); }
    // Whether the stream still runs: false once it failed, its callback aborted it or it stopped.
    bool streaming() const { return stream_ && stream_->active(); }

    // Why the take ended (or must end), once something failed.
    std::optional<QString> error() const { return error_.get(); }
    bool failed() const { return error_.has(); }
    // The owner's reason to end the take (a stall it saw), kept unless a failure came first.
    void fail(const QString& text) { error_.set_if_absent(text); }

private:
    CallbackResult capture(const float* input, long frames, CallbackStatus status) noexcept;
    CallbackResult duplex(const float* input, float* output, long frames,
                          CallbackStatus status) noexcept;
    void write_loop() noexcept;
    void end_writer() noexcept;

    static constexpr float MONITOR_VOLUME = 0.5f;

    const int rate_;
    const QString path_;
    const std::string source_;
    const int channels_;
    BufferRing queue_;
    std::atomic<bool> paused_{false};     // GUI thread
    std::atomic<double> peak_{0.0};       // callback
    std::atomic<std::int64_t> frames_{0}; // writer
    PublishedText error_;                 // callback, writer, GUI thread
    std::atomic<bool> stopping_{false};
    std::atomic<double> last_callback_; // clock_seconds()
    std::unique_ptr<Stream> stream_;
    bool stream_closed_ = false; // GUI thread
    std::thread thread_;

    static_assert(std::atomic<double>::is_always_lock_free);
    static_assert(std::atomic<std::int64_t>::is_always_lock_free);
    static_assert(std::atomic<float>::is_always_lock_free);
};

} // namespace vesk
