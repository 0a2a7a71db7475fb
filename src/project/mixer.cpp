// Stereo mixing of the timeline: clip and track gain, linear balance, mute and solo, never clipped.

#include "project.h"

#include <algorithm>
#include <unordered_map>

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
    for (const auto& t : state["tracks"]) {
        const TrackMix m{t["gain"].get<double>(), t["pan"].get<double>(), t["mute"].get<bool>(),
                         t["solo"].get<bool>()};
        solo_active = solo_active || m.solo;
        tracks.emplace(t["id"].get<std::string>(), m);
    }
    const std::int64_t end = start + frames;
    for (const auto& c : state["clips"]) {
        const std::string& track_id = c["track"].get_ref<const std::string&>();
        const auto track = tracks.find(track_id);
        if (track == tracks.end())
            continue;
        if (only_track) {
            if (track_id != *only_track)
                continue;
        } else if (track->second.mute || (solo_active && !track->second.solo)) {
            continue;
        }
        const std::int64_t at = frames_of(c["at"]);
        const std::int64_t lo = std::max(start, at);
        const std::int64_t hi = std::min(end, at + frames_of(c["length"]));
        if (hi <= lo)
            continue;
        const AudioBuffer audio = read_source(c["source"].get_ref<const std::string&>(),
                                              frames_of(c["offset"]) + (lo - at), hi - lo);
        double gain = c["gain"].get<double>();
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
