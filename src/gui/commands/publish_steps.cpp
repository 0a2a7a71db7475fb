/*
 * Words the loudness verdicts and writes the chapter file for publishing. One classification,
 * `level`, feeds the three texts on loudness, so they agree on the same measurement. The chapter
 * functions work on markers sorted by position: one writes the JSON, and two others look for
 * neighbours that would share a place, returning the names of the first such pair.
 */
#include "commands/publish_steps.h"
#include "style/u8_text.h"

#include "audio/loudness_target.h"
#include "audio/render.h"
#include "project/numbers.h"

#include <QStringList>

#include <algorithm>
#include <cmath>
#include <vector>

namespace vesk {

namespace {

// The figures as shown decide, so that "-20.0" reads as good, as it says.
enum class Level { low, a_little_low, good, a_little_loud, loud };
// Within EDGE of a limit the level is "a little" off: a tenth of a decibel no longer flips the
// verdict from good to a plain "low".
constexpr double EDGE = 1.0;
// The outer limits are tested before the inner ones, since a value beyond the outer limit is
// beyond the inner one too. Exactly EDGE away from a limit still counts as "a little" off.
Level level(const Loudness& l) {
    // Rounded to the one decimal that is displayed: -20.04 is judged as -20.0.
    const double integrated = std::round(l.integrated * 10) / 10;
    const double lowest = SPEECH_TARGET.integrated - LOW_MARGIN;
    const double highest = PODCAST_TARGET.integrated + LOUD_MARGIN;
    if (integrated < lowest - EDGE)
        return Level::low;
    if (integrated < lowest)
        return Level::a_little_low;
    if (integrated > highest + EDGE)
        return Level::loud;
    if (integrated > highest)
        return Level::a_little_loud;
    return Level::good;
}

// The line on peaks too high for a podcast, if they are.
QStringList peak_advice(const Loudness& l) {
    if (std::round(l.true_peak * 10) / 10 > PODCAST_TARGET.true_peak + PEAK_MARGIN)
        return {u8("Há picos muito altos: ligue o limitador em “Melhorar minha voz”.")};
    return {};
}

// The target a verdict names, as the export's choices read it: "−16".
QString podcast_figure() {
    return short_decimal_text(PODCAST_TARGET.integrated, 1);
}

} // namespace

QString chapter_seconds(std::int64_t at, int rate) {
    // Whole seconds and the remainder are handled apart in integers. At 44100 Hz, frame 66150 is 1
    // s and 22050 frames, giving 500 ms and the text "1.5".
    const std::int64_t whole = at / rate;
    std::int64_t millis = (at % rate * 1000 + rate / 2) / rate;
    std::int64_t seconds = whole;
    // Rounding can fill up the second: frame 132299 at 44100 Hz is 2 s and 44099 frames, which
    // round to 1000 ms, so the result is "3".
    if (millis == 1000) {
        ++seconds;
        millis = 0;
    }
    if (millis == 0)
        return QString::number(seconds);
    // The padding keeps the place value: 50 ms becomes "050" and then "05", where a bare "50"
    // would read as half a second. As `millis` is not 0 here, the trimming stops at a digit.
    QString fraction = QString::number(millis).rightJustified(3, u'0');
    while (fraction.endsWith(u'0'))
        fraction.chop(1);
    return QString::number(seconds) + u8(".") + fraction;
}

// Without markers the chapter array stays empty; `first_title` is used only when the first marker
// stands after 0.
QByteArray chapters_json(MarkerList markers, int rate, const QString& first_title) {
    const std::vector<MarkerView> sorted = sorted_markers(markers);
    std::vector<std::pair<std::int64_t, QString>> chapters;
    // As in an MP3 or a FLAC, the stretch before the first marker is a chapter of its own.
    if (!sorted.empty() && sorted.front().at() > 0)
        chapters.emplace_back(0, first_title);
    for (const MarkerView marker : sorted)
        chapters.emplace_back(marker.at(), one_line(marker.name()));
    QByteArray out = R"({"version": "1.2.0", "chapters": [)";
    for (std::size_t i = 0; i < chapters.size(); ++i) {
        if (i > 0)
            out += ", ";
        // Dumping through Json adds the quotes and escapes the title. Accented letters stay as
        // they are, and invalid UTF-8 would be replaced instead of raising.
        const std::string title = Json(chapters[i].second.toStdString())
                                      .dump(-1, ' ', false, Json::error_handler_t::replace);
        out += R"({"startTime": )" + chapter_seconds(chapters[i].first, rate).toUtf8() +
               R"(, "title": )" + QByteArray::fromStdString(title) + "}";
    }
    out += "]}";
    return out;
}

std::optional<std::pair<QString, QString>> merged_markers(MarkerList markers, std::int64_t start,
                                                          std::int64_t end, int rate) {
    std::optional<std::pair<std::int64_t, QString>> previous;
    for (const MarkerView marker : sorted_markers(markers)) {
        // The stretch includes `start` but not `end`, so a marker on a cut belongs to the segment
        // that begins there.
        if (marker.at() < start || marker.at() >= end)
            continue;
        // The chapters' milliseconds, rounded as the export rounds them.
        const std::int64_t ms = ((marker.at() - start) * 1000 + rate / 2) / rate;
        // Comparing with the previous marker is enough because they are sorted. At 44100 Hz,
        // frames 44100 and 44110 counted from the start both come to 1000 ms and are reported as a
        // pair.
        if (previous && previous->first == ms)
            return std::pair{previous->second, marker.name()};
        previous = {ms, marker.name()};
    }
    return std::nullopt;
}

std::optional<std::pair<QString, QString>> shared_position(MarkerList markers) {
    const std::vector<MarkerView> sorted = sorted_markers(markers);
    // Here only the very same frame counts, not the same millisecond; sorting has put such markers
    // side by side.
    for (std::size_t i = 1; i < sorted.size(); ++i)
        if (sorted[i].at() == sorted[i - 1].at())
            return std::pair{sorted[i - 1].name(), sorted[i].name()};
    return std::nullopt;
}

// An empty result means that the choice was not a JSON file. A ".json" ending decides by itself,
// whatever the filter; with the JSON filter "aula.txt" becomes "aula.json", and so does "aula".
QString chapters_json_path(const QString& chosen, bool json_filter) {
    if (chosen.endsWith(u8(".json"), Qt::CaseInsensitive))
        return chosen;
    if (!json_filter)
        return QString();
    if (chosen.endsWith(u8(".txt"), Qt::CaseInsensitive))
        return chosen.chopped(4) + u8(".json");
    return chosen + u8(".json");
}

QString loudness_figures(const Loudness& l) {
    return u8("Volume médio: %1 LUFS\nPico real: %2 dBTP\nVariação de volume: %3 LU")
        .arg(decimal_text(l.integrated, 1), decimal_text(l.true_peak, 1), decimal_text(l.range, 1));
}

QStringList loudness_advice(const Loudness& l) {
    const QString action = u8("ao salvar, escolha “%1 LUFS” em Finalização.").arg(podcast_figure());
    QStringList lines;
    switch (level(l)) {
    case Level::low:
        lines << u8("Está baixo para podcasts: ") + action;
        break;
    case Level::a_little_low:
        lines << u8("Está um pouco baixo para podcasts: ") + action;
        break;
    case Level::a_little_loud:
        lines << u8("Está um pouco alto: ") + action;
        break;
    case Level::loud:
        lines << u8("Está alto: ") + action;
        break;
    case Level::good:
        lines << u8("Volume bom para podcasts e aulas.");
        break;
    }
    // Peaks are judged apart from the level, so a good volume can still be followed by the
    // limiter's line; no line is added when they are within bounds.
    lines << peak_advice(l);
    return lines;
}

QStringList export_advice(const Loudness& l) {
    QStringList lines;
    // Unlike loudness_advice, a good level adds nothing here, so the list is empty when there is
    // nothing to change.
    if (level(l) != Level::good)
        lines << u8("Para publicar, escolha “%1 LUFS” em Finalização ao salvar.")
                     .arg(podcast_figure());
    lines << peak_advice(l);
    return lines;
}

QString export_volume_line(const Loudness& l) {
    // Silence is answered before any figure is classified or printed.
    if (l.silent)
        return u8("Volume: não há som para medir.");
    QString verdict;
    switch (level(l)) {
    case Level::low:
        verdict = u8("baixo para podcasts");
        break;
    case Level::a_little_low:
        verdict = u8("um pouco baixo para podcasts");
        break;
    case Level::a_little_loud:
        verdict = u8("um pouco alto para podcasts");
        break;
    case Level::loud:
        verdict = u8("alto para podcasts");
        break;
    case Level::good:
        verdict = u8("bom para podcasts e aulas");
        break;
    }
    return u8("Volume: %1 LUFS • pico %2 dBTP — %3.")
        .arg(signed_decimal_text(l.integrated, 1), signed_decimal_text(l.true_peak, 1), verdict);
}

} // namespace vesk
