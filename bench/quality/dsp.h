#pragma once
// The signal tools of the quality bench: mono float signals, WAV files, an FFT, filters and a
// resampler. Plain C++ so that the bench needs nothing beyond the compiler.

#include <complex>
#include <cstdint>
#include <string>
#include <vector>

namespace vesk::quality {

using Signal = std::vector<float>;

inline constexpr int RATE = 48000;

// A mono signal and its rate.
struct Audio {
    Signal samples;
    int rate = RATE;
};

// Writes 32-bit float mono WAV.
void write_wav(const std::string& path, const Signal& samples, int rate = RATE);
// Reads a WAV (16, 24 or 32-bit PCM or 32-bit float), channels averaged; any other file is first
// decoded by ffmpeg. Throws std::runtime_error when it cannot.
Audio read_audio(const std::string& path);

// In-place radix-2 FFT; the size must be a power of two. `inverse` leaves the result unscaled.
void fft(std::vector<std::complex<double>>& data, bool inverse = false);
std::size_t next_pow2(std::size_t n);

// Power spectrum of the whole signal through one Hann window, zero-padded to a power of two;
// bin k is k * rate / size Hz.
struct Spectrum {
    std::vector<double> power;
    double bin_hz = 0;
    double energy_scale = 0; // amplitude = sqrt(sum of the power of a sine's lobe * energy_scale)
};
Spectrum long_spectrum(const Signal& x, int rate);

// Circular-free linear convolution by FFT.
Signal convolve(const Signal& x, const Signal& h);

// A biquad section run over the signal.
struct Biquad {
    double b0, b1, b2, a1, a2;
    Signal run(const Signal& x) const;
};
// The cookbook high shelf (slope 1).
Biquad high_shelf(double rate, double freq, double gain_db);

// Windowed-sinc rational resampling from `from` to `to` Hz.
Signal resample(const Signal& x, int from, int to);

double db(double power_ratio); // 10 log10, floored at -200
double mean_square(const Signal& x, std::size_t begin, std::size_t end);

} // namespace vesk::quality
