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

} // namespace vesk
