#include "widgets/stamp.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>

namespace vesk {

QString stamp(double seconds) {
    if (!(seconds > 0) || !std::isfinite(seconds))
        seconds = 0;
    // Far beyond any recording, and still within whole minutes that a 64-bit count holds.
    seconds = std::min(seconds, 1e18);
    const double rest = std::fmod(seconds, 60.0);
    auto minutes = std::int64_t((seconds - rest) / 60.0);
    // The remainder is rounded once, from its exact binary value, as a three-decimal text is:
    // 1.0005 lies just below the half and stays 1.000. Scaling by 1000 first would round twice.
    char text[16];
    const auto written = std::to_chars(text, text + sizeof text, rest, std::chars_format::fixed, 3);
    std::int64_t millis = 0;
    for (const char* c = text; c != written.ptr; ++c)
        if (*c != '.')
            millis = millis * 10 + (*c - '0');
    // A remainder of 59.9995 s or more reads 60.000: it carries into the minutes.
    if (millis == 60000) {
        millis = 0;
        ++minutes;
    }
    const std::int64_t hours = minutes / 60;
    return QStringLiteral("%1:%2:%3.%4")
        .arg(hours, 2, 10, QLatin1Char('0'))
        .arg(minutes % 60, 2, 10, QLatin1Char('0'))
        .arg(millis / 1000, 2, 10, QLatin1Char('0'))
        .arg(millis % 1000, 3, 10, QLatin1Char('0'));
}

} // namespace vesk
