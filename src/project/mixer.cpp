// Stereo mixing of the timeline: clip and track gain, linear balance, mute and solo, never clipped.

#include "project.h"

#include <algorithm>
#include <unordered_map>
#include <utility>

namespace vesk {

namespace {

struct TrackMix {
    double gain;
    double pan;
    bool mute;
    bool solo;
};

} // namespace

AudioBuffer Project::mix(std::int64_t start, std::int64_t frames,
                         const std::optional<std::string>& only_track) {
    AudioBuffer out(std::max<std::int64_t>(frames, 0), 2);
    if (frames <= 0)
        return out;
    std::unordered_map<std::string, TrackMix> tracks;
    bool solo_active = false;
    for (const TrackView t : doc().tracks()) {
        const TrackMix m{t.gain(), t.pan(), t.mute(), t.solo()};
        solo_active = solo_active || m.solo;
        tracks.emplace(t.id(), m);
    }
    const std::int64_t end = start + frames;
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
        const std::int64_t at = c.at();
        const std::int64_t lo = std::max(start, at);
        const std::int64_t hi = std::min(end, c.end());
        if (hi <= lo)
            continue;
        const AudioBuffer audio = read_source(c.source(), c.offset() + (lo - at), hi - lo);
        double gain = c.gain();
        double pan = 0;
        if (!only_track) {
            gain *= track->second.gain;
            pan = track->second.pan;
        }
        const double left = std::min(1.0, 1.0 - pan) * gain;
        const double right = std::min(1.0, 1.0 + pan) * gain;
        const int step = audio.channels;
        const float* in = audio.samples.data();
        float* o = out.row(lo - start);
        for (std::int64_t i = 0; i < hi - lo; ++i, in += step, o += 2) {
            o[0] = float(double(o[0]) + double(in[0]) * left);
            o[1] = float(double(o[1]) + double(in[step - 1]) * right);
        }
    }
    return out;
}

} // namespace vesk
