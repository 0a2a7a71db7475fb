#pragma once
// The pure steps of the export and treatment commands, apart from their dialogs and jobs.

#include "project/state.h"

#include <QString>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vesk {

// The cut points of an export by markers: 0, the duration and every marker strictly between
// them, ascending, without repeats. Segment i spans cut i to cut i + 1.
std::vector<std::int64_t> segment_cuts(std::int64_t duration, MarkerList markers);

// The whole-job percentage while segment `segment` of `segments` reports `percent`.
int overall_progress(std::size_t segment, std::size_t segments, int percent);

// The chapter list: one "{stamp} {name}" line per marker in position order (markers at one
// position keep their order), each ending in a line break.
QString chapter_text(MarkerList markers, int rate);


// A copy of `state` in which only `track` is heard: every other track muted, none soloed.
ProjectState preview_state(ProjectState state, const std::string& track);

} // namespace vesk
