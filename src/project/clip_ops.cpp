// Range edits on one track. Audio is never touched: clips are split, shifted or dropped, and every
// piece is a copy of its clip, so members the program does not know survive.

#include "project.h"

#include <algorithm>

namespace vesk {

namespace {

bool on_track(const Json& clip, const std::string& track) {
    return clip["track"].get_ref<const std::string&>() == track;
}

std::int64_t start_of(const Json& clip) { return frames_of(clip["at"]); }
std::int64_t end_of(const Json& clip) { return frames_of(clip["at"]) + frames_of(clip["length"]); }

// A copy of `clip` that starts `skip` frames into it and lasts `length` frames, placed at `at`.
Json piece(const Json& clip, std::int64_t skip, std::int64_t length, std::int64_t at,
           bool new_id = true) {
    Json p = clip;
    if (new_id)
        p["id"] = uid();
    p["offset"] = frames_of(clip["offset"]) + skip;
    p["length"] = length;
    p["at"] = at;
    return p;
}

} // namespace

Json Project::portions(const std::string& track, std::int64_t a, std::int64_t b) const {
    Json out = Json::array();
    for (const auto& c : state["clips"]) {
        if (!on_track(c, track))
            continue;
        const std::int64_t lo = std::max(a, start_of(c));
        const std::int64_t hi = std::min(b, end_of(c));
        if (hi > lo)
            out.push_back(piece(c, lo - start_of(c), hi - lo, lo - a));
    }
    return out;
}

void Project::remove_range(const std::string& track, std::int64_t a, std::int64_t b,
                           bool ripple) {
    Json clips = Json::array();
    for (auto& c : state["clips"]) {
        if (!on_track(c, track) || end_of(c) <= a) {
            clips.push_back(std::move(c));
            continue;
        }
        const std::int64_t at = start_of(c);
        if (at >= b) {
            if (ripple)
                c["at"] = at - (b - a);
            clips.push_back(std::move(c));
            continue;
        }
        const std::int64_t end = end_of(c);
        if (at < a)
            clips.push_back(piece(c, 0, a - at, at));
        if (end > b)
            clips.push_back(piece(c, b - at, end - b, ripple ? a : b));
    }
    state["clips"] = std::move(clips);
}

void Project::silence_range(const std::string& track, std::int64_t a, std::int64_t b) {
    Json silent = portions(track, a, b);
    remove_range(track, a, b);
    for (auto& p : silent) {
        p["at"] = frames_of(p["at"]) + a;
        p["gain"] = 0.0;
        state["clips"].push_back(std::move(p));
    }
}

void Project::insert_gap(const std::string& track, std::int64_t at, std::int64_t length) {
    Json clips = Json::array();
    for (auto& c : state["clips"]) {
        if (!on_track(c, track) || end_of(c) <= at) {
            clips.push_back(std::move(c));
            continue;
        }
        const std::int64_t start = start_of(c);
        if (start >= at) {
            c["at"] = start + length;
            clips.push_back(std::move(c));
            continue;
        }
        const std::int64_t left = at - start;
        Json right = piece(c, left, frames_of(c["length"]) - left, at + length);
        c["length"] = left;
        clips.push_back(std::move(c));
        clips.push_back(std::move(right));
    }
    state["clips"] = std::move(clips);
}

} // namespace vesk
