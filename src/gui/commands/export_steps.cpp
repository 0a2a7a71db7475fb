/*
 * Computes cut points, progress, chapter text and a solo-like preview state from plain values,
 * touching neither session nor view.
 */
#include "commands/export_steps.h"
#include "style/u8_text.h"

#include "widgets/stamp.h"

#include <QStringList>

#include <algorithm>
#include <set>

namespace vesk {

std::vector<std::int64_t> segment_cuts(std::int64_t duration, MarkerList markers) {
    // The set both sorts and drops repeats. A duration of 0 leaves the single cut 0, and so no
    // segment.
    std::set<std::int64_t> cuts{0, duration};
    for (const MarkerView marker : markers) {
        const std::int64_t at = marker.at();
        if (at > 0 && at < duration)
            cuts.insert(at);
    }
    return {cuts.begin(), cuts.end()};
}

// Segment 1 of 4 at 50 percent gives 150 / 4, shown as 37; `segments` must not be 0.
int overall_progress(std::size_t segment, std::size_t segments, int percent) {
    // (segment + percent / 100) / segments x 100, in whole numbers: in floating point 0.57 x 100
    // would truncate to 56.
    return int((std::int64_t(segment) * 100 + percent) / std::int64_t(segments));
}

QString chapter_text(MarkerList markers, int rate) {
    QStringList lines;
    for (const MarkerView marker : sorted_markers(markers))
        lines << stamp(double(marker.at()) / rate) + u8(" ") + marker.name();
    return lines.join(u8("\n")) + u8("\n");
}

ProjectState preview_state(ProjectState state, const std::string& track) {
    for (const TrackRef record : doc(state).tracks()) {
        // The state came by value, so the caller's mutes stay untouched.
        record.set_mute(record.id() != track);
        record.set_solo(false);
    }
    return state;
}

} // namespace vesk
