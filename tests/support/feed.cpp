/*
 * Turns a level or a whole recording into device callbacks on a test stream, one block at a time.
 * level() and audio() both hand each block to deliver(), which waits until the recorder's frame
 * count shows the block appended. The first block that leaves the stream inactive ends the feed.
 */
#include "feed.h"

#include "audio/recorder.h"

#include <QTest>

#include <algorithm>

namespace vesk::test {

Feed::Feed(std::shared_ptr<TestStream> stream, const Recorder* recorder, int timeout_ms)
    : stream_(std::move(stream)), recorder_(recorder), timeout_ms_(timeout_ms) {}

bool Feed::level(float level, int blocks, CallbackStatus status) {
    AudioBuffer buffer(stream_->block(), stream_->channels());
    std::fill(buffer.samples.begin(), buffer.samples.end(), level);
    for (int i = 0; i < blocks; ++i)
        if (!deliver(buffer, status))
            return false;
    return stream_->active();
}

bool Feed::audio(const AudioBuffer& audio, CallbackStatus status) {
    const std::int64_t block = stream_->block();
    for (std::int64_t at = 0; at < audio.frames; at += block) {
        const std::int64_t n = std::min(block, audio.frames - at);
        AudioBuffer part(n, audio.channels);
        std::copy(audio.row(at), audio.row(at + n), part.samples.begin());
        if (!deliver(part, status))
            return false;
    }
    return stream_->active();
}

bool Feed::deliver(const AudioBuffer& buffer, CallbackStatus status) {
    // Taken before the delivery, since the writer may append the block before the wait begins.
    const std::int64_t before = recorder_ ? recorder_->frames() : 0;
    const bool active = stream_->deliver(buffer, status);
    if (!recorder_ || !active || recorder_->paused())
        return active;
    const auto appended = [&] { return recorder_->frames() >= before + buffer.frames; };
    // The writer may fail on this very buffer: its error ends the wait at once.
    (void)QTest::qWaitFor([&] { return appended() || recorder_->failed(); }, timeout_ms_);
    // One block that misses the limit keeps written() false for good, even if later ones arrive in
    // time.
    written_ = written_ && appended();
    return active;
}

} // namespace vesk::test
