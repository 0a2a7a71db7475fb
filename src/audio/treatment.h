#pragma once
// Offline work on one track: a voice treatment through an ffmpeg filter chain (with an optional
// peak normalisation in the middle) and the search for silent stretches. Both are job operations
// with the protocol of ffmpeg.h and read the track alone, at its clip gains.

#include "audio/ffmpeg.h"
#include "audio/segments.h"

#include <QString>

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace vesk {

// Where in a filter chain the peak of everything before it is brought to NORMALIZE_TARGET.
inline constexpr char NORMALIZE_TOKEN[] = "VESK_NORMALIZE";
// -1 dBFS as a linear amplitude.
inline constexpr double NORMALIZE_TARGET = 0.891251;
// Where the integrated loudness of everything before it is brought to LOUDNESS_TARGET, in LUFS.
// A chain holds one of the two tokens at most.
inline constexpr char LOUDNESS_TOKEN[] = "VESK_LOUDNESS";
inline constexpr double LOUDNESS_TARGET = -16;
// A chain's first element may lower its pauses before every filter reads them:
// "VESK_PAUSES=<dB>:<ramp>:<from>-<to>:…" holds each stretch (seconds of the range) <dB> lower
// and leaves and reaches it over <ramp> seconds outside it, in raised-cosine steps of gain.
inline constexpr char PAUSES_TOKEN[] = "VESK_PAUSES";

// Treats frames [start, end) of `track` with the chain `filters` and stores the result as a new
// stereo source at the project's rate. Returns its id and length in frames; the caller places it.
// The pass before the normalisation (the whole chain without one) runs in segments on several
// ffmpeg processes when the range is long and its filters allow (segments.h); `tuning` replaces
// the measured figures of that split.
std::pair<std::string, std::int64_t>
process_audio(const QString& path, const ProjectState& state, std::int64_t start, std::int64_t end,
              const std::string& track, const QString& filters, const std::atomic<bool>& cancel,
              const Progress& progress, const SegmentTuning& tuning = {});

// Stretches of [start, end) where `track` stays below `threshold_db` dBFS for at least `minimum`
// seconds, moved in by 80 ms at each end (a stretch reaching `end` keeps its end). Ascending.
std::vector<std::pair<std::int64_t, std::int64_t>>
find_silences(const QString& path, const ProjectState& state, std::int64_t start, std::int64_t end,
              const std::string& track, double threshold_db, double minimum,
              const std::atomic<bool>& cancel, const Progress& progress);

} // namespace vesk
