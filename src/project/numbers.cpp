/*
 * Formats numbers, durations and byte sizes as Brazilian Portuguese text. Digits mostly pass
 * through decimal_text or whole_text, which apply the locale and the proper minus sign; the
 * duration and size functions pick units around them. Signs and units are chosen from rounded
 * values, so that they agree with the digits shown.
 */
#include "project/numbers.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace vesk {

namespace {

// `value` rounded to `decimals` decimals, halves away from zero, without a negative zero. Past
// what a double can scale, it already holds no fraction worth rounding.
double rounded(double value, int decimals) {
    const double scale = std::pow(10.0, decimals);
    double result = std::isfinite(value * scale) ? std::round(value * scale) / scale : value;
    // -0.04 with one decimal rounds to -0.0, which would otherwise print with a minus.
    if (result == 0)
        result = 0; // -0.0 reads as 0
    return result;
}

QString with_minus(QString text) {
    return text.replace(u'-', QChar(MINUS_SIGN));
}

} // namespace

QLocale brazilian_locale() {
    return QLocale(QLocale::Portuguese, QLocale::Brazil);
}

QString decimal_text(double value, int decimals) {
    if (std::isnan(value))
        return QStringLiteral("—");
    if (std::isinf(value))
        return value > 0 ? QStringLiteral("∞") : QString(QChar(MINUS_SIGN)) + u'∞';
    // Rounding comes first, so halves leave zero whatever rule toString follows: 0.125 with two
    // decimals gives 0,13.
    return with_minus(brazilian_locale().toString(rounded(value, decimals), 'f', decimals));
}

QString short_decimal_text(double value, int decimals) {
    QString text = decimal_text(value, decimals);
    const QChar comma = brazilian_locale().decimalPoint().front();
    // Zeros go only after a decimal comma: 1,50 becomes 1,5 and 2,00 becomes 2, while 100 stays
    // whole.
    if (text.contains(comma)) {
        while (text.endsWith(u'0'))
            text.chop(1);
        if (text.endsWith(comma))
            text.chop(1);
    }
    return text;
}

QString signed_decimal_text(double value, int decimals) {
    const QString text = decimal_text(value, decimals);
    // Tests the rounded value, so 0.04 with one decimal gets no plus; NaN fails the comparison and
    // keeps its bare dash.
    return rounded(value, decimals) > 0 ? u'+' + text : text;
}

QString whole_text(std::int64_t value) {
    return with_minus(brazilian_locale().toString(qint64(value)));
}

QString duration_text(double seconds, int decimals) {
    const double length = std::abs(seconds);
    // 59.96 with one decimal would read 60,0 s, so it moves on and becomes 1 min 00 s.
    if (!std::isfinite(seconds) || rounded(length, decimals) < 60)
        return decimal_text(seconds, decimals) + QStringLiteral(" s");
    const QString sign = seconds < 0 ? QString(QChar(MINUS_SIGN)) : QString();
    const double whole = std::round(length);
    if (whole < 3600) {
        const int s = int(whole);
        return sign + QStringLiteral("%1 min %2 s").arg(s / 60).arg(s % 60, 2, 10, QChar(u'0'));
    }
    // Doubles, not integers: no length overflows them.
    const double minutes = std::round(length / 60);
    // Splitting after rounding keeps the minutes below 60: 7170 seconds are 119.5 minutes, rounded
    // to 120, and read 2 h 00 min.
    const double hours = std::floor(minutes / 60);
    return sign + QStringLiteral("%1 h %2 min")
                      .arg(decimal_text(hours, 0))
                      .arg(int(minutes - hours * 60), 2, 10, QChar(u'0'));
}

QString size_text(std::int64_t bytes, int decimals, bool rounded_up) {
    if (bytes < 0) {
        // The minimum has no positive counterpart, and negating it would overflow.
        const std::int64_t size = bytes == std::numeric_limits<std::int64_t>::min()
                                      ? std::numeric_limits<std::int64_t>::max()
                                      : -bytes;
        return QChar(MINUS_SIGN) + size_text(size, decimals, rounded_up);
    }
    if (bytes < 1000)
        return bytes == 1 ? QStringLiteral("1 byte") : whole_text(bytes) + QStringLiteral(" bytes");
    struct Unit {
        std::int64_t bytes;
        const char* name;
    };
    static constexpr std::array<Unit, 4> UNITS{
        {{1000, " kB"}, {1000000, " MB"}, {1000000000, " GB"}, {1000000000000, " TB"}}};
    // Whole steps of the last decimal shown, in integers: a double would make 4,9 MB rounded
    // up read 5,0.
    decimals = std::clamp(decimals, 0, 3);
    // At most 1000, so it divides even the kB unit exactly and step is never zero.
    const std::int64_t per_unit = std::int64_t(std::pow(10, decimals));
    std::size_t u = 0;
    while (u + 1 < UNITS.size() && bytes >= UNITS[u + 1].bytes)
        ++u;
    for (;; ++u) {
        const std::int64_t step = UNITS[u].bytes / per_unit;
        // The + 1 matters when step is 1: half would be 0, and a remainder of 0 would round up.
        const std::int64_t steps = rounded_up ? bytes / step + (bytes % step != 0)
                                              : bytes / step + (bytes % step >= (step + 1) / 2);
        // With one decimal, 999950 bytes make 10000 steps of 100, so the loop recounts them in MB.
        // The last unit has no successor and may pass a thousand.
        if (steps >= 1000 * per_unit && u + 1 < UNITS.size())
            continue; // "1.000,0 kB" is "1,0 MB"
        return decimal_text(double(steps) / double(per_unit), decimals) +
               QString::fromLatin1(UNITS[u].name);
    }
}

} // namespace vesk
