#pragma once
// How a reviewed pause is shortened rather than removed: the stretches to cut from the track so
// that each pause keeps a chosen length, the breath before and after the words left in place.

#include <cstdint>
#include <utility>
#include <vector>

namespace vesk {

using FrameRange = std::pair<std::int64_t, std::int64_t>; // [first, end) in frames

// The cuts that leave each of `pauses` (ascending, not overlapping) `keep` frames long: its
// middle, half of what is kept staying at each side (the odd frame after it). A pause no longer
// than `keep` is left whole; a `keep` of 0 or less cuts every pause whole. Ascending.
std::vector<FrameRange> pause_cuts(const std::vector<FrameRange>& pauses, std::int64_t keep);

} // namespace vesk
