/*
 * Measures loudness by rendering a stretch of the mix to a WAV in a work folder, running ffmpeg's
 * ebur128 filter over it and reading the figures back out of the log text. A log without all three
 * figures becomes an Error, while silence is a normal result flagged in the Loudness.
 */
#include "loudness.h"

#include "ffmpeg_files.h"
#include "render.h"

#include <QRegularExpression>

#include <cmath>
#include <limits>

namespace vesk {

namespace {

// The meter's absolute gate: what it reports when every block was gated out.
constexpr double GATE_LUFS = -70.0;

// Returns the pattern's first capture as a number. Infinities count as values, so a "-inf" peak
// stays distinct from a missing figure, which gives nullopt.
std::optional<double> figure(const QString& summary, const char* pattern) {
    const QRegularExpression re(QString::fromLatin1(pattern));
    const QRegularExpressionMatch m = re.match(summary);
    if (!m.hasMatch())
        return std::nullopt;
    const QString text = m.captured(1).toLower();
    if (text == QLatin1String("-inf"))
        return -std::numeric_limits<double>::infinity();
    if (text == QLatin1String("inf"))
        return std::numeric_limits<double>::infinity();
    bool ok = false;
    const double value = text.toDouble(&ok);
    if (!ok || std::isnan(value))
        return std::nullopt;
    return value;
}

} // namespace

std::optional<Loudness> parse_loudness(const QString& log) {
    // Searching from the last match keeps earlier log text containing the same word out of the
    // figures.
    const qsizetype at = log.lastIndexOf(QLatin1String("Summary:"));
    if (at < 0)
        return std::nullopt;
    const QString summary = log.mid(at);
    const auto integrated = figure(summary, R"(Integrated loudness:\s*I:\s*(\S+)\s*LUFS)");
    const auto range = figure(summary, R"(Loudness range:\s*LRA:\s*(\S+)\s*LU)");
    const auto peak = figure(summary, R"(True peak:\s*Peak:\s*(\S+)\s*dBFS)");
    if (!integrated || !range || !peak)
        return std::nullopt;
    // Peak goes before range here, following the field order of Loudness rather than the order of
    // parsing.
    Loudness result{*integrated, *peak, *range, false};
    // An integrated figure of -70.0 is silent, -69.9 with a finite peak is not.
    result.silent =
        !std::isfinite(*integrated) || *integrated <= GATE_LUFS || !std::isfinite(*peak);
    return result;
}

Loudness measure_loudness(const QString& path, const ProjectState& state, std::int64_t start,
                          std::int64_t end, const std::atomic<bool>& cancel,
                          const Progress& progress) {
    // An empty or reversed range returns before any rendering, with zero figures and no progress
    // call.
    if (end <= start) {
        Loudness nothing;
        nothing.silent = true;
        return nothing;
    }
    const WorkFolder folder(QStringLiteral("vesk-loudness-"));
    const QString mix = folder.file(QStringLiteral("mix.wav"));
    render(path, state, mix, start, end, cancel, progress);
    // Frame lines go to the verbose level: only the summary is left in the log.
    const QString log =
        ffmpeg_log({QStringLiteral("-nostats"), QStringLiteral("-i"), mix, QStringLiteral("-af"),
                    QStringLiteral("ebur128=peak=true:framelog=verbose"), QStringLiteral("-f"),
                    QStringLiteral("null"), QStringLiteral("-")},
                   cancel);
    // Checked before parsing, so that a log cut short by cancellation ends in Cancelled and not in
    // the Error below.
    if (cancel.load())
        throw Cancelled();
    const std::optional<Loudness> measured = parse_loudness(log);
    if (!measured)
        throw Error(QStringLiteral("O FFmpeg não informou o volume medido:\n") + log);
    if (progress)
        progress(100);
    return *measured;
}

} // namespace vesk
