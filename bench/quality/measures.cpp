/*
 * Scores a processed recording against the clean speech it came from. The entry point finds the
 * delay by cross-correlation, shifts the output back and cuts it to the clean length;
 * intelligibility, distortion, speech and pause levels, musical noise and the stretch gap are then
 * read from that aligned copy. Hum, sibilance, loudness, true peak and loudness range come from
 * the output as it stands, since they need no reference. The helpers keep no state between calls,
 * so only the order inside the entry point matters: the lag has to be known before anything is
 * compared sample by sample.
 */
#include "measures.h"

#include "audio/meter.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <numbers>
#include <numeric>
#include <tuple>

namespace vesk::quality {

namespace {

// Keeps logarithms and divisions finite on silence: a frame with no energy reads 20 * log10(1e-12)
// = -240 dB.
constexpr double EPS = 1e-12;

// The Hann window of n + 2 points without its zero ends, as the measure was defined with.
std::vector<double> hann_inner(std::size_t n) {
    std::vector<double> w(n);
    for (std::size_t i = 0; i < n; ++i)
        w[i] = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * double(i + 1) / double(n + 1));
    return w;
}

// ESTOI's constants.
constexpr int STOI_RATE = 10000;
// At 10 kHz a frame lasts 25.6 ms, frames start every 12.8 ms, and 30 of them span 384 ms. The FFT
// is twice the frame, so half its input is zero padding and bins lie 19.53 Hz apart.
constexpr std::size_t STOI_FRAME = 256, STOI_FFT = 512, STOI_BANDS = 15, STOI_SEGMENT = 30;
constexpr double STOI_MIN_FREQ = 150, STOI_RANGE = 40;

// Drops the frames where the clean speech is more than 40 dB below its loudest frame, from both
// signals, and overlap-adds what is left.
void remove_silent_frames(Signal& x, Signal& y) {
    // The choice of frames is made on x alone and applied to both, so the two stay in step. y must
    // be at least as long as x, which estoi ensures by resizing it first.
    const std::size_t hop = STOI_FRAME / 2;
    const std::vector<double> w = hann_inner(STOI_FRAME);
    std::vector<double> energy;
    // The strict comparison leaves out a frame that ends exactly on the last sample, so 256
    // samples give no frame at all.
    for (std::size_t i = 0; i + STOI_FRAME < x.size(); i += hop) {
        double e = 0;
        for (std::size_t j = 0; j < STOI_FRAME; ++j)
            e += (w[j] * x[i + j]) * (w[j] * x[i + j]);
        energy.push_back(20 * std::log10(std::sqrt(e) + EPS));
    }
    if (energy.empty())
        return;
    const double top = *std::max_element(energy.begin(), energy.end());
    Signal xs, ys;
    std::size_t kept = 0;
    for (std::size_t f = 0; f < energy.size(); ++f) {
        // The loudest frame always passes its own test, so something is kept; in an all-silent
        // signal every frame ties with it and stays.
        if (top - STOI_RANGE - energy[f] >= 0)
            continue;
        // Placed by the count of kept frames, not by f, which closes the gaps. Each resize adds
        // one hop of zeros after the earlier samples, and the new frame's first half sums with the
        // last one's second half.
        const std::size_t at = kept * hop;
        xs.resize(at + STOI_FRAME, 0.0f);
        ys.resize(at + STOI_FRAME, 0.0f);
        for (std::size_t j = 0; j < STOI_FRAME; ++j) {
            xs[at + j] = float(xs[at + j] + w[j] * x[f * hop + j]);
            ys[at + j] = float(ys[at + j] + w[j] * y[f * hop + j]);
        }
        ++kept;
    }
    x = std::move(xs);
    y = std::move(ys);
}

// One-third octave band magnitudes per frame: [frame][band].
std::vector<std::array<double, STOI_BANDS>> third_octaves(const Signal& x) {
    const std::size_t hop = STOI_FRAME / 2, bins = STOI_FFT / 2 + 1;
    const std::vector<double> w = hann_inner(STOI_FRAME);
    std::array<std::pair<std::size_t, std::size_t>, STOI_BANDS> band;
    // Band k is centred on 150 * 2^(k/3) Hz and reaches a sixth of an octave either way. For k = 0
    // the edges 133.6 and 168.4 Hz round to bins 7 and 9, the upper one excluded, so bins 7 and 8
    // count. One band's upper edge is the next one's lower edge, so no bin is counted twice.
    for (std::size_t k = 0; k < STOI_BANDS; ++k) {
        const auto nearest = [&](double f) {
            return std::size_t(std::lround(f / (double(STOI_RATE) / STOI_FFT)));
        };
        band[k] = {
            nearest(STOI_MIN_FREQ * std::pow(2.0, (2.0 * double(k) - 1) / 6)),
            std::min(bins, nearest(STOI_MIN_FREQ * std::pow(2.0, (2.0 * double(k) + 1) / 6)))};
    }
    std::vector<std::array<double, STOI_BANDS>> out;
    std::vector<std::complex<double>> data(STOI_FFT);
    for (std::size_t i = 0; i + STOI_FRAME < x.size(); i += hop) {
        // The transform works in place, so the previous frame's spectrum must be cleared, or it
        // would remain in the padded upper half.
        std::fill(data.begin(), data.end(), 0);
        for (std::size_t j = 0; j < STOI_FRAME; ++j)
            data[j] = w[j] * x[i + j];
        fft(data);
        std::array<double, STOI_BANDS> row{};
        for (std::size_t k = 0; k < STOI_BANDS; ++k) {
            double p = 0;
            for (std::size_t b = band[k].first; b < band[k].second; ++b)
                p += std::norm(data[b]);
            row[k] = std::sqrt(p);
        }
        out.push_back(row);
    }
    return out;
}

// Normalises a segment [time][band] to zero mean and unit norm along time for every band, then
// along the bands for every frame.
void row_col_normalize(std::vector<std::array<double, STOI_BANDS>>& m) {
    // The order matters: the pass over frames comes last, so each frame ends with unit norm and
    // the product of two matching frames stays within -1 and 1. A constant band becomes zeros,
    // with EPS preventing a division by zero.
    for (std::size_t k = 0; k < STOI_BANDS; ++k) {
        double mean = 0, norm = 0;
        for (const auto& r : m)
            mean += r[k];
        mean /= double(m.size());
        for (auto& r : m) {
            r[k] -= mean;
            norm += r[k] * r[k];
        }
        norm = std::sqrt(norm) + EPS;
        for (auto& r : m)
            r[k] /= norm;
    }
    for (auto& r : m) {
        const double mean = std::accumulate(r.begin(), r.end(), 0.0) / STOI_BANDS;
        double norm = 0;
        for (double& v : r) {
            v -= mean;
            norm += v * v;
        }
        norm = std::sqrt(norm) + EPS;
        for (double& v : r)
            v /= norm;
    }
}

// The short-term loudness (3 s every 100 ms, K-weighted, the signal in both channels as the
// program plays a mono take) and its loudness range after EBU Tech 3342's gates.
double loudness_range(const Signal& x) {
    // Filters a copy through the K-weighting stages in turn. The filter memory stays in double
    // while samples are stored as float, and x1 must take v before v is overwritten with the
    // result.
    const auto k = k_weighting(RATE);
    Signal y = x;
    for (const vesk::Biquad& b : k) {
        double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
        for (float& v : y) {
            const double out = b.b0 * v + b.b1 * x1 + b.b2 * x2 - b.a1 * y1 - b.a2 * y2;
            x2 = x1;
            x1 = v;
            y2 = y1;
            y1 = out;
            v = float(out);
        }
    }
    // Mean squares of 100 ms blocks are computed once, and each 3 s window then averages 30 of
    // them. A signal shorter than 3 s gives no window and a range of 0.
    const std::size_t hop = RATE / 10;
    std::vector<double> hops;
    for (std::size_t i = 0; i + hop <= y.size(); i += hop)
        hops.push_back(mean_square(y, i, i + hop));
    std::vector<double> st;
    for (std::size_t i = 0; i + 30 <= hops.size(); ++i) {
        const double ms =
            std::accumulate(hops.begin() + long(i), hops.begin() + long(i + 30), 0.0) / 30;
        // The factor 2 sums the two equal channels. The 1e-30 keeps silence finite at about -301,
        // well under the absolute gate of -70.
        const double l = -0.691 + 10 * std::log10(2 * ms + 1e-30);
        if (l > -70)
            st.push_back(l);
    }
    if (st.empty())
        return 0;
    double mean = 0;
    for (double l : st)
        mean += std::pow(10, l / 10);
    // The relative gate sits 20 LU below the mean taken in power, not in decibels. The loudest
    // window is never below that mean, so kept cannot be empty when at() indexes it.
    const double gate = 10 * std::log10(mean / double(st.size())) - 20;
    std::vector<double> kept;
    for (double l : st)
        if (l > gate)
            kept.push_back(l);
    std::sort(kept.begin(), kept.end());
    // Nearest-rank percentile: with 41 values, 0.10 picks index 4 and 0.95 picks index 38.
    const auto at = [&](double q) {
        return kept[std::min(kept.size() - 1,
                             std::size_t(std::lround(q * double(kept.size() - 1))))];
    };
    return at(0.95) - at(0.10);
}

// Interleaves the mono signal into two equal channels for the meter. Needs begin <= end <=
// x.size(): the reserve subtracts unsigned values and the loop does not check the range.
Loudness program_loudness(const Signal& x, std::size_t begin, std::size_t end) {
    LoudnessMeter meter(RATE, 2, 2);
    std::vector<float> stereo;
    stereo.reserve(2 * (end - begin));
    for (std::size_t i = begin; i < end; ++i) {
        stereo.push_back(x[i]);
        stereo.push_back(x[i]);
    }
    meter.add(stereo);
    return meter.finish();
}

// Sums from the bin at or just below lo up to, but not including, hi, so 1-4 kHz and 4-10 kHz can
// share at most the bin at their common edge.
double band_power(const Spectrum& s, double lo, double hi) {
    double p = 0;
    for (auto b = std::size_t(lo / s.bin_hz); b < s.power.size() && double(b) * s.bin_hz < hi; ++b)
        p += s.power[b];
    return p;
}

} // namespace

long find_lag(const Signal& clean, const Signal& output, double* fraction) {
    // Only the first 20 s of clean speech are correlated, with half a second more of the output so
    // that a late one still overlaps fully. The padding to span + 2 * most keeps the circular
    // correlation from wrapping into the lags searched.
    const std::size_t span = std::min<std::size_t>(clean.size(), 20 * RATE);
    const long most = RATE / 2;
    const std::size_t n = next_pow2(span + std::size_t(2 * most));
    std::vector<std::complex<double>> a(n), b(n);
    for (std::size_t i = 0; i < span; ++i)
        a[i] = clean[i];
    for (std::size_t i = 0; i < std::min(output.size(), span + std::size_t(most)); ++i)
        b[i] = output[i];
    fft(a);
    fft(b);
    // Conjugating the clean side puts the peak at a positive lag when the output is late. Negative
    // lags land at the end of the array, hence n + l when reading.
    for (std::size_t i = 0; i < n; ++i)
        a[i] = std::conj(a[i]) * b[i];
    fft(a, true);
    long best = 0;
    double top = -1e300;
    for (long l = -most; l <= most; ++l) {
        const double r = a[std::size_t(l >= 0 ? l : long(n) + l)].real();
        if (r > top) {
            top = r;
            best = l;
        }
    }
    // Fits a parabola through the peak and its neighbours. Values 8, 10, 9 give a curve of -3 and
    // a shift of 0.5 * (8 - 9) / -3 = +0.17, towards the larger neighbour. Without a downward
    // curve there is no peak to refine and the whole lag is returned.
    if (fraction) {
        const auto at = [&](long l) { return a[std::size_t(l >= 0 ? l : long(n) + l)].real(); };
        const double left = at(best - 1), mid = at(best), right = at(best + 1);
        const double curve = left - 2 * mid + right;
        *fraction = double(best) + (curve < 0 ? 0.5 * (left - right) / curve : 0);
    }
    return best;
}

// With a lag of 100, out[0] takes output[100]. The index is signed so that a negative lag gives
// leading zeros instead of wrapping round.
Signal undo_lag(const Signal& output, long lag, std::size_t length) {
    Signal out(length, 0.0f);
    for (std::size_t i = 0; i < length; ++i) {
        const long j = long(i) + lag;
        if (j >= 0 && j < long(output.size()))
            out[i] = output[std::size_t(j)];
    }
    return out;
}

double estoi(const Signal& clean, const Signal& output, int rate) {
    // Both signals go to 10 kHz before any framing, because the frame sizes and band edges are
    // defined at that rate.
    Signal x = resample(clean, rate, STOI_RATE), y = resample(output, rate, STOI_RATE);
    y.resize(x.size(), 0.0f);
    remove_silent_frames(x, y);
    auto xb = third_octaves(x), yb = third_octaves(y);
    // Also protects the division by segments below. Framing the shortened signal again loses one
    // frame, so at least 31 frames must survive the silence removal.
    if (xb.size() < STOI_SEGMENT)
        return 0;
    double sum = 0;
    std::size_t segments = 0;
    // The segment slides one frame at a time, so 100 frames give 71 segments. Each is normalised
    // on a copy, since the means and norms belong to that segment alone.
    for (std::size_t m = STOI_SEGMENT; m <= xb.size(); ++m, ++segments) {
        std::vector<std::array<double, STOI_BANDS>> xs(xb.begin() + long(m - STOI_SEGMENT),
                                                       xb.begin() + long(m));
        std::vector<std::array<double, STOI_BANDS>> ys(yb.begin() + long(m - STOI_SEGMENT),
                                                       yb.begin() + long(m));
        row_col_normalize(xs);
        row_col_normalize(ys);
        double d = 0;
        for (std::size_t t = 0; t < STOI_SEGMENT; ++t)
            for (std::size_t k = 0; k < STOI_BANDS; ++k)
                d += xs[t][k] * ys[t][k];
        // Each of the 30 frames contributes at most 1, so the segment's score, and the average
        // over segments, cannot exceed 1.
        sum += d / STOI_SEGMENT;
    }
    return sum / double(segments);
}

// Removes both means, then splits the output into the part proportional to the clean speech and
// the remainder. Expects at least one common sample, as the means divide by n.
double si_sdr(const Signal& clean, const Signal& output) {
    const std::size_t n = std::min(clean.size(), output.size());
    double ms = 0, mo = 0;
    for (std::size_t i = 0; i < n; ++i) {
        ms += clean[i];
        mo += output[i];
    }
    ms /= double(n);
    mo /= double(n);
    double dot = 0, ss = 0;
    for (std::size_t i = 0; i < n; ++i) {
        dot += (clean[i] - ms) * (output[i] - mo);
        ss += (clean[i] - ms) * (clean[i] - ms);
    }
    // The least-squares gain from clean to output. An output that is just the clean speech at half
    // level gives alpha = 0.5 and next to no error, so a pure level change costs nothing.
    const double alpha = dot / (ss + EPS);
    double target = 0, error = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double t = alpha * (clean[i] - ms), e = (output[i] - mo) - t;
        target += t * t;
        error += e * e;
    }
    return db(target / (error + EPS));
}

SpeechMap map_speech(const Signal& clean) {
    SpeechMap map;
    // A last partial frame is dropped. In total silence no frame exceeds the threshold of zero, so
    // none is speech and, through the <= below, all are pauses.
    const std::size_t frames = clean.size() / SpeechMap::FRAME;
    std::vector<double> power(frames);
    for (std::size_t f = 0; f < frames; ++f)
        power[f] = mean_square(clean, f * SpeechMap::FRAME, (f + 1) * SpeechMap::FRAME);
    const double top = frames ? *std::max_element(power.begin(), power.end()) : 0;
    map.speech.resize(frames);
    map.pause.resize(frames);
    for (std::size_t f = 0; f < frames; ++f)
        map.speech[f] = power[f] > top * 1e-4;
    // A pause is also near the quietest the clean speech gets: 90 dB below its loudest frame, or
    // within 6 dB of its quietest tenth for a reference with a floor of its own.
    std::vector<double> sorted = power;
    std::sort(sorted.begin(), sorted.end());
    // A factor of 1e-9 in power is 90 dB, and 4 is 6 dB. The larger limit wins, so a reference
    // with its own noise floor still yields pauses.
    const double quiet = std::max(top * 1e-9, sorted.empty() ? 0 : 4 * sorted[sorted.size() / 10]);
    // Five frames of 20 ms on either side make the 100 ms guard around speech.
    constexpr std::size_t AWAY = 5;
    for (std::size_t f = 0; f < frames; ++f) {
        bool near = false;
        for (std::size_t g = f >= AWAY ? f - AWAY : 0; g < std::min(frames, f + AWAY + 1); ++g)
            near = near || map.speech[g];
        // A frame can be neither speech nor pause, such as a fading word end; measure then leaves
        // it out of both averages.
        map.pause[f] = !near && power[f] <= quiet;
    }
    return map;
}

double integrated_loudness(const Signal& x, std::size_t begin, std::size_t end) {
    return program_loudness(x, begin, std::min(end, x.size())).integrated;
}

Measures measure(const Signal& clean, const Signal& output,
                 std::optional<std::pair<std::size_t, std::size_t>> stretch) {
    // The order is fixed: the lag feeds the alignment, and the aligned copy has the clean length,
    // so the frames mapped on the clean speech index it directly. The length difference is taken
    // from the raw signals because alignment hides it.
    Measures m;
    m.lag = find_lag(clean, output, &m.lag_fraction);
    m.length_difference = long(output.size()) - long(clean.size());
    const Signal aligned = undo_lag(output, m.lag, clean.size());
    m.estoi = estoi(clean, aligned, RATE);
    m.si_sdr = si_sdr(clean, aligned);

    const SpeechMap map = map_speech(clean);
    double speech = 0, pause = 0;
    std::size_t speech_frames = 0, pause_frames = 0;
    for (std::size_t f = 0; f < map.speech.size(); ++f) {
        // Power is averaged over frames and converted to decibels once, so loud frames weigh by
        // their energy.
        const double p = mean_square(aligned, f * SpeechMap::FRAME, (f + 1) * SpeechMap::FRAME);
        if (map.speech[f]) {
            speech += p;
            ++speech_frames;
        }
        if (map.pause[f]) {
            pause += p;
            ++pause_frames;
        }
    }
    m.active_db = db(speech_frames ? speech / double(speech_frames) : 0);
    m.pause_db = db(pause_frames ? pause / double(pause_frames) : 0);
    m.pause_relative = m.pause_db - m.active_db;

    // Musical noise shows as isolated peaks in time and frequency: the kurtosis of the pauses'
    // short-time power, 200 Hz to 8 kHz in 1024-sample frames, each bin divided by its mean over
    // the pauses so that the noise's colour does not count (steady noise reads 9).
    {
        constexpr std::size_t N = 1024;
        std::vector<double> w(N);
        for (std::size_t i = 0; i < N; ++i)
            w[i] = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * double(i) / double(N));
        // At 48 kHz bins are 46.875 Hz apart, so this is bins 4 to 169, 166 in all.
        const std::size_t lo = 200 * N / RATE, hi = 8000 * N / RATE, bins = hi - lo;
        std::vector<double> values, bin_mean(bins, 0.0);
        std::vector<std::complex<double>> data(N);
        for (std::size_t s = 0; s + N <= aligned.size(); s += N / 2) {
            // The window is used only if every 20 ms frame it touches is a pause. At s = 512 it
            // ends at sample 1535 and so touches frames 0 and 1.
            const std::size_t last = (s + N - 1) / SpeechMap::FRAME;
            bool all = last < map.pause.size();
            for (std::size_t f = s / SpeechMap::FRAME; all && f <= last; ++f)
                all = map.pause[f];
            if (!all)
                continue;
            for (std::size_t i = 0; i < N; ++i)
                data[i] = w[i] * aligned[s + i];
            fft(data);
            for (std::size_t b = lo; b < hi; ++b) {
                // Values are stored frame after frame in runs of bins entries, which is what lets
                // i % bins find the matching mean later.
                values.push_back(std::norm(data[b]));
                bin_mean[b - lo] += values.back();
            }
        }
        const std::size_t frames = values.size() / std::max<std::size_t>(bins, 1);
        if (frames > 0) {
            for (std::size_t i = 0; i < values.size(); ++i) {
                const double mean = bin_mean[i % bins] / double(frames);
                values[i] = mean > 1e-30 ? values[i] / mean : 0;
            }
            const double mean =
                std::accumulate(values.begin(), values.end(), 0.0) / double(values.size());
            double m2 = 0, m4 = 0;
            for (double v : values) {
                const double d = (v - mean) * (v - mean);
                m2 += d;
                m4 += d * d;
            }
            m2 /= double(values.size());
            m4 /= double(values.size());
            // The power of Gaussian noise in one bin is exponentially distributed, whose kurtosis
            // is 9; sparse isolated peaks raise it. Pauses without power leave m2 at zero and read
            // 0.
            m.pause_kurtosis = m2 > 1e-30 ? m4 / (m2 * m2) : 0;
        }
    }

    const Spectrum s = long_spectrum(output, RATE);
    // A line's peak within 0.5 Hz (mains drift), its level from the power of its whole lobe so
    // that a line between bins reads as much as one on a bin, and its neighbourhood.
    const auto line = [&](double f) {
        double top = 0;
        std::size_t at = 0;
        for (auto b = std::size_t((f - 0.5) / s.bin_hz); double(b) * s.bin_hz <= f + 0.5; ++b)
            if (s.power[b] > top) {
                top = s.power[b];
                at = b;
            }
        double lobe = 0;
        for (std::size_t b = at - 3; b <= at + 3; ++b)
            lobe += s.power[b];
        double around = 0;
        std::size_t count = 0;
        // Two 7 Hz spans, from 10 to 3 Hz below the line and from 3 to 10 Hz above it, which leave
        // out the line itself.
        for (const double from : {f - 10, f + 3})
            for (auto b = std::size_t(from / s.bin_hz); double(b) * s.bin_hz < from + 7;
                 ++b, ++count)
                around += s.power[b];
        return std::tuple{top, around / double(std::max<std::size_t>(count, 1)), lobe};
    };
    double strength[2] = {0, 0};
    for (int i = 0; i < 2; ++i) {
        const int base = i ? 60 : 50;
        double contrast = 0;
        // Gives nine lines for 50 Hz (to 450) and eight for 60 Hz (to 480). The contrast is
        // divided by that number, while strength remains a plain sum of peak powers. 300 Hz
        // belongs to both series.
        for (int k = 1; base * k <= 480; ++k) {
            const auto [top, around, lobe] = line(base * k);
            strength[i] += top;
            m.hum[i].push_back(10 * std::log10(lobe * s.energy_scale + 1e-24));
            contrast += db(top / (around + 1e-30));
        }
        m.hum_contrast[i] = contrast / double(m.hum[i].size());
    }
    // A tie, as with a silent output, goes to 60.
    m.hum_base = strength[1] >= strength[0] ? 60 : 50;
    m.sibilance = db(band_power(s, 4000, 10000) / (band_power(s, 1000, 4000) + 1e-30));

    const Loudness l = program_loudness(output, 0, output.size());
    m.integrated = l.integrated;
    m.true_peak = l.true_peak;
    m.range = loudness_range(output);
    // An empty stretch such as (0, 0) leaves stretch_gap unset. The positions refer to the clean
    // speech, so the aligned copy is cut, and both ends must lie within its length. A sentence
    // left 12 dB quieter than the rest reads about -12; one brought level reads near 0.
    if (stretch && stretch->second > stretch->first) {
        const auto [a, b] = *stretch;
        Signal rest(aligned.begin(), aligned.begin() + long(a));
        rest.insert(rest.end(), aligned.begin() + long(b), aligned.end());
        m.stretch_gap =
            integrated_loudness(aligned, a, b) - integrated_loudness(rest, 0, rest.size());
    }
    return m;
}

} // namespace vesk::quality
