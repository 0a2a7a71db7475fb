/*
 * Turns stereo audio into a gain that dips around loud passages, in stages that hold no shared
 * state. The sound is measured in cells of a hundredth of a second, thresholds are set from the
 * quiet end of those levels, and each cell is marked voiced or not. The marks become a depth from
 * 0 to 1 at each cell edge, with ramps before and after, and the depths become one factor per
 * frame.
 */
#include "project/ducking.h"

#include <algorithm>
#include <cmath>

namespace vesk::ducking {

namespace {

// 12 and 6 dB over the floor, -44 and -47 dBFS, as mean squares.
constexpr double OPEN_OVER_FLOOR = 15.848931924611133;
constexpr double CLOSE_OVER_FLOOR = 3.9810717055349722;
constexpr double LOWEST_OPEN = 3.9810717055349724e-05;
constexpr double LOWEST_CLOSE = 1.9952623149688786e-05;

} // namespace

std::int64_t cell_frames(int rate) {
    // 44100 gives 441 frames; a rate below 100 still gives 1, so that cell_of never divides by
    // zero.
    return std::max(1, rate / 100);
}

std::int64_t cell_of(std::int64_t frame, std::int64_t cell) {
    // Rounds down on both sides of zero, where plain division would put frames -1 and 1 in the
    // same cell: with cells of 480, -1 and -480 give -1, and -481 gives -2.
    return frame >= 0 ? frame / cell : -((-frame + cell - 1) / cell);
}

float cell_level(const float* stereo, std::int64_t frames) {
    // Four sums a side, so that the additions need not wait for each other; a float's precision
    // is plenty for a threshold.
    float left[4] = {}, right[4] = {};
    std::int64_t i = 0;
    for (; i + 4 <= frames; i += 4, stereo += 8)
        for (int j = 0; j < 4; ++j) {
            left[j] += stereo[2 * j] * stereo[2 * j];
            right[j] += stereo[2 * j + 1] * stereo[2 * j + 1];
        }
    for (; i < frames; ++i, stereo += 2) {
        left[0] += stereo[0] * stereo[0];
        right[0] += stereo[1] * stereo[1];
    }
    // The louder side decides, so a voice on one side only is not diluted by the silent one.
    const float sum = std::max((left[0] + left[1]) + (left[2] + left[3]),
                               (right[0] + right[1]) + (right[2] + right[3]));
    return frames > 0 ? float(double(sum) / double(frames)) : 0.0f;
}

// Takes its own copy because nth_element reorders it. The floor is the level a tenth of the way
// up; with no levels it is 0 and the lowest thresholds apply.
Thresholds thresholds(std::vector<float> covered) {
    double floor = 0;
    if (!covered.empty()) {
        const auto tenth = covered.begin() + std::ptrdiff_t(covered.size() / 10);
        std::nth_element(covered.begin(), tenth, covered.end());
        floor = double(*tenth);
    }
    return {float(std::max(floor * OPEN_OVER_FLOOR, LOWEST_OPEN)),
            float(std::max(floor * CLOSE_OVER_FLOOR, LOWEST_CLOSE))};
}

std::vector<std::uint8_t> voiced_cells(const std::vector<float>& levels, Thresholds t) {
    std::vector<std::uint8_t> voiced(levels.size(), 0);
    int since_open = -1; // cells since the last that opened, while none closed; -1: closed
    for (std::size_t k = 0; k < levels.size(); ++k) {
        // Only a cell at the open threshold restarts the count. Cells between the thresholds stay
        // voiced for at most HYSTERESIS_CELLS in a row, then close until one opens again.
        if (levels[k] >= t.open)
            since_open = 0;
        else if (since_open >= 0 && since_open < HYSTERESIS_CELLS && levels[k] >= t.close)
            ++since_open;
        else
            since_open = -1;
        voiced[k] = since_open >= 0;
    }
    return voiced;
}

std::vector<double> depth_curve(const std::vector<std::uint8_t>& voiced) {
    const auto n = std::ptrdiff_t(voiced.size());
    const std::ptrdiff_t edges = n - LOOK_BACK - LOOK_AHEAD + 1;
    std::vector<double> depth(std::size_t(std::max<std::ptrdiff_t>(edges, 0)), 0.0);
    // Where the next voiced cell is from each edge on, found from the end.
    std::vector<std::ptrdiff_t> next(depth.size());
    // Far enough past the end that the attack is 0 when no voiced cell follows; the start value of
    // `last` does the same for the release.
    std::ptrdiff_t upcoming = n + ATTACK_CELLS + 1;
    for (std::ptrdiff_t b = n - 1; b >= LOOK_BACK; --b) {
        if (voiced[std::size_t(b)])
            upcoming = b;
        if (b - LOOK_BACK < edges)
            next[std::size_t(b - LOOK_BACK)] = upcoming;
    }
    std::ptrdiff_t last = -HOLD_CELLS - RELEASE_CELLS - 1;
    for (std::ptrdiff_t b = 0; b < LOOK_BACK + edges; ++b) {
        if (b < LOOK_BACK) {
            if (voiced[std::size_t(b)])
                last = b;
            continue;
        }
        const std::ptrdiff_t since = b - 1 - last;
        const std::ptrdiff_t lead = next[std::size_t(b - LOOK_BACK)] - b;
        const double release =
            since <= HOLD_CELLS ? 1.0
                                : std::max(0.0, 1.0 - double(since - HOLD_CELLS) / RELEASE_CELLS);
        // Full depth is reached one cell before the voiced one, then falls by 1/ATTACK_CELLS for
        // each cell further away.
        const double attack =
            lead <= 1 ? 1.0 : std::max(0.0, 1.0 - double(lead - 1) / ATTACK_CELLS);
        depth[std::size_t(b - LOOK_BACK)] = std::max(release, attack);
        if (voiced[std::size_t(b)])
            last = b;
    }
    return depth;
}

std::vector<float> gain_curve(const std::vector<double>& depths, double duck_db,
                              std::int64_t first_cell, std::int64_t cell, std::int64_t start,
                              std::int64_t frames) {
    std::vector<float> factors(std::size_t(std::max<std::int64_t>(frames, 0)), 1.0f);
    // Returns before any depth is read, so `depths` may be empty here.
    if (frames <= 0)
        return factors;
    const std::int64_t end = start + frames;
    const auto factor_at = [&](std::int64_t k) {
        return std::pow(10.0, -duck_db * depths[std::size_t(k - first_cell)] / 20.0);
    };
    // `depths` must reach from the cell of `start` to the edge after the last frame's cell: 480
    // frames from 0 in cells of 480 read edges 0 and 1.
    double a = factor_at(cell_of(start, cell));
    for (std::int64_t k = cell_of(start, cell); k * cell < end; ++k) {
        const double b = factor_at(k + 1);
        const double slope = (b - a) / double(cell);
        const std::int64_t from = std::max(start, k * cell);
        const std::int64_t to = std::min(end, (k + 1) * cell);
        float* factor = factors.data() + (from - start);
        if (slope == 0)
            std::fill(factor, factor + (to - from), float(a));
        else
            for (std::int64_t f = from; f < to; ++f)
                *factor++ = float(a + slope * double(f - k * cell));
        a = b;
    }
    return factors;
}

} // namespace vesk::ducking
