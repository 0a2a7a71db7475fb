#pragma once
// Audio in memory: frames rows of interleaved 32-bit float samples.

#include <cmath>
#include <cstdint>
#include <vector>

namespace vesk {

struct AudioBuffer {
    std::int64_t frames = 0;
    int channels = 0;
    std::vector<float> samples; // frames * channels, interleaved

    AudioBuffer() = default;
    // Starts as silence, since every sample is set to zero.
    AudioBuffer(std::int64_t frames_, int channels_)
        : frames(frames_), channels(channels_), samples(std::size_t(frames_ * channels_), 0.0f) {}

    // Bounds are not checked. With two channels, frame 3, channel 1 is sample 7.
    float& at(std::int64_t frame, int channel) {
        return samples[std::size_t(frame * channels + channel)];
    }
    float at(std::int64_t frame, int channel) const {
        return samples[std::size_t(frame * channels + channel)];
    }
    float* row(std::int64_t frame) { return samples.data() + frame * channels; }
    const float* row(std::int64_t frame) const { return samples.data() + frame * channels; }
};

// Replaces NaN and infinite samples with silence and returns how many there were: no encoder,
// filter or meter downstream has a meaning for them.
inline std::int64_t replace_non_finite(std::vector<float>& samples) {
    std::int64_t replaced = 0;
    for (float& s : samples)
        if (!std::isfinite(s)) {
            s = 0.0f;
            ++replaced;
        }
    return replaced;
}

} // namespace vesk
