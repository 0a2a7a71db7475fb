// Stereo mixing of the timeline: clip and track gain, linear balance, mute and solo, never clipped;
// background tracks step aside while the other tracks carry a voice (the curve is ducking.h's).
//
// A lowering call reads the voice ahead of its frames by the attack and back from them until
// the voice last opened, and keeps what it read in the caller's cache: playback's next chunk
// finds its voice already summed and its look back known. The cache only saves reading: a
// cell's level depends on that cell alone and the floor on the voice clips alone (sampled at
// places they fix), so any chunking, in any order, gives the same samples.

#include "project/ducking.h"
#include "project/project.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>
#include <unordered_map>
#include <utility>

namespace vesk {

namespace {

using ducking::cell_of;

// A clip as the call hears it: where its frames come from, its gain on each side, and how its
// track steps aside.
struct ClipMix {
    const std::string* source;
    std::int64_t at;
    std::int64_t offset;
    std::int64_t length;
    double left;
    double right;
    bool background;
    double duck_db;
    std::int64_t end() const { return at + length; }
    bool overlaps(std::int64_t a, std::int64_t b) const {
        return length > 0 && at < b && end() > a;
    }
};
using Clips = std::vector<const ClipMix*>;

// The floor is measured over at most this many runs of a second, spread over the voice, so that
// the first lowered chunk of an hour costs a few milliseconds.
constexpr std::int64_t FLOOR_RUNS = 64;
constexpr std::int64_t RUN_CELLS = 100;
// How far playback reads the voice ahead at once.
constexpr std::int64_t READ_AHEAD_CELLS = 100;
// The cells before a chunk read with it when they are not known, and the first piece of a look
// back further (each next one four times as long): in speech the voice last opened a cell or two
// before; the first piece reaches 400 ms back, the longest pause between phrases, and the next
// the whole look back.
constexpr std::int64_t BACK_WITH_CHUNK_CELLS = 2;
constexpr std::int64_t BACK_PIECE_CELLS = 36;

ClipMix clip_mix(ClipView c, TrackView t, bool alone) {
    const double gain = alone ? c.gain() : c.gain() * t.gain();
    const double pan = alone ? 0.0 : t.pan();
    return {&c.source(),
            c.at(),
            c.offset(),
            c.length(),
            std::min(1.0, 1.0 - pan) * gain,
            std::min(1.0, 1.0 + pan) * gain,
            !alone && t.background(),
            t.duck_db()};
}

// The clips that sound, in the document's order: of every audible track, or of `only` alone.
std::vector<ClipMix> heard_clips(StateView doc, const std::string* only) {
    std::unordered_map<std::string, TrackView> tracks;
    bool solo_active = false;
    for (const TrackView t : doc.tracks()) {
        solo_active = solo_active || t.solo();
        tracks.emplace(t.id(), t);
    }
    std::vector<ClipMix> clips;
    for (const ClipView c : doc.clips()) {
        const auto track = tracks.find(c.track());
        if (track == tracks.end())
            continue;
        const TrackView t = track->second;
        const bool heard = only ? t.id() == *only : !t.mute() && (!solo_active || t.solo());
        if (heard)
            clips.push_back(clip_mix(c, t, only != nullptr));
    }
    return clips;
}

// Stereo rows a sum goes into: frames [start, start + frames) of the timeline at `rows`.
struct Span {
    std::int64_t start;
    std::int64_t frames;
    float* rows;
    std::int64_t end() const { return start + frames; }
};

void add_frames(const float* in, int step, float* o, std::int64_t n, const ClipMix& c,
                const float* duck) {
    if (!duck) {
        for (std::int64_t i = 0; i < n; ++i, in += step, o += 2) {
            o[0] = float(double(o[0]) + double(in[0]) * c.left);
            o[1] = float(double(o[1]) + double(in[step - 1]) * c.right);
        }
        return;
    }
    for (std::int64_t i = 0; i < n; ++i, in += step, o += 2) {
        const double factor = double(duck[i]);
        o[0] = float(double(o[0]) + double(in[0]) * (c.left * factor));
        o[1] = float(double(o[1]) + double(in[step - 1]) * (c.right * factor));
    }
}

// Adds what `c` holds of the frames of `spans` (in order, end to end) to them, read at once;
// with `duck`, each frame is scaled by its factor there (one per frame of a single span).
void add_clip(Project& project, std::span<const Span> spans, const ClipMix& c,
              const float* duck = nullptr) {
    const std::int64_t lo = std::max(spans.front().start, c.at);
    const std::int64_t hi = std::min(spans.back().end(), c.end());
    if (hi <= lo)
        return;
    const AudioBuffer audio = project.read_source(*c.source, c.offset + (lo - c.at), hi - lo);
    for (const Span& s : spans) {
        const std::int64_t a = std::max(lo, s.start), b = std::min(hi, s.end());
        if (b > a)
            add_frames(audio.row(a - lo), audio.channels, s.rows + 2 * (a - s.start), b - a, c,
                       duck ? duck + (a - s.start) : nullptr);
    }
}

void add_clip(Project& project, AudioBuffer& out, std::int64_t start, const ClipMix& c,
              const float* duck = nullptr) {
    const Span whole{start, out.frames, out.samples.data()};
    add_clip(project, std::span(&whole, 1), c, duck);
}

AudioBuffer plain_sum(Project& project, const std::vector<ClipMix>& clips, std::int64_t start,
                      std::int64_t frames) {
    AudioBuffer out(std::max<std::int64_t>(frames, 0), 2);
    for (const ClipMix& c : clips)
        add_clip(project, out, start, c);
    return out;
}

// The voice's sum of cells [from_cell, to_cell) into `out`, whose memory is used again.
void voice_sum(Project& project, const Clips& voice, std::int64_t from_cell, std::int64_t to_cell,
               std::int64_t cell, AudioBuffer& out) {
    out.frames = (to_cell - from_cell) * cell;
    out.channels = 2;
    out.samples.assign(std::size_t(2 * out.frames), 0.0f);
    for (const ClipMix* c : voice)
        add_clip(project, out, from_cell * cell, *c);
}

// The levels of cells [from, to), which `spans` hold, that the cache keeps; a cell across two
// spans is put together first.
void keep_levels(DuckCache& cache, std::span<const Span> spans, std::int64_t from,
                 std::int64_t to) {
    const std::int64_t cell = cache.cell;
    std::vector<float> joined;
    for (std::int64_t k = std::max<std::int64_t>(from, 0);
         k < std::min(to, std::int64_t(cache.levels.size())); ++k) {
        const auto within = std::find_if(spans.begin(), spans.end(), [&](const Span& s) {
            return s.start <= k * cell && (k + 1) * cell <= s.end();
        });
        const float* rows =
            within != spans.end() ? within->rows + 2 * (k * cell - within->start) : nullptr;
        if (!rows) {
            joined.assign(std::size_t(2 * cell), 0.0f);
            for (const Span& s : spans)
                for (std::int64_t f = std::max(s.start, k * cell);
                     f < std::min(s.end(), (k + 1) * cell); ++f)
                    std::copy_n(s.rows + 2 * (f - s.start), 2, joined.data() + 2 * (f - k * cell));
            rows = joined.data();
        }
        cache.levels[std::size_t(k)] = ducking::cell_level(rows, cell);
    }
}

void keep_levels(DuckCache& cache, AudioBuffer& sum, std::int64_t from) {
    const Span whole{from * cache.cell, sum.frames, sum.samples.data()};
    keep_levels(cache, std::span(&whole, 1), from, from + sum.frames / cache.cell);
}

// The levels of the cells some voice clip covers in runs spread over the voice, for its floor.
std::vector<float> floor_sample(Project& project, DuckCache& cache, const Clips& voice,
                                std::int64_t first, std::int64_t last) {
    std::vector<float> covered;
    AudioBuffer sum;
    const std::int64_t extent = last - first;
    const std::int64_t runs = extent <= FLOOR_RUNS * RUN_CELLS ? 1 : FLOOR_RUNS;
    for (std::int64_t r = 0; r < runs; ++r) {
        const std::int64_t from = runs == 1 ? first : first + (extent - RUN_CELLS) * r / (runs - 1);
        const std::int64_t to = runs == 1 ? last : from + RUN_CELLS;
        voice_sum(project, voice, from, to, cache.cell, sum);
        keep_levels(cache, sum, from);
        for (std::int64_t k = from; k < to; ++k)
            if (std::any_of(voice.begin(), voice.end(), [&](const ClipMix* c) {
                    return c->overlaps(k * cache.cell, (k + 1) * cache.cell);
                }))
                covered.push_back(cache.levels[std::size_t(k)]);
    }
    return covered;
}

// Makes `cache` that of `voice`: when it was found in other clips, it starts over, with the
// levels before the voice known to be silent and the floor measured.
void keep_for(Project& project, DuckCache& cache, const Clips& voice, std::int64_t cell) {
    const auto same = [](const DuckCache::Clip& a, const ClipMix* b) {
        return a.source == *b->source && a.at == b->at && a.offset == b->offset &&
               a.length == b->length && a.left == b->left && a.right == b->right;
    };
    if (cache.cell == cell &&
        std::equal(cache.clips.begin(), cache.clips.end(), voice.begin(), voice.end(), same))
        return;
    cache = DuckCache();
    cache.cell = cell;
    std::int64_t first = std::numeric_limits<std::int64_t>::max(), last = 0;
    for (const ClipMix* c : voice) {
        cache.clips.push_back({*c->source, c->at, c->offset, c->length, c->left, c->right});
        first = std::min(first, cell_of(c->at, cell));
        last = std::max(last, cell_of(c->end() - 1, cell) + 1);
    }
    first = std::max<std::int64_t>(first, 0);
    cache.levels.assign(std::size_t(std::max(last, first)), std::nanf(""));
    std::fill_n(cache.levels.begin(), first, 0.0f);
    cache.thresholds = ducking::thresholds(floor_sample(project, cache, voice, first, last));
}

// A cell's level: outside the voice silent, NaN where not yet read.
float level(const DuckCache& cache, std::int64_t k) {
    return k < 0 || k >= std::int64_t(cache.levels.size()) ? 0.0f : cache.levels[std::size_t(k)];
}

// The voice of cells [from, to) kept in the cache for the calls after.
void read_kept(Project& project, DuckCache& cache, const Clips& voice, std::int64_t from,
               std::int64_t to) {
    voice_sum(project, voice, from, to, cache.cell, cache.voice);
    cache.voice_from = from * cache.cell;
    keep_levels(cache, cache.voice, from);
}

// The voice of cells [from, to) when nothing is kept for the next call: straight into `out`
// (which starts at frame `start`), the few cells around it beside.
void read_straight(Project& project, DuckCache& cache, const Clips& voice, std::int64_t from,
                   std::int64_t to, std::int64_t start, AudioBuffer& out) {
    const std::int64_t cell = cache.cell, end = start + out.frames;
    AudioBuffer before(start - from * cell, 2), after(to * cell - end, 2);
    const Span spans[] = {{from * cell, before.frames, before.samples.data()},
                          {start, out.frames, out.samples.data()},
                          {end, after.frames, after.samples.data()}};
    for (const ClipMix* c : voice)
        add_clip(project, spans, *c);
    keep_levels(cache, spans, from, to);
    cache.voice = AudioBuffer();
    cache.voice_from = end;
}

// The voice of frames [start, start + out.frames) into `out`, with the levels of the look ahead
// known. A read takes the cells just before too when they are not known, and a call that
// continues the last reads a second ahead.
void read_ahead(Project& project, DuckCache& cache, const Clips& voice, std::int64_t start,
                AudioBuffer& out) {
    const std::int64_t cell = cache.cell;
    const std::int64_t lo = cell_of(start, cell), hi = cell_of(start + out.frames - 1, cell) + 1;
    const std::int64_t held_to = cache.voice_from + cache.voice.frames;
    const bool held = cache.voice_from <= start && start + out.frames <= held_to;
    bool missing = false;
    for (std::int64_t k = lo; k < hi + ducking::LOOK_AHEAD && !missing; ++k)
        missing = std::isnan(level(cache, k));
    const auto copy_out = [&] {
        std::copy_n(cache.voice.row(start - cache.voice_from), 2 * out.frames, out.samples.data());
    };
    if (held)
        copy_out();
    if (held && !missing)
        return;
    const std::int64_t from = std::isnan(level(cache, lo - 1)) ? lo - BACK_WITH_CHUNK_CELLS : lo;
    std::int64_t to = missing ? hi + ducking::LOOK_AHEAD : hi;
    if (cache.voice_from <= start && start <= held_to)
        to = std::max(to, std::min(lo + READ_AHEAD_CELLS, std::int64_t(cache.levels.size())));
    if (!held && to <= hi + ducking::LOOK_AHEAD)
        return read_straight(project, cache, voice, from, to, start, out);
    read_kept(project, cache, voice, from, to);
    if (!held)
        copy_out();
}

// Makes the levels from cell `lo` back to the last that opened known, at most the look back:
// the depths from `lo` on need no cell before it. When the voice opens in the first two cells,
// the depths there are full whatever came before.
void read_back(Project& project, DuckCache& cache, const Clips& voice, std::int64_t lo) {
    const float open = cache.thresholds.open;
    if (level(cache, lo) >= open || level(cache, lo + 1) >= open)
        return;
    const std::int64_t stop = lo - ducking::LOOK_BACK;
    std::int64_t piece = BACK_PIECE_CELLS;
    for (std::int64_t k = lo - 1; k >= std::max<std::int64_t>(stop, 0); --k) {
        if (std::isnan(level(cache, k))) {
            const std::int64_t from = std::max(stop, k + 1 - piece);
            AudioBuffer back;
            voice_sum(project, voice, from, k + 1, cache.cell, back);
            keep_levels(cache, back, from);
            piece *= 4;
        }
        if (level(cache, k) >= open)
            return;
    }
}

// The levels of cells [lo - LOOK_BACK, hi + LOOK_AHEAD), those not read as silence.
std::vector<float> window_levels(const DuckCache& cache, std::int64_t lo, std::int64_t hi) {
    std::vector<float> levels(std::size_t(hi - lo + ducking::LOOK_BACK + ducking::LOOK_AHEAD), 0);
    for (std::size_t i = 0; i < levels.size(); ++i) {
        const float known = level(cache, lo - ducking::LOOK_BACK + std::int64_t(i));
        levels[i] = std::isnan(known) ? 0.0f : known;
    }
    return levels;
}

// Adds the background clips, each scaled by the curve of its track's intensity.
void add_lowered(Project& project, AudioBuffer& out, std::int64_t start, const Clips& background,
                 const std::vector<double>& depths, std::int64_t cell) {
    std::vector<std::pair<double, std::vector<float>>> curves;
    for (const ClipMix* c : background) {
        auto curve = std::find_if(curves.begin(), curves.end(),
                                  [&](const auto& k) { return k.first == c->duck_db; });
        if (curve == curves.end())
            curve = curves.insert(
                curves.end(),
                {c->duck_db, ducking::gain_curve(depths, c->duck_db, cell_of(start, cell), cell,
                                                 start, out.frames)});
        add_clip(project, out, start, *c, curve->second.data());
    }
}

} // namespace

AudioBuffer Project::mix(std::int64_t start, std::int64_t frames) {
    DuckCache once;
    return mix(start, frames, once);
}

AudioBuffer Project::mix(std::int64_t start, std::int64_t frames, DuckCache& cache) {
    const std::vector<ClipMix> clips = heard_clips(std::as_const(*this).doc(), nullptr);
    const std::int64_t end = start + std::max<std::int64_t>(frames, 0);
    const std::int64_t cell = ducking::cell_frames(rate());
    const std::int64_t lo = cell_of(start, cell), hi = cell_of(end - 1, cell) + 1;
    Clips voice, background;
    for (const ClipMix& c : clips) {
        if (c.length <= 0)
            continue;
        if (!c.background)
            voice.push_back(&c);
        else if (c.overlaps(start, end))
            background.push_back(&c);
    }
    const bool lowered =
        !background.empty() && std::any_of(voice.begin(), voice.end(), [&](const ClipMix* c) {
            return c->overlaps((lo - ducking::LOOK_BACK) * cell, (hi + ducking::LOOK_AHEAD) * cell);
        });
    // Nothing to lower here: the plain sum in the document's order, as it always was.
    if (!lowered)
        return plain_sum(*this, clips, start, frames);

    AudioBuffer out(frames, 2);
    keep_for(*this, cache, voice, cell);
    read_ahead(*this, cache, voice, start, out);
    read_back(*this, cache, voice, lo);
    const std::vector<double> depths =
        ducking::depth_curve(ducking::voiced_cells(window_levels(cache, lo, hi), cache.thresholds));
    add_lowered(*this, out, start, background, depths, cell);
    return out;
}

AudioBuffer Project::mix_track(const std::string& track, std::int64_t start, std::int64_t frames) {
    return plain_sum(*this, heard_clips(std::as_const(*this).doc(), &track), start, frames);
}

} // namespace vesk
