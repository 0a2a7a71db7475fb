// Stereo mixing of the timeline: clip and track gain, linear balance, mute and solo, never clipped;
// background tracks step aside while the other tracks carry a voice.
//
// The lowering follows a curve fixed on the timeline, never on a call: the timeline is cut into
// cells of 10 ms from frame 0, a cell holds a voice when the heard sum of the other tracks peaks
// above -40 dBFS in it, and the depth at the end of a cell is a function of the cells of the
// last 650 ms alone, counted in whole steps. So playback's chunks, export's seconds and a segment
// starting anywhere all give the same samples, and no state has to settle from a guess.

#include "project.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <utility>

namespace vesk {

namespace {

struct TrackMix {
    double gain;
    double pan;
    bool mute;
    bool solo;
    bool background;
    double duck_db;
};

// A clip as the call hears it: where its frames come from and its gain on each side.
struct ClipMix {
    const std::string* source;
    std::int64_t at;
    std::int64_t offset;
    std::int64_t length;
    double left;
    double right;
    const TrackMix* track;
    std::int64_t end() const { return at + length; }
};

// 5 cells to the full depth, 60 cells back up: 50 ms and 600 ms.
constexpr int ATTACK_CELLS = 5;
constexpr int RELEASE_CELLS = 60;
// The depth in steps of 1/300 of the track's intensity: an attack step is RELEASE_CELLS of them
// and a release step ATTACK_CELLS, so the curve needs no fractions and no rounding.
constexpr int FULL_DEPTH = ATTACK_CELLS * RELEASE_CELLS;
// Cells before a call's first one that decide the depth there: the release forgets a voice after
// RELEASE_CELLS cells and the attack counts back ATTACK_CELLS - 1 more.
constexpr std::int64_t LOOKBACK = ATTACK_CELLS + RELEASE_CELLS;
constexpr float VOICE_LEVEL = 0.01f; // -40 dBFS

std::int64_t cell_frames(int rate) {
    return std::max(1, rate / 100);
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    return a >= 0 ? a / b : -((-a + b - 1) / b);
}

// Adds what `c` holds of frames [start, start + out.frames) to `out`; with `duck`, each frame is
// scaled by its factor there (one per frame of `out`).
void add_clip(Project& project, AudioBuffer& out, std::int64_t start, const ClipMix& c,
              const float* duck = nullptr) {
    const std::int64_t lo = std::max(start, c.at);
    const std::int64_t hi = std::min(start + out.frames, c.end());
    if (hi <= lo)
        return;
    const AudioBuffer audio = project.read_source(*c.source, c.offset + (lo - c.at), hi - lo);
    const double left = c.left;
    const double right = c.right;
    const int step = audio.channels;
    const float* in = audio.samples.data();
    float* o = out.row(lo - start);
    if (!duck) {
        for (std::int64_t i = 0; i < hi - lo; ++i, in += step, o += 2) {
            o[0] = float(double(o[0]) + double(in[0]) * left);
            o[1] = float(double(o[1]) + double(in[step - 1]) * right);
        }
        return;
    }
    const float* g = duck + (lo - start);
    for (std::int64_t i = 0; i < hi - lo; ++i, in += step, o += 2) {
        const double factor = double(g[i]);
        o[0] = float(double(o[0]) + double(in[0]) * (left * factor));
        o[1] = float(double(o[1]) + double(in[step - 1]) * (right * factor));
    }
}

bool overlaps(const ClipMix& c, std::int64_t a, std::int64_t b) {
    return c.length > 0 && c.at < b && c.end() > a;
}

} // namespace

// What the voice was found to be in the cells of the last call and its look back, kept with the
// clips it was found in. Playback's next chunk starts where the last one ended, so its look back
// is here and is not mixed again; anywhere else it is mixed once. Its size follows the last call.
struct DuckCache {
    struct Clip {
        std::string source;
        std::int64_t at, offset, length;
        double left, right;
        bool operator==(const Clip&) const = default;
    };
    std::vector<Clip> clips;
    std::int64_t cell = 0;
    std::int64_t first = 0; // the cell of keys[0]
    std::vector<std::uint8_t> keys;

    // Whether the voice clips are those the keys were found in; when not, starts over with them.
    void keep_for(const std::vector<const ClipMix*>& voice, std::int64_t cell_length) {
        const bool same = cell == cell_length && clips.size() == voice.size() &&
                          std::equal(clips.begin(), clips.end(), voice.begin(),
                                     [](const Clip& a, const ClipMix* b) {
                                         return a.source == *b->source && a.at == b->at &&
                                                a.offset == b->offset && a.length == b->length &&
                                                a.left == b->left && a.right == b->right;
                                     });
        if (same)
            return;
        clips.clear();
        for (const ClipMix* c : voice)
            clips.push_back({*c->source, c->at, c->offset, c->length, c->left, c->right});
        cell = cell_length;
        keys.clear();
    }
    bool knows(std::int64_t k) const { return k >= first && k < first + std::int64_t(keys.size()); }
};

AudioBuffer Project::mix(std::int64_t start, std::int64_t frames,
                         const std::optional<std::string>& only_track) {
    AudioBuffer out(std::max<std::int64_t>(frames, 0), 2);
    if (frames <= 0)
        return out;
    std::unordered_map<std::string, TrackMix> tracks;
    bool solo_active = false;
    for (const TrackView t : doc().tracks()) {
        const TrackMix m{t.gain(), t.pan(), t.mute(), t.solo(), t.background(), t.duck_db()};
        solo_active = solo_active || m.solo;
        tracks.emplace(t.id(), m);
    }
    std::vector<ClipMix> clips;
    for (const ClipView c : std::as_const(*this).doc().clips()) {
        const std::string& track_id = c.track();
        const auto track = tracks.find(track_id);
        if (track == tracks.end())
            continue;
        if (only_track) {
            if (track_id != *only_track)
                continue;
        } else if (track->second.mute || (solo_active && !track->second.solo)) {
            continue;
        }
        double gain = c.gain();
        double pan = 0;
        if (!only_track) {
            gain *= track->second.gain;
            pan = track->second.pan;
        }
        clips.push_back({&c.source(), c.at(), c.offset(), c.length(),
                         std::min(1.0, 1.0 - pan) * gain, std::min(1.0, 1.0 + pan) * gain,
                         &track->second});
    }

    const std::int64_t end = start + frames;
    const std::int64_t cell = cell_frames(rate());
    const std::int64_t lo_cell = floor_div(start, cell);
    const std::int64_t hi_cell = floor_div(end - 1, cell) + 1;
    std::vector<const ClipMix*> voice;
    bool lowered = false;
    for (const ClipMix& c : clips) {
        if (only_track || !c.track->background)
            voice.push_back(&c);
        else
            lowered = lowered || overlaps(c, start, end);
    }
    lowered = lowered && std::any_of(voice.begin(), voice.end(), [&](const ClipMix* c) {
                  return overlaps(*c, (lo_cell - LOOKBACK) * cell, hi_cell * cell);
              });
    if (!lowered) {
        // Nothing to lower here: the plain sum in the document's order, as it always was.
        for (const ClipMix& c : clips)
            add_clip(*this, out, start, c);
        return out;
    }

    // The voice over whole cells, so that each cell the call touches is judged on all of it; a
    // call on the cells' edges (export's seconds) mixes it straight into its own frames.
    const std::int64_t voiced_from = lo_cell * cell;
    const bool on_edges = voiced_from == start && hi_cell * cell == end;
    AudioBuffer extended;
    if (!on_edges)
        extended = AudioBuffer((hi_cell - lo_cell) * cell, 2);
    AudioBuffer& voiced = on_edges ? out : extended;
    for (const ClipMix* c : voice)
        add_clip(*this, voiced, voiced_from, *c);
    if (!on_edges)
        std::copy_n(voiced.row(start - voiced_from), 2 * frames, out.samples.data());

    const auto find_keys = [cell](const AudioBuffer& audio, std::uint8_t* keys) {
        const float* s = audio.samples.data();
        for (std::int64_t k = 0; k < audio.frames / cell; ++k, s += 2 * cell)
            keys[k] =
                std::any_of(s, s + 2 * cell, [](float v) { return std::fabs(v) > VOICE_LEVEL; });
    };
    const std::int64_t first = lo_cell - LOOKBACK;
    std::vector<std::uint8_t> keys(std::size_t(hi_cell - first), 0);
    find_keys(voiced, keys.data() + LOOKBACK);

    if (!duck_cache_)
        duck_cache_ = std::make_shared<DuckCache>();
    DuckCache& cache = *duck_cache_;
    cache.keep_for(voice, cell);
    std::int64_t missing_from = lo_cell, missing_to = 0;
    for (std::int64_t k = std::max<std::int64_t>(first, 0); k < lo_cell; ++k) {
        if (cache.knows(k)) {
            keys[std::size_t(k - first)] = cache.keys[std::size_t(k - cache.first)];
        } else {
            missing_from = std::min(missing_from, k);
            missing_to = k + 1;
        }
    }
    if (missing_to > missing_from) {
        AudioBuffer back((missing_to - missing_from) * cell, 2);
        for (const ClipMix* c : voice)
            add_clip(*this, back, missing_from * cell, *c);
        find_keys(back, keys.data() + (missing_from - first));
    }
    cache.first = first;
    cache.keys = keys;

    // The depth at the end of each cell from lo_cell - 1 on: a run of voice cells deepens it by
    // RELEASE_CELLS steps a cell, and without a voice it rises ATTACK_CELLS steps a cell.
    std::vector<int> depth(std::size_t(hi_cell - lo_cell + 1));
    int run = 0, reached = 0;
    for (std::int64_t k = first; k < hi_cell; ++k) {
        run = keys[std::size_t(k - first)] ? std::min(ATTACK_CELLS, run + 1) : 0;
        reached = std::max({0, run * RELEASE_CELLS, reached - ATTACK_CELLS});
        if (k >= lo_cell - 1)
            depth[std::size_t(k - lo_cell + 1)] = reached;
    }

    // One factor per frame for each intensity in use, straight between the cells' ends.
    std::vector<std::pair<double, std::vector<float>>> curves;
    const auto curve_for = [&](double duck_db) -> const float* {
        for (const auto& [db, factors] : curves)
            if (db == duck_db)
                return factors.data();
        std::vector<double> at_end(depth.size());
        for (std::size_t i = 0; i < depth.size(); ++i)
            at_end[i] = std::pow(10.0, -duck_db * depth[i] / (20.0 * FULL_DEPTH));
        std::vector<float> factors(static_cast<std::size_t>(frames));
        for (std::int64_t k = lo_cell; k < hi_cell; ++k) {
            const double a = at_end[std::size_t(k - lo_cell)];
            const double slope = (at_end[std::size_t(k - lo_cell + 1)] - a) / double(cell);
            const std::int64_t from = std::max(start, k * cell);
            const std::int64_t to = std::min(end, (k + 1) * cell);
            float* factor = factors.data() + (from - start);
            if (slope == 0)
                std::fill(factor, factor + (to - from), float(a));
            else
                for (std::int64_t f = from; f < to; ++f)
                    *factor++ = float(a + slope * double(f - k * cell));
        }
        curves.emplace_back(duck_db, std::move(factors));
        return curves.back().second.data();
    };
    for (const ClipMix& c : clips)
        if (c.track->background && overlaps(c, start, end))
            add_clip(*this, out, start, c, curve_for(c.track->duck_db));
    return out;
}

} // namespace vesk
