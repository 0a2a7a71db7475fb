#pragma once
// The loudness of the mix as podcast platforms measure it (integrated loudness, loudness range
// and true peak), by the program's own meter over a stretch of the mix.

#include "audio/ffmpeg_runner.h"
#include "project/project.h"

#include <QString>

#include <atomic>
#include <cstdint>

namespace vesk {

struct Loudness {
    double integrated = 0; // LUFS
    double true_peak = 0;  // dBTP
    double range = 0;      // LU
    // Nothing to measure: no frames, or audio below the meter's absolute gate everywhere.
    bool silent = false;
};

// Measures frames [start, end) of the mix as it is mixed, with nothing written. A job
// operation: progress runs to 100 with the frames measured.
Loudness measure_loudness(const QString& path, const ProjectState& state, std::int64_t start,
                          std::int64_t end, const std::atomic<bool>& cancel,
                          const Progress& progress);

} // namespace vesk
