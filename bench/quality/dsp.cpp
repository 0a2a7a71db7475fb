/*
 * Reads and writes WAV audio and provides the transforms, filters and level figures that work on
 * it. read_audio tries the built-in WAV parser first and hands the path to ffmpeg only when that
 * parser refuses it, then parses ffmpeg's output the same way. long_spectrum and convolve both pad
 * their input to a power of two with next_pow2 before calling fft, which accepts no other size.
 * Nothing here keeps state between calls: signals come in by const reference and results are
 * returned as new vectors, except in fft, which overwrites its argument.
 */
#include "dsp.h"

#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <numbers>
#include <numeric>
#include <stdexcept>

namespace vesk::quality {

namespace {

// Copies the value's bytes in the machine's own order, which matches WAV's little-endian fields on
// a little-endian machine. Callers spell out T because the field width follows from it: a plain 3
// would deduce int and write four bytes where the header needs two.
template <typename T> void put(std::ofstream& out, T value) {
    out.write(reinterpret_cast<const char*>(&value), sizeof value);
}

// Each byte is widened before its shift, so a top byte of 0x80 or more does not run into the sign
// bit of int.
std::uint32_t u32(const unsigned char* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
           std::uint32_t(p[3]) << 24;
}
std::uint16_t u16(const unsigned char* p) {
    return std::uint16_t(p[0] | p[1] << 8);
}

// The WAV at `path`, or nothing when it is not one this reader knows.
bool read_wav(const std::string& path, Audio& audio) {
    std::ifstream in(path, std::ios::binary);
    std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)),
                                     std::istreambuf_iterator<char>());
    if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 ||
        std::memcmp(bytes.data() + 8, "WAVE", 4) != 0)
        return false;
    int format = 0, channels = 0, bits = 0;
    std::size_t at = 12;
    // Walks the chunks in file order, each being a 4-byte tag, a 4-byte size and a body. Unknown
    // tags are stepped over, and the first data chunk ends the walk.
    while (at + 8 <= bytes.size()) {
        const std::uint32_t size = u32(bytes.data() + at + 4);
        const unsigned char* body = bytes.data() + at + 8;
        if (std::memcmp(bytes.data() + at, "fmt ", 4) == 0) {
            format = u16(body);
            channels = u16(body + 2);
            audio.rate = int(u32(body + 4));
            bits = u16(body + 14);
            // 0xFFFE marks the extensible header, where the real format code is the first two
            // bytes of the subformat at offset 24. The chunk must hold at least 26 bytes for that
            // field to lie within it.
            if (format == 0xFFFE && size >= 26)
                format = u16(body + 24);
        } else if (std::memcmp(bytes.data() + at, "data", 4) == 0) {
            // Zero channels here means that no usable fmt chunk came before the data, so the
            // samples cannot be interpreted.
            if (channels == 0)
                return false;
            // A declared size larger than the rest of the file is cut to the bytes present, and
            // the division below then drops an incomplete last frame.
            const std::size_t avail = std::min<std::size_t>(size, bytes.size() - at - 8);
            const int width = bits / 8;
            const std::size_t frames = avail / std::size_t(width * channels);
            audio.samples.assign(frames, 0.0f);
            for (std::size_t f = 0; f < frames; ++f) {
                double sum = 0;
                for (int c = 0; c < channels; ++c) {
                    const unsigned char* p =
                        body + (f * std::size_t(channels) + std::size_t(c)) * std::size_t(width);
                    double v = 0;
                    if (format == 3 && bits == 32) {
                        float x;
                        std::memcpy(&x, p, 4);
                        v = x;
                    } else if (format == 1 && bits == 16) {
                        // Division by 2^15 maps -32768 to exactly -1 and 32767 to just under 1.
                        v = std::int16_t(u16(p)) / 32768.0;
                    } else if (format == 1 && bits == 24) {
                        const std::int32_t s = std::int32_t(u32(p) << 8 & 0xFFFFFF00u);
                        v = (s >> 8) / 8388608.0;
                    } else if (format == 1 && bits == 32) {
                        v = std::int32_t(u32(p)) / 2147483648.0;
                    } else {
                        // An encoding without a branch above, such as 8-bit PCM, is refused here,
                        // which sends read_audio on to ffmpeg.
                        return false;
                    }
                    sum += v;
                }
                audio.samples[f] = float(sum / channels);
            }
            return true;
        }
        // Chunk bodies are padded to an even length that the size field leaves out: a body of 5
        // bytes advances by 8 + 5 + 1 = 14.
        at += 8 + size + (size & 1);
    }
    return false;
}

} // namespace

void write_wav(const std::string& path, const Signal& samples, int rate) {
    std::ofstream out(path, std::ios::binary);
    const auto bytes = std::uint32_t(samples.size() * 4);
    out.write("RIFF", 4);
    // The RIFF size counts what follows this field: 4 bytes of WAVE, 24 of the fmt chunk, 8 of the
    // data header and the samples. One second at 48000 Hz has 192000 data bytes, so 192036 is
    // written.
    put<std::uint32_t>(out, 36 + bytes);
    out.write("WAVEfmt ", 8);
    put<std::uint32_t>(out, 16);
    // Format 3 is IEEE float; the next field is the single channel.
    put<std::uint16_t>(out, 3);
    put<std::uint16_t>(out, 1);
    put<std::uint32_t>(out, std::uint32_t(rate));
    put<std::uint32_t>(out, std::uint32_t(rate) * 4);
    put<std::uint16_t>(out, 4);
    put<std::uint16_t>(out, 32);
    out.write("data", 4);
    put<std::uint32_t>(out, bytes);
    out.write(reinterpret_cast<const char*>(samples.data()), std::streamsize(bytes));
    // A file that could not be opened is also caught here, because the stream stays in its failed
    // state through the writes.
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

Audio read_audio(const std::string& path) {
    Audio audio;
    if (read_wav(path, audio))
        return audio;
    // Holds the decoded file only for the length of this call; the directory is removed when dir
    // goes out of scope, after the samples are in memory.
    QTemporaryDir dir;
    const QString wav = dir.path() + QStringLiteral("/decoded.wav");
    QProcess ffmpeg;
    ffmpeg.start(QStringLiteral("ffmpeg"),
                 {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-nostdin"),
                  QStringLiteral("-i"), QString::fromStdString(path), QStringLiteral("-c:a"),
                  QStringLiteral("pcm_f32le"), wav});
    // The wait has no time limit and also returns false when ffmpeg cannot be started. The second
    // read_wav replaces any rate or samples that the refused first attempt left in audio.
    if (!ffmpeg.waitForFinished(-1) || ffmpeg.exitCode() != 0 ||
        !read_wav(wav.toStdString(), audio))
        throw std::runtime_error("cannot read " + path);
    return audio;
}

// Gives 1 for both 0 and 1, keeps exact powers as they are, and turns 48000 into 65536.
std::size_t next_pow2(std::size_t n) {
    std::size_t p = 1;
    while (p < n)
        p <<= 1;
    return p;
}

void fft(std::vector<std::complex<double>>& a, bool inverse) {
    const std::size_t n = a.size();
    // Puts the elements in bit-reversed order, which the butterflies below rely on. j counts in
    // reversed binary, carrying from the top bit down: for n = 8 it runs 4, 2, 6, 1 as i runs 1 to
    // 4. Swapping only when i < j keeps a pair from being swapped back.
    for (std::size_t i = 1, j = 0; i < n; ++i) {
        std::size_t bit = n >> 1;
        for (; j & bit; bit >>= 1)
            j ^= bit;
        j ^= bit;
        if (i < j)
            std::swap(a[i], a[j]);
    }
    // Each stage joins neighbouring transforms of len / 2 into transforms of len, so the stages
    // must run from short to long.
    for (std::size_t len = 2; len <= n; len <<= 1) {
        const double angle = 2 * std::numbers::pi / double(len) * (inverse ? 1 : -1);
        // The twiddles of this stage once, from the exact angle, so that long transforms keep
        // their precision.
        std::vector<std::complex<double>> w(len / 2);
        for (std::size_t k = 0; k < len / 2; ++k)
            w[k] = std::polar(1.0, angle * double(k));
        for (std::size_t i = 0; i < n; i += len)
            for (std::size_t k = 0; k < len / 2; ++k) {
                const std::complex<double> u = a[i + k], v = a[i + k + len / 2] * w[k];
                a[i + k] = u + v;
                a[i + k + len / 2] = u - v;
            }
    }
}

Spectrum long_spectrum(const Signal& x, int rate) {
    const std::size_t n = next_pow2(x.size());
    std::vector<std::complex<double>> data(n);
    double wsquares = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        const double w = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * double(i) / double(x.size()));
        wsquares += w * w;
        data[i] = x[i] * w;
    }
    fft(data);
    Spectrum s;
    s.bin_hz = double(rate) / double(n);
    // Parseval: a sine's power over its positive lobe is n * A^2 / 4 * sum(w^2).
    s.energy_scale = wsquares > 0 ? 4 / (double(n) * wsquares) : 0;
    // The input is real, so the bins above n / 2 only mirror those below and are left out.
    s.power.resize(n / 2 + 1);
    for (std::size_t k = 0; k <= n / 2; ++k)
        s.power[k] = std::norm(data[k]);
    return s;
}

Signal convolve(const Signal& x, const Signal& h) {
    const std::size_t out = x.size() + h.size() - 1;
    // The transform must be at least as long as the full result, or the tail would wrap round onto
    // the start. Inputs of 48000 and 28800 samples give 76799 outputs and a transform of 131072.
    const std::size_t n = next_pow2(out);
    std::vector<std::complex<double>> a(n), b(n);
    std::copy(x.begin(), x.end(), a.begin());
    std::copy(h.begin(), h.end(), b.begin());
    fft(a);
    fft(b);
    for (std::size_t i = 0; i < n; ++i)
        a[i] *= b[i];
    fft(a, true);
    Signal y(out);
    for (std::size_t i = 0; i < out; ++i)
        y[i] = float(a[i].real() / double(n));
    return y;
}

Signal Biquad::run(const Signal& x) const {
    Signal y(x.size());
    // The history starts at silence on each call and is kept in double, so the rounding to float
    // in y is not fed back into the filter.
    double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        const double v = b0 * x[i] + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
        x2 = x1;
        x1 = x[i];
        y2 = y1;
        y1 = v;
        y[i] = float(v);
    }
    return y;
}

Biquad high_shelf(double rate, double freq, double gain_db) {
    // a is the square root of the shelf's amplitude gain. For 8 dB it is 10^0.2, about 1.585, and
    // the response goes from 1 at zero frequency to a * a, about 2.51, at Nyquist.
    const double a = std::pow(10, gain_db / 40), w = 2 * std::numbers::pi * freq / rate;
    const double cw = std::cos(w), alpha = std::sin(w) / 2 * std::sqrt(2.0);
    const double sa = 2 * std::sqrt(a) * alpha;
    const double a0 = (a + 1) - (a - 1) * cw + sa;
    return {a * ((a + 1) + (a - 1) * cw + sa) / a0, -2 * a * ((a - 1) + (a + 1) * cw) / a0,
            a * ((a + 1) + (a - 1) * cw - sa) / a0, 2 * ((a - 1) - (a + 1) * cw) / a0,
            ((a + 1) - (a - 1) * cw - sa) / a0};
}

Signal resample(const Signal& x, int from, int to) {
    if (from == to)
        return x;
    // The reduced ratio sets the number of phases: 44100 to 48000 Hz has a divisor of 300, so up
    // is 160 and down is 147.
    const int g = std::gcd(from, to);
    const std::int64_t up = to / g, down = from / g;
    // A Blackman-windowed sinc with its cutoff a little below the lower Nyquist frequency, in
    // input samples; one table of taps per output phase.
    const double cutoff = 0.45 * std::min(from, to) / double(from); // cycles per input sample
    // Half the number of taps, which grows as the cutoff falls. A cutoff of 0.45 gives ceil(13.33)
    // = 14, hence 28 taps per phase.
    const int half = int(std::ceil(12 / cutoff / 2));
    std::vector<std::vector<double>> taps(std::size_t(up), std::vector<double>(2 * half));
    for (std::int64_t p = 0; p < up; ++p) {
        const double frac = double(p) / double(up);
        for (int j = 0; j < 2 * half; ++j) {
            // The distance from the output instant to the input sample under tap j, with frac as
            // the instant's offset past its base sample.
            const double t = double(j - half + 1) - frac;
            const double arg = 2 * cutoff * t;
            const double sinc = std::abs(arg) < 1e-12
                                    ? 1
                                    : std::sin(std::numbers::pi * arg) / (std::numbers::pi * arg);
            const double u = (t + half) / (2.0 * half);
            const double w = u <= 0 || u >= 1 ? 0
                                              : 0.42 - 0.5 * std::cos(2 * std::numbers::pi * u) +
                                                    0.08 * std::cos(4 * std::numbers::pi * u);
            taps[std::size_t(p)][std::size_t(j)] = 2 * cutoff * sinc * w;
        }
    }
    const auto frames = std::int64_t((std::int64_t(x.size()) * up) / down);
    Signal y(std::size_t(std::max<std::int64_t>(frames, 0)));
    for (std::int64_t m = 0; m < frames; ++m) {
        // Output m lies at input position m * down / up, split in integers so that no error builds
        // up. With 160 and 147, m = 2 gives 294: base sample 1 and phase 134.
        const std::int64_t num = m * down, base = num / up;
        const auto& t = taps[std::size_t(num % up)];
        double sum = 0;
        for (int j = 0; j < 2 * half; ++j) {
            const std::int64_t k = base + j - half + 1;
            // Samples beyond either end count as silence, so the output fades slightly at its
            // edges.
            if (k >= 0 && k < std::int64_t(x.size()))
                sum += t[std::size_t(j)] * x[std::size_t(k)];
        }
        y[std::size_t(m)] = float(sum);
    }
    return y;
}

double db(double ratio) {
    // The two branches meet at 1e-20, which is -200 dB; zero and negative ratios never reach the
    // logarithm.
    return ratio > 1e-20 ? 10 * std::log10(ratio) : -200;
}

double mean_square(const Signal& x, std::size_t begin, std::size_t end) {
    // The end is clamped to the signal, so a last partial frame is averaged over the samples it
    // has, and an empty range gives 0.
    end = std::min(end, x.size());
    if (begin >= end)
        return 0;
    double s = 0;
    for (std::size_t i = begin; i < end; ++i)
        s += double(x[i]) * x[i];
    return s / double(end - begin);
}

} // namespace vesk::quality
