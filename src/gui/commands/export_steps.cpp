#include "export_steps.h"
#include "u8_text.h"

#include "stamp.h"

#include <QStringList>

#include <algorithm>
#include <set>

namespace vesk {

std::vector<std::int64_t> segment_cuts(std::int64_t duration, const Json& markers) {
    std::set<std::int64_t> cuts{0, duration};
    for (const Json& marker : markers) {
        const std::int64_t at = frames_of(marker.at("at"));
        if (at > 0 && at < duration)
            cuts.insert(at);
    }
    return {cuts.begin(), cuts.end()};
}

int overall_progress(std::size_t segment, std::size_t segments, int percent) {
    // (segment + percent / 100) / segments x 100, in whole numbers: in floating point 0.57 x 100
    // would truncate to 56.
    return int((std::int64_t(segment) * 100 + percent) / std::int64_t(segments));
}

QString chapter_text(const Json& markers, int rate) {
    std::vector<const Json*> sorted;
    for (const Json& marker : markers)
        sorted.push_back(&marker);
    std::stable_sort(sorted.begin(), sorted.end(), [](const Json* x, const Json* y) {
        return frames_of(x->at("at")) < frames_of(y->at("at"));
    });
    QStringList lines;
    for (const Json* marker : sorted)
        lines << stamp(double(frames_of(marker->at("at"))) / rate) + u8(" ") +
                     QString::fromStdString(marker->at("name").get<std::string>());
    return lines.join(u8("\n")) + u8("\n");
}

ProjectState preview_state(ProjectState state, const std::string& track) {
    for (Json& record : state["tracks"]) {
        record["mute"] = record.at("id").get<std::string>() != track;
        record["solo"] = false;
    }
    return state;
}

} // namespace vesk
