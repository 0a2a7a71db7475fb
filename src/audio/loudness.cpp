#include "audio/loudness.h"

#include "audio/meter.h"
#include "audio/render.h"

#include <algorithm>

namespace vesk {

Loudness measure_loudness(const QString& path, const ProjectState& state, std::int64_t start,
                          std::int64_t end, const std::atomic<bool>& cancel,
                          const Progress& progress) {
    if (end <= start) {
        Loudness nothing;
        nothing.silent = true;
        return nothing;
    }
    Project view = read_project(path, state);
    const std::int64_t rate = view.rate();
    // The mix is stereo, as a render writes it; the meter's workers take it while more is mixed.
    LoudnessMeter meter(int(rate), 2);
    const std::int64_t span = end - start;
    for (std::int64_t pos = start; pos < end; pos += rate) {
        if (cancel.load())
            throw Cancelled();
        const AudioBuffer block = view.mix(pos, std::min(rate, end - pos));
        meter.add(block.samples);
        report(progress, int(99 * (pos - start) / span));
    }
    const Loudness measured = meter.finish();
    report(progress, 100);
    return measured;
}

} // namespace vesk
