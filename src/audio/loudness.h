#pragma once
// The loudness of the mix as podcast platforms measure it: ffmpeg's EBU R128 meter (integrated
// loudness, loudness range and true peak) over a rendered stretch of the mix.

#include "ffmpeg_runner.h"
#include "project.h"

#include <QString>

#include <atomic>
#include <cstdint>
#include <optional>

namespace vesk {

struct Loudness {
    double integrated = 0; // LUFS
    double true_peak = 0;  // dBTP
    double range = 0;      // LU
    // Nothing to measure: no frames, or audio below the meter's absolute gate everywhere.
    bool silent = false;
};

// The figures of the summary that ffmpeg's ebur128 filter writes at the end of its log; nullopt
// when `log` holds no complete summary.
std::optional<Loudness> parse_loudness(const QString& log);

// Measures frames [start, end) of the mix. A job operation: progress runs to below 65 while the
// mix is rendered and reaches 100 when the meter is done.
Loudness measure_loudness(const QString& path, const ProjectState& state, std::int64_t start,
                          std::int64_t end, const std::atomic<bool>& cancel,
                          const Progress& progress);

} // namespace vesk
