#include "audio/alignment.h"

#include <algorithm>
#include <cmath>
#include <optional>

namespace vesk {

namespace {

// The value of the option named any of `names`; positional options are not read (the chains
// of this program name theirs).
QString option(const QString& filter, const QStringList& names, const QString& fallback) {
    const qsizetype equals = filter.indexOf(QLatin1Char('='));
    if (equals < 0)
        return fallback;
    for (const QString& pair : filter.mid(equals + 1).split(QLatin1Char(':'))) {
        const qsizetype at = pair.indexOf(QLatin1Char('='));
        if (at > 0 && names.contains(pair.left(at)))
            return pair.mid(at + 1);
    }
    return fallback;
}

// A duration as ffmpeg reads one without colons: seconds, or with "ms" or "us".
double seconds(const QString& text) {
    if (text.endsWith(QLatin1String("ms")))
        return text.chopped(2).toDouble() / 1e3;
    if (text.endsWith(QLatin1String("us")))
        return text.chopped(2).toDouble() / 1e6;
    if (text.endsWith(QLatin1Char('s')))
        return text.chopped(1).toDouble();
    return text.toDouble();
}

bool truthy(const QString& text) {
    return text == QLatin1String("1") || text == QLatin1String("true");
}

QString name_of(const QString& filter) {
    return filter.left(filter.indexOf(QLatin1Char('='))).trimmed();
}

constexpr double LINEAR_FROM = 40; // Hz

// A high-pass of the options read here: its corner, Q and poles. Nothing for any other option,
// which is left to the filter itself.
struct HighPass {
    double corner = 3000;
    double q = 0.707;
    int poles = 2;
};
std::optional<HighPass> high_pass(const QString& filter) {
    if (name_of(filter) != QLatin1String("highpass"))
        return std::nullopt;
    HighPass h;
    const qsizetype equals = filter.indexOf(QLatin1Char('='));
    if (equals < 0)
        return h;
    for (const QString& pair : filter.mid(equals + 1).split(QLatin1Char(':'))) {
        const QString key = pair.section(QLatin1Char('='), 0, 0);
        const QString value = pair.section(QLatin1Char('='), 1);
        bool ok = true;
        if (key == QLatin1String("f") || key == QLatin1String("frequency"))
            h.corner = value.toDouble(&ok);
        else if (key == QLatin1String("w") || key == QLatin1String("width"))
            h.q = value.toDouble(&ok);
        else if (key == QLatin1String("p") || key == QLatin1String("poles"))
            h.poles = value.toInt(&ok);
        else if ((key != QLatin1String("t") && key != QLatin1String("width_type")) ||
                 value != QLatin1String("q"))
            return std::nullopt;
        if (!ok || h.q <= 0 || (h.poles != 1 && h.poles != 2))
            return std::nullopt;
    }
    // Below this the lead is a tenth of a sample, and the twin would be long and slow.
    if (h.corner < LINEAR_FROM)
        return std::nullopt;
    return h;
}

// The linear-phase twin's half length: long enough to resolve the corner, so that a constant
// offset still goes (some 35 dB down), within the longest transform the filter takes.
std::int64_t high_pass_delay(const HighPass& h, int rate) {
    const double periods = h.poles == 2 ? 4 : 16;
    return std::clamp<std::int64_t>(std::llround(periods * rate / h.corner), rate / 200,
                                    std::min<std::int64_t>(rate * 2 / 5, 16000));
}

// The same magnitude as the high-pass from a symmetric FIR, `delay` samples late: a minimum-phase
// high-pass leads the voice by a fraction of a sample (more for a low voice), the twin by none
// once its delay is undone.
QString linear_high_pass(const HighPass& h, std::int64_t delay, int rate) {
    const QString r = QStringLiteral("(f/%1)").arg(h.corner, 0, 'g', 10);
    const QString magnitude =
        h.poles == 1
            ? QStringLiteral("%1/sqrt(1+%1^2)").arg(r)
            : QStringLiteral("%1^2/sqrt((1-%1^2)^2+(%1/%2)^2)").arg(r).arg(h.q, 0, 'g', 10);
    // Half a sample over the delay: the filter takes the whole samples of its length.
    return QStringLiteral("firequalizer=delay=%1:accuracy=%2:scale=linlin:gain='%3'")
        .arg((double(delay) + 0.5) / rate, 0, 'g', 12)
        // Its transform twice as long as the filter: it takes no shorter one.
        .arg(std::min(5.0, rate / (4.0 * double(delay))), 0, 'g', 6)
        .arg(magnitude);
}

} // namespace

FilterDelay filter_delay(const QString& filter, int rate) {
    const QString name = name_of(filter);
    FilterDelay d;
    if (const std::optional<HighPass> h = high_pass(filter)) {
        // Its linear-phase twin's.
        d.delay = high_pass_delay(*h, rate);
    } else if (name == QLatin1String("afftdn")) {
        // Windows of a tenth of a second, answered a quarter of a window later.
        d.delay = rate / 10 / 4;
    } else if (name == QLatin1String("anlmdn")) {
        // The patch and the search around it.
        const double patch = seconds(option(filter, {QStringLiteral("p"), QStringLiteral("patch")},
                                            QStringLiteral("0.002")));
        const double research = seconds(option(
            filter, {QStringLiteral("r"), QStringLiteral("research")}, QStringLiteral("0.006")));
        d.delay = std::lrint(patch * rate) + std::lrint(research * rate);
    } else if (name == QLatin1String("alimiter")) {
        // With "latency" the limiter undoes its look-ahead itself.
        if (!truthy(option(filter, {QStringLiteral("latency")}, QStringLiteral("0")))) {
            const double attack =
                option(filter, {QStringLiteral("attack")}, QStringLiteral("5")).toDouble();
            d.delay = std::max<std::int64_t>(0, std::int64_t(attack * rate / 1000) - 1);
        }
    } else if (name == QLatin1String("adeclip")) {
        // Its overlapping windows only add up to the whole signal after the first one.
        const double window =
            option(filter, {QStringLiteral("w"), QStringLiteral("window")}, QStringLiteral("55"))
                .toDouble();
        d.lead = std::llround(window * rate / 1000);
    }
    return d;
}

QStringList chain_filters(const QString& chain) {
    QStringList filters;
    QString current;
    bool quoted = false;
    for (const QChar c : chain) {
        if (c == QLatin1Char('\''))
            quoted = !quoted;
        if (c == QLatin1Char(',') && !quoted) {
            filters << current;
            current.clear();
        } else {
            current += c;
        }
    }
    filters << current;
    return filters;
}

QString aligned_chain(const QString& chain, int rate, std::int64_t frames) {
    QStringList out;
    bool longer = false;
    for (const QString& filter : chain_filters(chain)) {
        const FilterDelay d = filter_delay(filter, rate);
        if (d.delay == 0 && d.lead == 0) {
            out << filter;
            continue;
        }
        if (d.lead > 0)
            out << QStringLiteral("adelay=delays=%1S:all=1").arg(d.lead);
        if (d.delay > 0)
            out << QStringLiteral("apad=pad_len=%1").arg(d.delay);
        const std::optional<HighPass> h = high_pass(filter);
        // The FIR lets its whole length out after the end.
        longer = longer || h;
        out << (h ? linear_high_pass(*h, d.delay, rate) : filter)
            << QStringLiteral("atrim=start_sample=%1").arg(d.lead + d.delay)
            << QStringLiteral("asetpts=PTS-%1/SR/TB").arg(d.lead + d.delay);
    }
    if (longer && frames > 0)
        out << QStringLiteral("atrim=end_sample=%1").arg(frames);
    return out.join(QLatin1Char(','));
}

} // namespace vesk
