#pragma once
// Speech-like audio from a fixed seed: voiced syllables of a buzz at 100 to 220 Hz in phrases,
// pauses of faint noise between them, so that gates, compressors, encoders and meters all move.
// One sample at a time, so that a caller can shape channels or add a bed.

#include <cmath>
#include <cstdint>
#include <numbers>

namespace vesk::test {

struct SyllableShape {
    std::uint32_t seed = 2024;
    int most_syllables = 12;       // a phrase has 3 to 2 + this many
    int pause_tenths = 10;         // a pause lasts 0.3 s plus up to this many tenths of a second
    double floor = 0.01;           // the noise between syllables
    bool floor_under_voice = true; // the noise also under the voiced syllables
    double level = 0.6;
    double smoothing = 0.15; // of the buzz's one-pole low-pass
};

class Syllables {
public:
    Syllables(int rate, SyllableShape shape = {})
        : rate_(rate), shape_(shape), state_(shape.seed) {}

    double next() {
        if (left_ == 0)
            start_stretch();
        --left_;
        const double noise = double(random() % 20001) / 10000.0 - 1.0;
        double v = shape_.floor * noise;
        if (voiced_) {
            phase_ += f0_ / rate_;
            phase_ -= std::floor(phase_);
            const double t = double(length_ - left_) / double(length_);
            low_ += shape_.smoothing * (2 * phase_ - 1 + 0.2 * noise - low_);
            const double voice = shape_.level * std::pow(std::sin(std::numbers::pi * t), 2) * low_;
            v = shape_.floor_under_voice ? v + voice : voice;
        }
        return v;
    }

private:
    std::uint32_t random() {
        state_ = state_ * 1664525u + 1013904223u;
        return state_ >> 8;
    }

    void start_stretch() {
        voiced_ = syllables_ > 0;
        if (voiced_) {
            --syllables_;
            f0_ = 100 + double(random() % 120);
            length_ = rate_ / 10 + std::int64_t(random() % std::uint32_t(rate_ / 5));
        } else {
            syllables_ = 3 + int(random() % std::uint32_t(shape_.most_syllables));
            length_ = rate_ * 3 / 10 +
                      std::int64_t(random() % std::uint32_t(rate_ * shape_.pause_tenths / 10));
        }
        left_ = length_;
    }

    int rate_;
    SyllableShape shape_;
    std::uint32_t state_;
    std::int64_t left_ = 0, length_ = 1;
    int syllables_ = 0;
    bool voiced_ = false;
    double f0_ = 120, phase_ = 0, low_ = 0;
};

} // namespace vesk::test
