/*
 * Builds the records of a project's JSON state and checks a state that came from outside. The
 * checks run in stages: valid_tracks goes first, because valid_pending and valid_clips_and_markers
 * look up lists and track ids that it has proved to exist. Inside a check each rule goes through
 * require, whose throw ends the lambda, and passes turns that into false. The builders fill fresh
 * objects without checking their arguments, and default_state puts them together into a complete
 * document.
 */
#include "project/state.h"

#include <QUuid>

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

namespace vesk {

namespace {

// Any check that fails ends the validation at once.
struct Invalid {};

void require(bool ok) {
    if (!ok)
        throw Invalid{};
}

const Json& member(const Json& object, const char* key) {
    require(object.is_object());
    const auto it = object.find(key);
    require(it != object.end());
    return *it;
}

// A JSON integer from 0 to INT64_MAX.
std::int64_t non_negative_integer(const Json& v) {
    require(v.is_number_integer());
    // Unsigned values count as integers too, so they are split off first: one above INT64_MAX
    // would turn negative when read as signed.
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        require(u <= std::uint64_t(std::numeric_limits<std::int64_t>::max()));
        return std::int64_t(u);
    }
    const auto i = v.get<std::int64_t>();
    require(i >= 0);
    return i;
}

double finite_number(const Json& v) {
    require(v.is_number());
    const double d = v.get<double>();
    require(std::isfinite(d));
    return d;
}

// Only Invalid becomes false. Another exception, such as the one at() throws for a missing key,
// reaches the caller, which is why the later checks need valid_tracks to have passed.
template <typename Check> bool passes(Check check) {
    try {
        check();
        return true;
    } catch (const Invalid&) {
        return false;
    }
}

// The tracks' ids, once valid_tracks has passed.
std::set<std::string> track_ids(const Json& state) {
    std::set<std::string> ids;
    for (const auto& t : state.at("tracks"))
        ids.insert(t.at("id").get<std::string>());
    return ids;
}

} // namespace

bool valid_tracks(const Json& state) {
    return passes([&] {
        const Json& rate = member(state, "rate");
        require(rate.is_number_integer());
        if (rate.is_number_unsigned())
            require(rate.get<std::uint64_t>() >= 1 && rate.get<std::uint64_t>() <= 384000);
        else
            require(rate.get<std::int64_t>() >= 1 && rate.get<std::int64_t>() <= 384000);

        const Json& tracks = member(state, "tracks");
        const Json& clips = member(state, "clips");
        const Json& markers = member(state, "markers");
        require(tracks.is_array() && !tracks.empty() && clips.is_array() && markers.is_array());

        // Ids are compared as raw Json values because their type is only tested in the next loop.
        std::vector<Json> ids;
        for (const auto& t : tracks) {
            const Json& id = member(t, "id");
            require(std::find(ids.begin(), ids.end(), id) == ids.end());
            ids.push_back(id);
        }
        for (const auto& t : tracks) {
            require(member(t, "id").is_string() && member(t, "name").is_string());
            require(finite_number(member(t, "gain")) >= 0);
            const Json& pan = member(t, "pan");
            require(pan.is_number());
            const double p = pan.get<double>();
            require(p >= -1 && p <= 1);
            require(member(t, "mute").is_boolean() && member(t, "solo").is_boolean());
        }
    });
}

bool valid_pending(const Json& pending, const Json& state) {
    return passes([&] {
        const Json& track = member(pending, "track");
        // The type test comes first, since get<std::string> on another type would throw something
        // other than Invalid.
        require(track.is_string() && track_ids(state).count(track.get<std::string>()));
        non_negative_integer(member(pending, "at"));
    });
}

bool valid_clips_and_markers(const Json& state,
                             const std::unordered_map<std::string, std::int64_t>& source_frames) {
    return passes([&] {
        const std::set<std::string> tracks = track_ids(state);
        for (const auto& c : state.at("clips")) {
            const Json& track = member(c, "track");
            require(track.is_string() && tracks.count(track.get<std::string>()));
            const Json& source = member(c, "source");
            require(source.is_string());
            const auto frames = source_frames.find(source.get<std::string>());
            require(frames != source_frames.end());
            non_negative_integer(member(c, "at"));
            const auto offset = non_negative_integer(member(c, "offset"));
            const auto length = non_negative_integer(member(c, "length"));
            // Subtracting instead of adding keeps offset + length from overflowing, and the first
            // test keeps the difference from going negative. With 1000 frames and offset 400,
            // length 600 passes and 601 fails.
            require(offset <= frames->second && length <= frames->second - offset);
            finite_number(member(c, "gain"));
        }
        for (const auto& m : state.at("markers")) {
            non_negative_integer(member(m, "at"));
            require(member(m, "name").is_string());
        }
    });
}

bool blank_document(const Json& state) {
    if (!state.is_object())
        return false;
    for (const char* list : {"clips", "markers"}) {
        const auto found = state.find(list);
        // A list that is present but null is not an empty array, so the document then counts as
        // not blank. Tracks are not looked at, which leaves the document of default_state blank.
        if (found != state.end() && !(found->is_array() && found->empty()))
            return false;
    }
    return !doc(state).title();
}

std::string uid() {
    return QUuid::createUuid().toString(QUuid::Id128).toLower().toStdString();
}

// Leaves out background and duck_db, which a track view then reads as false and 12 dB.
Json new_track(const QString& name) {
    Json t = Json::object();
    t["id"] = uid();
    t["name"] = name.toStdString();
    t["gain"] = 1.0;
    t["pan"] = 0.0;
    t["mute"] = false;
    t["solo"] = false;
    return t;
}

// Several neighbouring parameters share a type, so swapped arguments still compile. The length
// comes before the offset here, but after it in the record.
Json make_clip(const std::string& source, const std::string& track, std::int64_t at,
               std::int64_t length, const QString& name, std::int64_t offset, double gain) {
    Json c = Json::object();
    c["id"] = uid();
    c["source"] = source;
    c["offset"] = offset;
    c["length"] = length;
    c["at"] = at;
    c["track"] = track;
    c["gain"] = gain;
    c["name"] = name.toStdString();
    return c;
}

Json make_marker(std::int64_t at, const QString& name) {
    Json m = Json::object();
    m["at"] = at;
    m["name"] = name.toStdString();
    return m;
}

Json make_pending(const std::string& track, std::int64_t at, const QString& name) {
    Json p = Json::object();
    p["at"] = at;
    p["track"] = track;
    p["name"] = name.toStdString();
    return p;
}

std::vector<MarkerView> sorted_markers(MarkerList markers) {
    std::vector<MarkerView> sorted(markers.begin(), markers.end());
    // Only the views move, not the records they point at, so the result is usable only while those
    // records stay in place. Markers at 500, 200, 500 come out as second, first, third.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](MarkerView x, MarkerView y) { return x.at() < y.at(); });
    return sorted;
}

ProjectState default_state(int rate) {
    ProjectState s = Json::object();
    s["rate"] = rate;
    s["tracks"] = Json::array({new_track(QStringLiteral("Voz principal"))});
    s["clips"] = Json::array();
    s["markers"] = Json::array();
    return s;
}

} // namespace vesk
