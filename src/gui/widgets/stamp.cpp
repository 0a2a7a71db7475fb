#include "stamp.h"

#include <cmath>
#include <cstdint>

namespace vesk {

QString stamp(double seconds) {
    // Rounding first keeps a carry from a remainder of 59.9995 s or more into the minutes.
    if (!(seconds > 0) || !std::isfinite(seconds))
        seconds = 0;
    const auto millis = std::int64_t(std::llround(seconds * 1000.0));
    const std::int64_t total_seconds = millis / 1000;
    const std::int64_t minutes = total_seconds / 60;
    const std::int64_t hours = minutes / 60;
    return QStringLiteral("%1:%2:%3.%4")
        .arg(hours, 2, 10, QLatin1Char('0'))
        .arg(minutes % 60, 2, 10, QLatin1Char('0'))
        .arg(total_seconds % 60, 2, 10, QLatin1Char('0'))
        .arg(millis % 1000, 3, 10, QLatin1Char('0'));
}

} // namespace vesk
