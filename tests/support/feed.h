#pragma once
// Feed: device buffers for a TestStream, delivered block by block as a device would, and, when a
// recorder is given, each one the recorder keeps waited for until its writer has appended it, so
// that whatever reads the recorder or the file next sees every buffer fed so far.
//
//     test::Feed feed(layer->last_stream(), &recorder);
//     QVERIFY(feed.level(0.3f, 10));                        // ten full blocks, all kept
//     QVERIFY(feed.written());                              // and all appended
//     QVERIFY(!feed.level(0.3f, 1, {.input_overflow = true})); // the take ends

#include "project/audio_buffer.h"
#include "audio/device_layer.h"
#include "test_layer.h"

#include <cstdint>
#include <memory>

namespace vesk {
class Recorder;
}

namespace vesk::test {

class Feed {
public:
    // Without a recorder nothing is waited for.
    explicit Feed(std::shared_ptr<TestStream> stream, const Recorder* recorder = nullptr,
                  int timeout_ms = 5000);

    // `blocks` callbacks of block() frames, every sample at `level`, each with `status`. Stops
    // after the callback that leaves the stream inactive; returns whether it is still active.
    bool level(float level, int blocks = 1, CallbackStatus status = {});
    // `audio` in callbacks of block() frames (the last one shorter), each with `status`.
    bool audio(const AudioBuffer& audio, CallbackStatus status = {});

    // Whether the writer appended, within the time limit, every buffer the recorder kept (true
    // without a recorder). A buffer counts as kept when the stream stays active after it and the
    // recorder is not paused.
    bool written() const { return written_; }

private:
    bool deliver(const AudioBuffer& buffer, CallbackStatus status);

    std::shared_ptr<TestStream> stream_;
    const Recorder* recorder_;
    int timeout_ms_;
    bool written_ = true;
};

} // namespace vesk::test
