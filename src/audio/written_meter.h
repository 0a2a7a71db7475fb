#pragma once
// The loudness of a file as written, for formats whose encoder changes the level (an MP3 loses
// or gains a few tenths of a decibel, more at low bitrates): a second ffmpeg decodes the file's
// bytes while the first still writes them, and the meter reads what it decodes.

#include "audio/loudness.h"

#include <QString>

#include <atomic>
#include <exception>
#include <memory>
#include <optional>
#include <thread>

namespace vesk {

class LoudnessMeter;

class WrittenMeter {
public:
    // Starts following `file`, which ffmpeg is about to write as audio of `rate` and `channels`.
    // `fifo` is a path in a work folder for the pipe the bytes take to the decoder (where the
    // system has such pipes; elsewhere the file is decoded once it is complete).
    WrittenMeter(const QString& file, const QString& fifo, int rate, int channels);
    // A writer that failed or was cancelled leaves the rest unmeasured.
    ~WrittenMeter();
    WrittenMeter(const WrittenMeter&) = delete;
    WrittenMeter& operator=(const WrittenMeter&) = delete;

    // Once the writer has finished: passes on the rest of the file and waits for the decoder.
    Loudness finish();

private:
    void relay();
    void decode(const QString& input);
    void stop();

    const QString file_;
    const QString fifo_;
    const int rate_;
    const int channels_;
    std::unique_ptr<LoudnessMeter> meter_;
    std::atomic<bool> written_{false};
    std::atomic<bool> abort_{false};
    std::atomic<bool> decoded_{false}; // the decoder's run is over
    std::exception_ptr relay_failure_;
    std::exception_ptr decode_failure_;
    std::thread decoder_;
    std::thread relay_;
};

} // namespace vesk
