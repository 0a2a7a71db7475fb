#pragma once

#include <algorithm>
#include <thread>

namespace vesk {

// Workers for a job that runs beside the window: one core stays for it and for storing, at least
// one worker, and never more than `most`.
inline int spare_cores(int most) {
    return std::clamp(int(std::thread::hardware_concurrency()) - 1, 1, most);
}

} // namespace vesk
