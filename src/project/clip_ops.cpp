// Range edits on one track. Audio is never touched: clips are split, shifted or dropped, and every
// piece is a copy of its clip, so members the program does not know survive.

#include "project/project.h"

#include <algorithm>
#include <string>

namespace vesk {

namespace {

bool on_track(const Json& clip, const std::string& track) {
    return ClipView(clip).track() == track;
}

std::int64_t start_of(const Json& clip) {
    return ClipView(clip).at();
}
std::int64_t end_of(const Json& clip) {
    return ClipView(clip).end();
}

// A copy of `clip` that starts `skip` frames into it and lasts `length` frames, placed at `at`.
Json piece(const Json& clip, std::int64_t skip, std::int64_t length, std::int64_t at,
           bool new_id = true) {
    Json p = clip;
    const ClipRef ref(p);
    // A fresh id keeps two pieces cut from one clip from sharing the same one.
    if (new_id)
        ref.set_id(uid());
    // Offsets count within the source, so the skip adds to the clip's own: offset 100 with a skip
    // of 30 gives 130.
    ref.set_offset(ClipView(clip).offset() + skip);
    ref.set_length(length);
    ref.set_at(at);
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
    // Each part is taken by value, so the caller's portions keep their relative positions and can
    // be placed again.
    for (Json part : portions) {
        const ClipRef ref(part);
        ref.set_at(ref.at() + base);
        adjust(ref);
        clips.push_back(std::move(part));
    }
}

// Replaces [a, b) of the track by its own pieces, each through `adjust`, appended at the end.
template <typename Adjust>
void rewrite_range(Project& project, const std::string& track, std::int64_t a, std::int64_t b,
                   Adjust adjust) {
    // The pieces must be copied before the range is removed, since removal discards them. Without
    // ripple the later clips stay where they are, and the pieces fit back into the hole.
    const Json parts = project.portions(track, a, b);
    project.remove_range(track, a, b);
    place_adjusted(project.doc().clips().json(), parts, a, adjust);
}

} // namespace

// Returns copies of what the track holds in [a, b), positioned relative to `a`. A clip over [100,
// 150) asked for [120, 200) gives a piece that skips 20 frames, lasts 30 and sits at 0. Clips that
// merely touch the range give nothing.
Json Project::portions(const std::string& track, std::int64_t a, std::int64_t b) const {
    Json out = Json::array();
    for (const auto& c : doc().clips().json()) {
        if (!on_track(c, track))
            continue;
        const std::int64_t lo = std::max(a, start_of(c));
        const std::int64_t hi = std::min(b, end_of(c));
        if (hi > lo)
            out.push_back(piece(c, lo - start_of(c), hi - lo, lo - a));
    }
    return out;
}

// Removes [a, b) and, with `ripple`, pulls later clips back by b - a. Cutting [120, 150) from a
// clip over [100, 200) leaves 20 frames at 100 and 50 frames at 150, or at 120 with ripple.
void Project::remove_range(const std::string& track, std::int64_t a, std::int64_t b, bool ripple) {
    // A clip can become none, one or two, so a new list is built and swapped in at the end; clips
    // moved out of the old list are not read again.
    Json clips = Json::array();
    for (auto& c : doc().clips().json()) {
        if (!on_track(c, track) || end_of(c) <= a) {
            clips.push_back(std::move(c));
            continue;
        }
        const std::int64_t at = start_of(c);
        if (at >= b) {
            if (ripple)
                ClipRef(c).set_at(at - (b - a));
            clips.push_back(std::move(c));
            continue;
        }
        const std::int64_t end = end_of(c);
        // Both tests can hold for one clip, which then splits in two; if neither does, the clip
        // lies inside the range and disappears.
        if (at < a)
            clips.push_back(piece(c, 0, a - at, at));
        if (end > b)
            clips.push_back(piece(c, b - at, end - b, ripple ? a : b));
    }
    doc().clips().json() = std::move(clips);
}

void Project::silence_range(const std::string& track, std::int64_t a, std::int64_t b) {
    rewrite_range(*this, track, a, b, [](ClipRef part) { part.set_gain(0.0); });
}

// Multiplies the gain already there, so scaling by 0.5 twice leaves a quarter, unlike silencing,
// which overwrites it.
void Project::scale_range(const std::string& track, std::int64_t a, std::int64_t b, double factor) {
    rewrite_range(*this, track, a, b,
                  [factor](ClipRef part) { part.set_gain(part.gain() * factor); });
}

// Clips starting at or after `at` shift by `length`, and one that spans it is split. A gap of 40
// at 130 in a clip over [100, 200) leaves 30 frames at 100 and 70 at 170.
void Project::insert_gap(const std::string& track, std::int64_t at, std::int64_t length) {
    Json clips = Json::array();
    for (auto& c : doc().clips().json()) {
        if (!on_track(c, track) || end_of(c) <= at) {
            clips.push_back(std::move(c));
            continue;
        }
        const std::int64_t start = start_of(c);
        if (start >= at) {
            ClipRef(c).set_at(start + length);
            clips.push_back(std::move(c));
            continue;
        }
        const std::int64_t left = at - start;
        // The right part is cut first, because it is measured from the clip's full length, which
        // the next line shortens.
        Json right = piece(c, left, ClipView(c).length() - left, at + length);
        ClipRef(c).set_length(left);
        clips.push_back(std::move(c));
        clips.push_back(std::move(right));
    }
    doc().clips().json() = std::move(clips);
}

// Ids and tracks stay as the portions carry them, and clips already at the target are left alone.
void Project::place(const Json& portions, std::int64_t at) {
    place_adjusted(doc().clips().json(), portions, at, [](ClipRef) {});
}

void Project::paste(const std::string& track, std::int64_t at, const Json& portions,
                    std::int64_t length) {
    // The gap is `length` long whatever the portions cover, so silence at the end of a copied
    // range is kept.
    insert_gap(track, at, length);
    place_adjusted(doc().clips().json(), portions, at, [&track](ClipRef part) {
        // New ids on each paste let the same portions be pasted repeatedly.
        part.set_id(uid());
        part.set_track(track);
    });
}

void Project::move_range(const std::string& track, std::int64_t a, std::int64_t b,
                         std::int64_t to) {
    // Taken before the removal, which would leave nothing to copy. `to` is where the frame at `a`
    // lands.
    const Json parts = portions(track, a, b);
    remove_range(track, a, b);
    place(parts, to);
}

void Project::keep_range(const std::string& track, std::int64_t a, std::int64_t b) {
    const Json parts = portions(track, a, b);
    drop_track(doc().clips().json(), track);
    // Placing at `a` undoes the relative positions, so what is kept does not move in time.
    place(parts, a);
}

void Project::remove_track(std::size_t index) {
    const auto tracks = doc().tracks();
    if (tracks.size() <= 1)
        throw ValidationError("Mantenha ao menos uma faixa no projeto.");
    if (index >= tracks.size())
        throw Error("Faixa inexistente: " + std::to_string(index + 1) + ".");
    // The id is copied before the erase, as it is still needed to find the track's clips.
    const std::string id = tracks[index].id();
    tracks.erase(index);
    drop_track(doc().clips().json(), id);
}

} // namespace vesk
