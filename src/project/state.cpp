#include "state.h"

#include <QUuid>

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

ProjectState default_state(int rate) {
    ProjectState s = Json::object();
    s["rate"] = rate;
    s["tracks"] = Json::array({new_track(QStringLiteral("Voz principal"))});
    s["clips"] = Json::array();
    s["markers"] = Json::array();
    return s;
}

const Json* find_track(const ProjectState& state, std::string_view id) {
    for (const auto& t : state["tracks"])
        if (t.contains("id") && t["id"].is_string() && t["id"].get_ref<const std::string&>() == id)
            return &t;
    return nullptr;
}

Json* find_track(ProjectState& state, std::string_view id) {
    return const_cast<Json*>(find_track(std::as_const(state), id));
}

} // namespace vesk
