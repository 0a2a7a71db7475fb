// Range edits on one track. Audio is never touched: clips are split, shifted or dropped, and every
// piece is a copy of its clip, so members the program does not know survive.

#include "project.h"

#include <algorithm>
#include <string>

namespace vesk {

namespace {

bool on_track(const Json& clip, const std::string& track) {
    return clip["track"].get_ref<const std::string&>() == track;
}

std::int64_t start_of(const Json& clip) {
    return frames_of(clip["at"]);
}
std::int64_t end_of(const Json& clip) {
    return frames_of(clip["at"]) + frames_of(clip["length"]);
}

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

// Drops every clip of `track` from `clips`, keeping the order of the rest.
void drop_track(Json& clips, const std::string& track) {
    Json kept = Json::array();
    for (auto& c : clips)
        if (!on_track(c, track))
            kept.push_back(std::move(c));
    clips = std::move(kept);
}

// Appends copies of `portions` at `base` + their relative position, each through `adjust`.
template <typename Adjust>
void place_adjusted(Json& clips, const Json& portions, std::int64_t base, Adjust adjust) {
    for (Json part : portions) {
        part["at"] = frames_of(part.at("at")) + base;
        adjust(part);
        clips.push_back(std::move(part));
    }
}

// Replaces [a, b) of the track by its own pieces, each through `adjust`, appended at the end.
template <typename Adjust>
void rewrite_range(Project& project, const std::string& track, std::int64_t a, std::int64_t b,
                   Adjust adjust) {
    const Json parts = project.portions(track, a, b);
    project.remove_range(track, a, b);
    place_adjusted(project.state["clips"], parts, a, adjust);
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

void Project::remove_range(const std::string& track, std::int64_t a, std::int64_t b, bool ripple) {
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
    rewrite_range(*this, track, a, b, [](Json& part) { part["gain"] = 0.0; });
}

void Project::scale_range(const std::string& track, std::int64_t a, std::int64_t b, double factor) {
    rewrite_range(*this, track, a, b,
                  [factor](Json& part) { part["gain"] = number_of(part.at("gain")) * factor; });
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

void Project::place(const Json& portions, std::int64_t at) {
    place_adjusted(state["clips"], portions, at, [](Json&) {});
}

void Project::paste(const std::string& track, std::int64_t at, const Json& portions,
                    std::int64_t length) {
    insert_gap(track, at, length);
    place_adjusted(state["clips"], portions, at, [&track](Json& part) {
        part["id"] = uid();
        part["track"] = track;
    });
}

void Project::move_range(const std::string& track, std::int64_t a, std::int64_t b,
                         std::int64_t to) {
    const Json parts = portions(track, a, b);
    remove_range(track, a, b);
    place(parts, to);
}

void Project::keep_range(const std::string& track, std::int64_t a, std::int64_t b) {
    const Json parts = portions(track, a, b);
    drop_track(state["clips"], track);
    place(parts, a);
}

void Project::remove_track(std::size_t index) {
    Json& tracks = state["tracks"];
    if (tracks.size() <= 1)
        throw ValidationError("Mantenha ao menos uma faixa no projeto.");
    if (index >= tracks.size())
        throw Error("Faixa inexistente: " + std::to_string(index + 1) + ".");
    const std::string id = tracks[index].at("id").get<std::string>();
    tracks.erase(tracks.begin() + std::ptrdiff_t(index));
    drop_track(state["clips"], id);
}

} // namespace vesk
