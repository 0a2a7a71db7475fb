#pragma once
// The measures of a treated take against the clean speech it came from.

#include "dsp.h"

#include <optional>
#include <utility>
#include <vector>

namespace vesk::quality {

// The output's delay against the clean speech, in samples (positive: the output is late), by
// cross-correlation within +-0.5 s; `fraction` receives the peak's place between samples.
long find_lag(const Signal& clean, const Signal& output, double* fraction = nullptr);
// `output` moved back by `lag` and cut or padded with zeros to `length`.
Signal undo_lag(const Signal& output, long lag, std::size_t length);

// ESTOI (Jensen & Taal 2016) of `output` against `clean`, both at `rate` and aligned.
double estoi(const Signal& clean, const Signal& output, int rate);
// Scale-invariant SDR in dB, aligned signals.
double si_sdr(const Signal& clean, const Signal& output);

// Where the clean speech talks and where it pauses, in 20 ms frames: speech frames are those
// within 40 dB of the loudest frame; pause frames lie at least 100 ms from any speech frame.
struct SpeechMap {
    static constexpr std::size_t FRAME = RATE / 50;
    std::vector<bool> speech, pause;
};
SpeechMap map_speech(const Signal& clean);

struct Measures {
    long lag = 0;            // samples
    double lag_fraction = 0; // the correlation's peak between samples
    // The peak of the output's correlation with the take it treated: the chain's own delay,
    // apart from what the take's condition did to the clean speech. Set by the bench.
    double chain_lag = 0;
    long length_difference = 0; // output minus clean, samples
    double estoi = 0, si_sdr = 0;
    double active_db = 0;      // dBFS: mean power over the speech frames
    double pause_db = 0;       // dBFS RMS over the pause frames
    double pause_relative = 0; // pause floor minus the active level, dB
    double pause_kurtosis = 0; // of the pauses' time-frequency power; 0 when they are silent
    // The mains lines of both series (index 0: 50 Hz, 1: 60 Hz): each harmonic to 480 Hz in
    // dBFS as a sine's amplitude, and the lines' mean height over their neighbourhood (3 to 10 Hz
    // away), which a notch makes negative.
    std::vector<double> hum[2];
    double hum_contrast[2] = {0, 0};
    int hum_base = 60;    // the stronger series
    double sibilance = 0; // 4-10 kHz against 1-4 kHz, dB
    double integrated = 0, range = 0, true_peak = 0;
    // Loudness of a stretch against the rest (the quieter sentence), LU; when asked for.
    std::optional<double> stretch_gap;
};

// Every measure of `output` against `clean` (both at RATE); `stretch` (samples) is the part whose
// loudness is compared with the rest.
Measures measure(const Signal& clean, const Signal& output,
                 std::optional<std::pair<std::size_t, std::size_t>> stretch = std::nullopt);

// Integrated loudness (LUFS) of a part of a signal, by the program's meter.
double integrated_loudness(const Signal& x, std::size_t begin, std::size_t end);

} // namespace vesk::quality
