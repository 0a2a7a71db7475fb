#pragma once
// The state document and helpers for its records (tracks, clips, markers). Records are edited in
// place in the ordered document, so unknown members and member order survive every save.

#include "json_text.h"

#include <QString>

#include <cstdint>
#include <string>
#include <vector>

namespace vesk {

// tracks, clips, markers (and optional title, selection), plus whatever members a newer program
// wrote: kept as they stand.
using ProjectState = Json;

// 32 lowercase hexadecimal digits of a random (version 4) UUID.
std::string uid();

// A track record with a fresh id and the defaults: gain 1.0, pan 0.0, not muted, not solo.
Json new_track(const QString& name);

// The default document of a new project: rate, one track "Voz principal", no clips or markers.
ProjectState default_state(int rate);

// Field readers that tolerate the JSON forms a valid file may hold (integers or fractions).
inline std::int64_t frames_of(const Json& v) {
    return v.is_number_integer() ? v.get<std::int64_t>() : std::int64_t(v.get<double>());
}
inline double number_of(const Json& v) { return v.get<double>(); }

} // namespace vesk
