#pragma once
// The loudness of a file as written, for formats whose encoder changes the level (an MP3 loses
// or gains a few tenths of a decibel, more at low bitrates): a second ffmpeg decodes the file's
// bytes while the first still writes them, and the meter reads what it decodes.

#include "audio/loudness.h"

#include <QFile>
#include <QString>

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

namespace vesk {

class LoudnessMeter;

class WrittenMeter {
public:
    // Starts following `file`, which ffmpeg is about to write as about `frames` frames of audio of
    // `rate` and `channels`. `fifo` is a path in a work folder for the pipe the bytes take to the
    // decoder (where the system has such pipes; elsewhere the file is decoded once it is
    // complete). With `info_last` the writer fills in the MP3's Info frame only once the rest is
    // written: the decoder takes the audio frames after it, and the meter keeps the `frames` after
    // the delay the Info frame gives, as a reader of the finished file would.
    WrittenMeter(const QString& file, const QString& fifo, int rate, int channels,
                 std::int64_t frames, bool info_last = false);
    // A writer that failed or was cancelled leaves the rest unmeasured.
    ~WrittenMeter();
    WrittenMeter(const WrittenMeter&) = delete;
    WrittenMeter& operator=(const WrittenMeter&) = delete;

    // The decoded bytes to drop before the meter's and to hand it (-1: all), set before the
    // decoder gets anything.
    struct Cut {
        std::atomic<std::int64_t> skip{0};
        std::atomic<std::int64_t> keep{-1};
        std::atomic<bool> ready{false};
    };

    // How much of the `frames` has been measured, from 0 to 1.
    double measured() const;

    // Once the writer has finished: passes on the rest of the file and waits for the decoder,
    // telling `waiting` how much is measured every 50 ms meanwhile.
    Loudness finish(const std::function<void(double)>& waiting = {});

private:
    void relay();
    // With `info_last`: reads `in` up to the end of its Info frame and sets the cut from it; false
    // when it stopped first.
    bool skip_to_audio(QFile& in);
    void decode(const QString& input);
    void stop();

    const QString file_;
    const QString fifo_;
    const int rate_;
    const int channels_;
    const std::int64_t frames_;
    const bool info_last_;
    std::unique_ptr<LoudnessMeter> meter_;
    Cut cut_;
    std::atomic<std::int64_t> measured_{0}; // the bytes the meter was handed
    std::atomic<bool> written_{false};
    std::atomic<bool> abort_{false};
    std::atomic<bool> decoded_{false}; // the decoder's run is over
    std::exception_ptr relay_failure_;
    std::exception_ptr decode_failure_;
    std::thread decoder_;
    std::thread relay_;
};

} // namespace vesk
