#pragma once
// How far background tracks step aside under a voice, as pure functions of the voice's levels.
//
// The timeline is cut into cells of 10 ms from frame 0. A cell holds a voice when its level rises
// clearly over the voice's own noise floor (with hysteresis), the depth at each cell's edge is a
// function of the voiced cells around it alone (read ahead by the attack, back by the hold, the
// release and the hysteresis), and the gain runs straight between the edges. So any cut of the
// timeline into calls gives the same samples.

#include "project/audio_buffer.h"

#include <cstdint>
#include <string>
#include <vector>

namespace vesk {
namespace ducking {

// 30 ms down, reaching the full depth a cell before the voice; held 600 ms after the last voiced
// cell, so that pauses between phrases and gaps between words keep the music down; 500 ms up.
inline constexpr int ATTACK_CELLS = 3;
inline constexpr int HOLD_CELLS = 60;
inline constexpr int RELEASE_CELLS = 50;
// How long a voice that opened stays open on the lower threshold alone.
inline constexpr int HYSTERESIS_CELLS = 30;
// The cells before and after a range's own that decide its depths.
inline constexpr int LOOK_BACK = HOLD_CELLS + RELEASE_CELLS + HYSTERESIS_CELLS;
inline constexpr int LOOK_AHEAD = ATTACK_CELLS + 1;

std::int64_t cell_frames(int rate);
// The cell holding `frame`, for any frame, before 0 too.
std::int64_t cell_of(std::int64_t frame, std::int64_t cell);

// The mean square of the louder side of `frames` stereo frames.
float cell_level(const float* stereo, std::int64_t frames);

// Levels, as cell_level gives them, over which a cell opens and under which it closes.
struct Thresholds {
    float open;
    float close;
    bool operator==(const Thresholds&) const = default;
};
// From the levels of cells the voice covers, in any order: the floor is their 10th percentile,
// a voice opens 12 dB and closes 6 dB over it, and never under -44 and -47 dBFS, so that a
// recording of digital silence between its words still has hiss stay under it.
Thresholds thresholds(std::vector<float> covered);

// One flag per level. The first HYSTERESIS_CELLS flags lack the history that could keep them
// open; callers start that many cells early.
std::vector<std::uint8_t> voiced_cells(const std::vector<float>& levels, Thresholds t);

// The depth, 0 to 1, at the edges of the cells between LOOK_BACK flags from the start and
// LOOK_AHEAD from the end of `voiced`: voiced.size() - LOOK_BACK - LOOK_AHEAD + 1 edges, the
// first one the start of the cell after the look back.
std::vector<double> depth_curve(const std::vector<std::uint8_t>& voiced);

// One factor per frame of [start, start + frames) for `depths` at the edges from cell
// `first_cell` on, straight between the edges: a lowering of `duck_db` at depth 1.
std::vector<float> gain_curve(const std::vector<double>& depths, double duck_db,
                              std::int64_t first_cell, std::int64_t cell, std::int64_t start,
                              std::int64_t frames);

} // namespace ducking

// What one who mixes in sequence (playback, a render) keeps of the voice between calls, for the
// voice clips it was found in: the thresholds, every cell's level found so far (from frame 0, NaN
// where not yet read), and the voice's sum of the frames read ahead.
struct DuckCache {
    struct Clip {
        std::string source;
        std::int64_t at, offset, length;
        double left, right;
        bool operator==(const Clip&) const = default;
    };
    std::vector<Clip> clips;
    std::int64_t cell = 0;
    ducking::Thresholds thresholds{};
    std::vector<float> levels;
    std::int64_t voice_from = 0;
    AudioBuffer voice;
};

} // namespace vesk
