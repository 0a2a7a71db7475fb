/*
 * Moves both ends of each long pause inward, keeping the input's order.
 */
#include "audio/pause_plan.h"

#include <algorithm>

namespace vesk {

std::vector<FrameRange> pause_cuts(const std::vector<FrameRange>& pauses, std::int64_t keep) {
    keep = std::max<std::int64_t>(0, keep);
    const std::int64_t before = keep / 2;
    // With `keep` 5, [10, 20) keeps 2 and 3: cut [12, 17).
    const std::int64_t after = keep - before;
    std::vector<FrameRange> cuts;
    cuts.reserve(pauses.size());
    for (const auto& [first, end] : pauses)
        if (end - first > keep)
            cuts.emplace_back(first + before, end - after);
    return cuts;
}

} // namespace vesk
