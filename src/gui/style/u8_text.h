#pragma once
// The program's texts are written in UTF-8 sources; this makes them Qt strings.

#include <QString>

namespace vesk {

inline QString u8(const char* text) {
    return QString::fromUtf8(text);
}

} // namespace vesk
