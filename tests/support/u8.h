#pragma once
// The tests' texts are written in UTF-8 sources, as the program's are; this makes them Qt strings.

#include <QString>

namespace vesk::test {

inline QString u8(const char* text) {
    return QString::fromUtf8(text);
}

} // namespace vesk::test
