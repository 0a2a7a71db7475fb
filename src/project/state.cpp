#include "project/state.h"

#include <QUuid>

#include <algorithm>

namespace vesk {

std::string uid() {
    return QUuid::createUuid().toString(QUuid::Id128).toLower().toStdString();
}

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
