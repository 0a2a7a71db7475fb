#pragma once
// The material of the quality bench, made by the bench itself: Brazilian Portuguese sentences
// spoken by espeak-ng in two voices, at 48 kHz with pauses between them, and the conditions a
// beginner records in, each a mono float WAV beside its clean speech.

#include "dsp.h"

#include <string>
#include <utility>
#include <vector>

namespace vesk::quality {

struct Take {
    std::string voice;     // "grave", "aguda"
    std::string condition; // "limpa", "ruido20", ...
    std::string file;      // the take as a beginner would import it
    std::string clean;     // its clean speech
    // The sentence 12 dB quieter, in samples, for that condition; (0, 0) otherwise.
    std::pair<std::size_t, std::size_t> quiet{0, 0};
};

// Writes (or finds, when made before with the same recipe) every take into `dir`, and the list
// of them as `dir`/material.txt. Needs espeak-ng and sox. Throws std::runtime_error on failure.
std::vector<Take> make_material(const std::string& dir);

// The condition names in table order.
const std::vector<std::string>& conditions();

} // namespace vesk::quality
