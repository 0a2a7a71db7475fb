#include "audio/alignment.h"

#include <cmath>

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

} // namespace

FilterDelay filter_delay(const QString& filter, int rate) {
    const QString name = filter.left(filter.indexOf(QLatin1Char('='))).trimmed();
    FilterDelay d;
    if (name == QLatin1String("afftdn")) {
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

QString aligned_chain(const QString& chain, int rate) {
    QStringList out;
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
        out << filter << QStringLiteral("atrim=start_sample=%1").arg(d.lead + d.delay)
            << QStringLiteral("asetpts=PTS-%1/SR/TB").arg(d.lead + d.delay);
    }
    return out.join(QLatin1Char(','));
}

} // namespace vesk
