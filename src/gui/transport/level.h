#pragma once
// The input level as the meters of the window and of the microphone test show it.

#include <algorithm>
#include <cmath>

namespace vesk {

// dBFS of a peak; silence counts as -120 dB.
inline double level_db(double peak) {
    return 20.0 * std::log10(std::max(peak, 0.000001));
}

// dBFS + 60, whole, held within the bars' 0-60: a clipping peak above 1.0 must fill the bar, not
// freeze it at a value the bar ignores.
inline int meter_value(double peak) {
    return std::clamp(int(std::max(0.0, level_db(peak) + 60.0)), 0, 60);
}

} // namespace vesk
