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

    // Creates the pending source, starts the writer, then opens and starts the stream on the
    // program's AudioBackend. A stream failure is raised unchanged after the writer has ended;
    // the source stays pending and empty.
    Recorder(Project& project, int device, int channels, const std::string& track,
             bool monitor = false, std::optional<int> output = std::nullopt);
    // Stops what stop() would have stopped, ignoring failures.
    ~Recorder();
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    // Ends the take: stops and closes the stream, then lets the writer drain the queue and waits
    // for it. A stream failure is raised after the writer has finished; the stream is closed all
    // the same, so calling stop() again (the owner keeps a recorder whose stop raised) does not
    // raise the same failure for ever. A stream that does not answer within
    // STREAM_ANSWER_LIMIT is let go without raising; its text becomes `error` unless one is set.
    void stop();

    // Block sizes in frames for a rate: max(256, rate / 50) with monitoring, max(256, rate / 10)
    // without.
    static long block_frames(int rate, bool monitor);

    // Seconds on std::chrono::steady_clock: what `last_callback` holds and is compared with.
    static double clock_seconds() noexcept {
        using namespace std::chrono;
        return duration<double>(steady_clock::now().time_since_epoch()).count();
    }

    const int rate;
    const QString path;
    const std::string source;
    const int channels;
    BufferRing queue;
    std::atomic<bool> paused{false};     // GUI thread
    std::atomic<double> peak{0.0};       // callback
    std::atomic<std::int64_t> frames{0}; // writer
    PublishedText error;                 // callback, writer, GUI thread
    std::atomic<bool> stopping{false};
    std::atomic<double> last_callback; // clock_seconds()
    std::unique_ptr<Stream> stream;    // its active() flag is read by the owner
    std::atomic<float> monitor_volume{0.5f};

private:
    CallbackResult capture(const float* input, long frames, CallbackStatus status) noexcept;
    CallbackResult duplex(const float* input, float* output, long frames,
                          CallbackStatus status) noexcept;
    void write_loop() noexcept;
    void end_writer() noexcept;

    bool stream_closed_ = false; // GUI thread
    std::thread thread_;

    static_assert(std::atomic<double>::is_always_lock_free);
    static_assert(std::atomic<std::int64_t>::is_always_lock_free);
    static_assert(std::atomic<float>::is_always_lock_free);
};

} // namespace vesk
