#pragma once
// The pure steps of the publishing commands (compact copy, podcast chapters, volume check),
// apart from their dialogs and jobs.

#include "audio/loudness.h"
#include "project/state.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>
#include <utility>

namespace vesk {

// A frame position in seconds as the chapters document writes it: a whole number as an integer
// ("5"), anything else rounded to the millisecond without trailing zeros ("65.25", "0.001").
QString chapter_seconds(std::int64_t at, int rate);

// The chapters document podcast apps read: {"version": "1.2.0", "chapters": [{"startTime": 5,
// "title": "Início"}, …]}, markers in position order (those at one position in the state's
// order), in UTF-8. Before a first marker past the start, a chapter at 0 titled `first_title`,
// as the audio exports have; names are one line, as theirs are.
QByteArray chapters_json(MarkerList markers, int rate, const QString& first_title);

// Where the chapter export writes its JSON document, or a null string for the text list: the
// JSON filter or a name ending in ".json" asks for it; with the filter chosen a name ending in
// ".txt" takes ".json" instead, and one without ".json" gets it appended.
QString chapters_json_path(const QString& chosen, bool json_filter);

// The names of the first two markers, in position order, that stand at one position; nullopt when
// every marker has a position of its own.
std::optional<std::pair<QString, QString>> shared_position(MarkerList markers);
// The same for an export of frames [start, end): the first two markers in it less than a
// millisecond apart, which its chapters cannot tell apart.
std::optional<std::pair<QString, QString>> merged_markers(MarkerList markers, std::int64_t start,
                                                          std::int64_t end, int rate);

// The three figures of a measurement, one per line, each with one decimal.
QString loudness_figures(const Loudness& loudness);
// What a beginner should do about it: one line on the level, one more for peaks that are too
// high.
QStringList loudness_advice(const Loudness& loudness);
// The same below an export's volume line, which already gives the verdict: only what to do.
QStringList export_advice(const Loudness& loudness);
// The line of an export's completion box: "Volume: −16,1 LUFS • pico −1,3 dBTP — bom para
// podcasts e aulas.", judged as loudness_advice judges.
QString export_volume_line(const Loudness& loudness);

} // namespace vesk
