#pragma once
// ffmpeg's own EBU R128 meter as a peer to check against: the figures of the summary its
// ebur128 filter writes at the end of its log.

#include "audio/loudness.h"

#include <QRegularExpression>
#include <QString>

#include <cmath>
#include <limits>
#include <optional>

namespace vesk::test {

// nullopt when `log` holds no complete summary.
inline std::optional<Loudness> parse_loudness(const QString& log) {
    const qsizetype at = log.lastIndexOf(QLatin1String("Summary:"));
    if (at < 0)
        return std::nullopt;
    const QString summary = log.mid(at);
    const auto figure = [&summary](const char* pattern) -> std::optional<double> {
        const QRegularExpressionMatch m =
            QRegularExpression(QString::fromLatin1(pattern)).match(summary);
        if (!m.hasMatch())
            return std::nullopt;
        const QString text = m.captured(1).toLower();
        if (text == QLatin1String("-inf"))
            return -std::numeric_limits<double>::infinity();
        bool ok = false;
        const double value = text.toDouble(&ok);
        return ok && !std::isnan(value) ? std::optional(value) : std::nullopt;
    };
    const auto integrated = figure(R"(Integrated loudness:\s*I:\s*(\S+)\s*LUFS)");
    const auto range = figure(R"(Loudness range:\s*LRA:\s*(\S+)\s*LU)");
    const auto peak = figure(R"(True peak:\s*Peak:\s*(\S+)\s*dBFS)");
    if (!integrated || !range || !peak)
        return std::nullopt;
    Loudness result{*integrated, *peak, *range, false};
    result.silent = !std::isfinite(*integrated) || *integrated <= -70 || !std::isfinite(*peak);
    return result;
}

} // namespace vesk::test
