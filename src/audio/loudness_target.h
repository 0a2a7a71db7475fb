#pragma once
// The loudness a finished file aims at. The export's choices, its filter, the advice after a
// measurement and the treatment all read them from here, so that they never disagree.

#include "project/numbers.h"

#include <QString>

#include <array>

namespace vesk {

struct LoudnessTarget {
    double integrated; // LUFS
    double true_peak;  // dBTP, the ceiling
    double range;      // LU, the widest loudness range left as it is
};

// What podcast platforms ask for, and the quieter level that suits talks and lessons.
inline constexpr LoudnessTarget PODCAST_TARGET{-16, -1.5, 11};
inline constexpr LoudnessTarget SPEECH_TARGET{-19, -1.5, 11};
// In the order the export offers them.
inline constexpr std::array<LoudnessTarget, 2> LOUDNESS_TARGETS{PODCAST_TARGET, SPEECH_TARGET};

// How far from the targets a measurement still reads as good: quieter than the speech target by
// more than LOW_MARGIN, louder than the podcast target by more than LOUD_MARGIN, or a peak over the
// ceiling by more than PEAK_MARGIN gets advice.
inline constexpr double LOW_MARGIN = 1;
inline constexpr double LOUD_MARGIN = 2;
inline constexpr double PEAK_MARGIN = 0.5;

// "-16", "-1.5": a figure as ffmpeg reads it.
inline QString target_figure(double value) {
    return QString::number(value, 'g', 4);
}

// The ffmpeg filter that brings audio to `target`.
inline QString loudnorm_filter(const LoudnessTarget& target) {
    return QStringLiteral("loudnorm=I=%1:TP=%2:LRA=%3")
        .arg(target_figure(target.integrated), target_figure(target.true_peak),
             target_figure(target.range));
}

// "−16 LUFS / pico −1,5 dBTP", as the export lists it.
inline QString target_label(const LoudnessTarget& target) {
    return QStringLiteral("%1 LUFS / pico %2 dBTP")
        .arg(short_decimal_text(target.integrated, 1), short_decimal_text(target.true_peak, 1));
}

} // namespace vesk
