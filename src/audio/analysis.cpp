#include "audio/analysis.h"

#include "audio/meter.h"
#include "audio/render.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <numbers>
#include <optional>
#include <span>

namespace vesk {

namespace {

constexpr double FLOOR_DB = -120;
// Level buckets of the spectral blocks, 1 dB each from FLOOR_DB to 0 dBFS.
constexpr int BUCKETS = 121;
// Octave bands of the room tone, by centre.
constexpr std::array<double, 9> OCTAVES = {63, 125, 250, 500, 1000, 2000, 4000, 8000, 16000};
// The hum lines looked for: the mains' multiples up to this.
constexpr double HUM_TOP = 480;
// Windows of the level statistics, per second.
constexpr int WINDOWS_PER_SECOND = 10;
constexpr int FINE_PER_SECOND = 100;
// A pause holds nothing this far above the room tone's mean, for this long at least: shorter
// gaps are between words.
constexpr double PAUSE_ABOVE_ROOM = 4;
constexpr double SHORTEST_PAUSE = 0.25;
// Hundredths of a second: a rise above the room tone shorter than this is the noise's own.
constexpr std::size_t SHORTEST_SOUND = 3;

double db(double power) {
    return power > 0 ? std::max(FLOOR_DB, 10 * std::log10(power)) : FLOOR_DB;
}

// In-place radix-2 transform; `twiddles` holds exp(-2πik/n) for k < n/2.
void fft(std::vector<std::complex<float>>& x, const std::vector<std::complex<float>>& twiddles) {
    const std::size_t n = x.size();
    for (std::size_t i = 1, j = 0; i < n; ++i) {
        std::size_t bit = n >> 1;
        for (; j & bit; bit >>= 1)
            j ^= bit;
        j ^= bit;
        if (i < j)
            std::swap(x[i], x[j]);
    }
    for (std::size_t len = 2; len <= n; len <<= 1) {
        const std::size_t step = n / len;
        for (std::size_t i = 0; i < n; i += len)
            for (std::size_t k = 0; k < len / 2; ++k) {
                const std::complex<float> t = x[i + k + len / 2] * twiddles[k * step];
                x[i + k + len / 2] = x[i + k] - t;
                x[i + k] += t;
            }
    }
}

struct Bucket {
    std::int64_t blocks = 0;
    std::vector<double> low;   // power per bin up to the hum's top
    std::vector<double> bands; // OCTAVES, then 1-4 kHz and 4-10 kHz
};

} // namespace

struct VoiceAnalyser::State {
    explicit State(int rate_)
        : rate(rate_), hop(std::max(1, rate_ / WINDOWS_PER_SECOND)), meter(rate_, 2),
          filters(k_weighting(rate_)), fine_hop(std::max(1, rate_ / FINE_PER_SECOND)) {
        // Blocks of a third of a second or more: 50 and 60 Hz lie bins apart.
        size = 1;
        while (size < std::size_t(rate / 3))
            size <<= 1;
        twiddles.resize(size / 2);
        for (std::size_t k = 0; k < size / 2; ++k)
            twiddles[k] = std::polar(1.0f, float(-2 * std::numbers::pi * double(k) / double(size)));
        window.resize(size);
        for (std::size_t i = 0; i < size; ++i)
            window[i] =
                float(0.5 - 0.5 * std::cos(2 * std::numbers::pi * double(i) / double(size)));
        bin = double(rate) / double(size);
        low_bins = std::size_t(std::ceil((HUM_TOP + 40) / bin)) + 1;
        for (Bucket& b : buckets) {
            b.low.assign(low_bins, 0);
            b.bands.assign(OCTAVES.size() + 2, 0);
        }
        block.reserve(size);
        spectrum.resize(size);
    }

    void block_done() {
        double square = 0;
        for (const float v : block)
            square += double(v) * double(v);
        const double level = db(square / double(size));
        for (std::size_t i = 0; i < size; ++i)
            spectrum[i] = block[i] * window[i];
        fft(spectrum, twiddles);
        Bucket& b =
            buckets[std::size_t(std::clamp(int(std::floor(level - FLOOR_DB)), 0, BUCKETS - 1))];
        ++b.blocks;
        for (std::size_t k = 0; k < low_bins; ++k)
            b.low[k] += std::norm(spectrum[k]);
        for (std::size_t k = 1; k <= size / 2; ++k) {
            const double f = double(k) * bin;
            const double p = std::norm(spectrum[k]);
            for (std::size_t o = 0; o < OCTAVES.size(); ++o)
                if (f >= OCTAVES[o] / std::numbers::sqrt2 && f < OCTAVES[o] * std::numbers::sqrt2)
                    b.bands[o] += p;
            if (f >= 1000 && f < 4000)
                b.bands[OCTAVES.size()] += p;
            else if (f >= 4000 && f < 10000)
                b.bands[OCTAVES.size() + 1] += p;
        }
        block.clear();
    }

    const int rate;
    const std::int64_t hop;
    LoudnessMeter meter;
    const std::array<Biquad, 2> filters;
    std::array<std::array<double, 4>, 2> k_state{}; // per channel, both stages' delays

    // The window being summed.
    double square = 0;
    double weighted = 0;
    std::int64_t in_window = 0;
    std::vector<float> levels;    // dB per window, both channels
    std::vector<float> weighteds; // K-weighted dB per window
    // The same level in windows of a hundredth of a second, where the pauses' edges are found.
    const std::int64_t fine_hop;
    double fine_square = 0;
    std::int64_t in_fine = 0;
    std::vector<float> fines;

    std::size_t size = 0;
    double bin = 0;
    std::size_t low_bins = 0;
    std::vector<std::complex<float>> twiddles;
    std::vector<float> window;
    std::vector<float> block;
    std::vector<std::complex<float>> spectrum;
    std::array<Bucket, BUCKETS> buckets;

    std::array<float, 2> previous{};
    std::array<int, 2> run{};
    std::int64_t clipped = 0;
    std::array<double, 2> sums{};
    std::int64_t frames = 0;
};

VoiceAnalyser::VoiceAnalyser(int rate) : s_(std::make_unique<State>(rate)) {}
VoiceAnalyser::~VoiceAnalyser() = default;

void VoiceAnalyser::add(const float* stereo, std::int64_t frames) {
    State& s = *s_;
    s.meter.add(std::span<const float>(stereo, std::size_t(frames * 2)));
    const Biquad& shelf = s.filters[0];
    const Biquad& pass = s.filters[1];
    for (std::int64_t i = 0; i < frames; ++i) {
        double weighted = 0;
        for (int c = 0; c < 2; ++c) {
            const float v = stereo[2 * i + c];
            s.sums[c] += v;
            s.square += double(v) * double(v);
            // Flat tops: a clipped take holds its limit for several samples running.
            const float a = std::fabs(v);
            if (a > 0.05f && a == s.previous[c]) {
                if (++s.run[c] == 2)
                    s.clipped += 3;
                else if (s.run[c] > 2)
                    ++s.clipped;
            } else {
                s.run[c] = 0;
            }
            s.previous[c] = a;
            // K-weighting, two direct-form II transposed stages.
            auto& z = s.k_state[std::size_t(c)];
            const double y1 = shelf.b0 * v + z[0];
            z[0] = shelf.b1 * v - shelf.a1 * y1 + z[1];
            z[1] = shelf.b2 * v - shelf.a2 * y1;
            const double y2 = pass.b0 * y1 + z[2];
            z[2] = pass.b1 * y1 - pass.a1 * y2 + z[3];
            z[3] = pass.b2 * y1 - pass.a2 * y2;
            weighted += y2 * y2;
        }
        s.weighted += weighted;
        s.fine_square +=
            double(stereo[2 * i]) * stereo[2 * i] + double(stereo[2 * i + 1]) * stereo[2 * i + 1];
        if (++s.in_fine == s.fine_hop) {
            s.fines.push_back(float(db(s.fine_square / double(2 * s.fine_hop))));
            s.fine_square = 0;
            s.in_fine = 0;
        }
        s.block.push_back(0.5f * (stereo[2 * i] + stereo[2 * i + 1]));
        if (s.block.size() == s.size)
            s.block_done();
        if (++s.in_window == s.hop) {
            s.levels.push_back(float(db(s.square / double(2 * s.hop))));
            s.weighteds.push_back(float(db(s.weighted / double(s.hop))));
            s.square = s.weighted = 0;
            s.in_window = 0;
        }
    }
    s.frames += frames;
}

namespace {

double power_mean_db(const std::vector<float>& levels, const std::vector<char>& take) {
    double sum = 0;
    std::int64_t count = 0;
    for (std::size_t i = 0; i < levels.size(); ++i)
        if (take[i]) {
            sum += std::pow(10.0, levels[i] / 10.0);
            ++count;
        }
    return count ? db(sum / double(count)) : FLOOR_DB;
}

double percentile(std::vector<float> values, double p) {
    if (values.empty())
        return FLOOR_DB;
    const auto at = std::size_t(p * double(values.size() - 1));
    std::nth_element(values.begin(), values.begin() + std::ptrdiff_t(at), values.end());
    return values[at];
}

// Lines at the mains' multiples in `low` (power per bin of `bin` Hz).
std::vector<HumLine> hum_lines(const std::vector<double>& low, double bin, int mains) {
    std::vector<HumLine> lines;
    for (int h = 1; h * mains <= HUM_TOP; ++h) {
        const double f = h * mains;
        const auto centre = std::int64_t(std::llround(f / bin));
        double line = 0;
        for (std::int64_t k = centre - 1; k <= centre + 1; ++k)
            if (k >= 0 && k < std::int64_t(low.size()))
                line = std::max(line, low[std::size_t(k)]);
        // The neighbours, clear of the line's own main lobe and of the other mains' lines.
        std::vector<double> around;
        for (std::int64_t d = 4; d <= 9; ++d)
            for (const std::int64_t k : {centre - d, centre + d})
                if (k > 0 && k < std::int64_t(low.size()))
                    around.push_back(low[std::size_t(k)]);
        if (around.empty() || line <= 0)
            continue;
        std::nth_element(around.begin(), around.begin() + std::ptrdiff_t(around.size() / 2),
                         around.end());
        const double floor = std::max(around[around.size() / 2], 1e-30);
        lines.push_back({f, 10 * std::log10(line / floor)});
    }
    return lines;
}

// Which windows are pauses and which are speech, with the speech's threshold.
struct Split {
    std::vector<char> pause, active;
    double threshold = 0;
};

// The pauses: the quietest tenth and what is as quiet; the speech: what stands well above them
// and near the loudest. Sets the room's and the speech's levels.
Split split_windows(const std::vector<float>& levels, const std::vector<float>& weighteds,
                    VoiceMeasures& m) {
    const double quiet = percentile(levels, 0.1);
    const double loud = percentile(levels, 0.95);
    Split split{std::vector<char>(levels.size()), std::vector<char>(levels.size()), 0};
    for (std::size_t i = 0; i < levels.size(); ++i)
        split.pause[i] = levels[i] <= quiet + 3;
    m.room_level = power_mean_db(levels, split.pause);
    m.room_loudness = power_mean_db(weighteds, split.pause) - 0.691;
    split.threshold = std::max(m.room_level + 6, loud - 20);
    for (std::size_t i = 0; i < levels.size(); ++i)
        split.active[i] = levels[i] >= split.threshold && levels[i] > FLOOR_DB;
    m.speech_level = power_mean_db(levels, split.active);
    return split;
}

// Phrases: sounding windows with gaps under 0.3 s bridged, at least 0.3 s of sound.
std::vector<Phrase> find_phrases(const std::vector<char>& active,
                                 const std::vector<float>& weighteds) {
    std::vector<Phrase> phrases;
    const auto close_phrase = [&](std::size_t first, std::size_t last) {
        std::vector<char> inside(active.size(), 0);
        int sounding = 0;
        for (std::size_t i = first; i <= last; ++i)
            if (active[i]) {
                inside[i] = 1;
                ++sounding;
            }
        if (sounding >= 3)
            phrases.push_back({double(first) / WINDOWS_PER_SECOND,
                               double(last + 1) / WINDOWS_PER_SECOND,
                               power_mean_db(weighteds, inside) - 0.691});
    };
    std::optional<std::size_t> first;
    std::size_t last = 0;
    for (std::size_t i = 0; i < active.size(); ++i) {
        if (!active[i])
            continue;
        if (first && i - last > 3) {
            close_phrase(*first, last);
            first.reset();
        }
        if (!first)
            first = i;
        last = i;
    }
    if (first)
        close_phrase(*first, last);
    return phrases;
}

// Stretches where nothing rises above the room tone, from the hundredth-second levels: each
// window's level over the three around it, and a rise shorter than a sound's (the noise's own
// flutter) does not end a pause.
std::vector<Pause> find_pauses(const std::vector<float>& fines, double room_level, double seconds) {
    std::vector<Pause> pauses;
    if (room_level <= FLOOR_DB || fines.empty())
        return pauses;
    const double ceiling = room_level + PAUSE_ABOVE_ROOM;
    std::vector<char> quiet(fines.size());
    for (std::size_t i = 0; i < fines.size(); ++i) {
        double sum = 0;
        int n = 0;
        for (std::size_t k = i == 0 ? 0 : i - 1; k <= std::min(fines.size() - 1, i + 1); ++k, ++n)
            sum += std::pow(10.0, fines[k] / 10);
        quiet[i] = db(sum / n) <= ceiling;
    }
    for (std::size_t i = 0; i < fines.size();) {
        std::size_t j = i;
        while (j < fines.size() && !quiet[j])
            ++j;
        if (j - i < SHORTEST_SOUND && i > 0 && j < fines.size())
            std::fill(quiet.begin() + std::ptrdiff_t(i), quiet.begin() + std::ptrdiff_t(j), 1);
        while (j < fines.size() && quiet[j])
            ++j;
        i = j;
    }
    for (std::size_t i = 0; i < fines.size();) {
        if (!quiet[i]) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < fines.size() && quiet[j])
            ++j;
        if (double(j - i) / FINE_PER_SECOND >= SHORTEST_PAUSE)
            pauses.push_back({double(i) / FINE_PER_SECOND,
                              j == fines.size() ? seconds : double(j) / FINE_PER_SECOND});
        i = j;
    }
    return pauses;
}

// The lines' own power (Parseval over a Hann window: a line's bins hold N·3N/16 of its mean
// square), per block of `size`.
double hum_square(const std::vector<HumLine>& hum, const std::vector<double>& low, double bin,
                  std::size_t size) {
    double power = 0;
    for (const HumLine& line : hum) {
        const auto centre = std::int64_t(std::llround(line.frequency / bin));
        const auto at = [&low](std::int64_t k) {
            return low[std::size_t(std::clamp<std::int64_t>(k, 0, std::int64_t(low.size()) - 1))];
        };
        for (std::int64_t k = centre - 3; k <= centre + 3; ++k)
            power += at(k);
        power -= 7 * std::min(at(centre - 7), at(centre + 7));
    }
    const double n = double(size);
    return std::max(0.0, power) * 16 / (3 * n * n);
}

// Mains hum: the frequency whose own line stands out clearly, with its multiples that do. A low
// voice ringing on in a room's tail lights lines near them, never as far above the rest.
void find_hum(const std::vector<double>& low, double bin, VoiceMeasures& m) {
    double best = 0;
    for (const int mains : {50, 60}) {
        const std::vector<HumLine> lines = hum_lines(low, bin, mains);
        double score = 0;
        int standing = 0;
        for (std::size_t h = 0; h < std::min<std::size_t>(4, lines.size()); ++h) {
            score = std::max(score, lines[h].prominence);
            standing += lines[h].prominence >= 10;
        }
        const bool fundamental = !lines.empty() && lines.front().prominence >= 15;
        if (fundamental && standing >= 2 && score > best) {
            best = score;
            m.mains = mains;
            m.hum.clear();
            for (const HumLine& line : lines)
                if (line.prominence >= 6)
                    m.hum.push_back(line);
        }
    }
}

} // namespace

// The pauses' spectrum: the quietest blocks, a tenth of them at least.
struct VoiceAnalyser::Quietest {
    std::vector<double> low, bands;
    std::int64_t taken = 0;
};

VoiceAnalyser::Quietest VoiceAnalyser::quietest() const {
    const State& s = *s_;
    std::int64_t blocks = 0;
    for (const Bucket& b : s.buckets)
        blocks += b.blocks;
    Quietest q{std::vector<double>(s.low_bins, 0), std::vector<double>(OCTAVES.size() + 2, 0), 0};
    for (const Bucket& b : s.buckets) {
        if (q.taken > 0 && q.taken * 10 >= blocks)
            break;
        q.taken += b.blocks;
        for (std::size_t k = 0; k < q.low.size(); ++k)
            q.low[k] += b.low[k];
        for (std::size_t o = 0; o < q.bands.size(); ++o)
            q.bands[o] += b.bands[o];
    }
    return q;
}

// Sibilance: the speech blocks' 4-10 kHz against their 1-4 kHz. The room tone's share of each
// band leaves first: noise is not a bright voice.
double VoiceAnalyser::sibilance(double threshold, const Quietest& q) const {
    const State& s = *s_;
    double presence = 0, hiss = 0;
    std::int64_t speaking = 0;
    for (int i = 0; i < BUCKETS; ++i)
        if (FLOOR_DB + i >= threshold) {
            presence += s.buckets[std::size_t(i)].bands[OCTAVES.size()];
            hiss += s.buckets[std::size_t(i)].bands[OCTAVES.size() + 1];
            speaking += s.buckets[std::size_t(i)].blocks;
        }
    if (speaking > 0 && q.taken > 0) {
        presence = presence / double(speaking) - q.bands[OCTAVES.size()] / double(q.taken);
        hiss = hiss / double(speaking) - q.bands[OCTAVES.size() + 1] / double(q.taken);
    }
    return presence > 0 && hiss > 0 ? db(hiss / presence) : FLOOR_DB;
}

void VoiceAnalyser::totals(VoiceMeasures& m) {
    State& s = *s_;
    m.rate = s.rate;
    m.seconds = double(s.frames) / s.rate;
    const Loudness loudness = s.meter.finish();
    m.silent = loudness.silent;
    m.loudness = loudness.silent ? -70 : loudness.integrated;
    m.true_peak = loudness.silent ? FLOOR_DB : loudness.true_peak;
    if (s.frames > 0) {
        m.dc = std::max(std::fabs(s.sums[0]), std::fabs(s.sums[1])) / double(s.frames);
        m.clipped = double(s.clipped) / double(2 * s.frames);
    }
    if (s.in_window > s.hop / 2) {
        s.levels.push_back(float(db(s.square / double(2 * s.in_window))));
        s.weighteds.push_back(float(db(s.weighted / double(s.in_window))));
    }
    if (s.in_fine > 0)
        s.fines.push_back(float(db(s.fine_square / double(2 * s.in_fine))));
}

VoiceMeasures VoiceAnalyser::finish() {
    State& s = *s_;
    VoiceMeasures m;
    totals(m);
    if (s.levels.empty())
        return m;
    const Split split = split_windows(s.levels, s.weighteds, m);
    m.phrases = find_phrases(split.active, s.weighteds);
    // Before the hum leaves the room's figures: the pauses' edges are found on all they hold.
    m.pauses = find_pauses(s.fines, m.room_level, m.seconds);

    const Quietest q = quietest();
    for (std::size_t o = 0; o < OCTAVES.size(); ++o)
        m.room_bands.push_back(db(q.bands[o] / double(std::max<std::int64_t>(1, q.taken)) /
                                  double(s.size) / double(s.size)));
    find_hum(q.low, s.bin, m);
    // The lines taken out of the room tone: after the notches the pauses are without them.
    if (!m.hum.empty() && q.taken > 0) {
        const double square = hum_square(m.hum, q.low, s.bin, s.size) / double(q.taken);
        m.hum_loudness = db(2 * square) - 0.691;
        // The share of the pauses' power that is not the lines, as their spectrum shows it.
        double total = 0;
        for (std::size_t o = 0; o < OCTAVES.size(); ++o)
            total += q.bands[o];
        const double lines = square * double(s.size) * double(s.size) * 3 / 16 * double(q.taken);
        const double rest = total > 0 ? std::max(0.0, 1 - lines / total) : 1;
        m.room_level = db(std::pow(10.0, m.room_level / 10) * rest);
        m.room_loudness = db(std::pow(10.0, (m.room_loudness + 0.691) / 10) * rest) - 0.691;
    }
    m.sibilance = sibilance(split.threshold, q);
    return m;
}

VoiceMeasures analyse_voice(const QString& path, const ProjectState& state, std::int64_t start,
                            std::int64_t end, const std::string& track,
                            const std::atomic<bool>& cancel, const Progress& progress) {
    Project view = read_project(path, state);
    const int rate = view.rate();
    VoiceAnalyser analyser(rate);
    const std::int64_t span = std::max<std::int64_t>(1, end - start);
    int reported = -1;
    for (std::int64_t pos = start; pos < end; pos += rate) {
        if (cancel.load())
            throw Cancelled();
        const std::int64_t frames = std::min<std::int64_t>(rate, end - pos);
        const AudioBuffer mixed = view.mix_track(track, pos, frames);
        analyser.add(mixed.samples.data(), mixed.frames);
        const int percent = int(99 * (pos + frames - start) / span);
        if (percent != reported)
            report(progress, reported = percent);
    }
    VoiceMeasures measures = analyser.finish();
    report(progress, 100);
    return measures;
}

} // namespace vesk

namespace vesk {

namespace {

// A fixed-point figure for a filter option: no exponent, no locale.
QString figure(double value, int decimals = 2) {
    QString text = QString::number(value, 'f', decimals);
    if (text.contains(QLatin1Char('.'))) {
        while (text.endsWith(QLatin1Char('0')))
            text.chop(1);
        if (text.endsWith(QLatin1Char('.')))
            text.chop(1);
    }
    return text == QLatin1String("-0") ? QStringLiteral("0") : text;
}

// "a", "a e b", "a, b e c".
QString listed(const QStringList& items) {
    if (items.size() <= 1)
        return items.join(QString());
    return items.mid(0, items.size() - 1).join(QStringLiteral(", ")) + QStringLiteral(" e ") +
           items.last();
}

// Below this the pauses are silent enough for any listener.
constexpr double QUIET_ROOM = -70;
// Speech this far above its pauses carries no audible noise.
constexpr double CLEAN_SNR = 40;
// Closer than this, pauses and speech cannot be told apart: no noise is assumed.
constexpr double UNSURE_SNR = 6;
constexpr double CLIPPED_SHARE = 1e-4;
constexpr double DC_OFFSET = 0.002; // -54 dBFS
// dB of 4-10 kHz against 1-4 kHz: a high voice's own "s" reaches -6 on a plain microphone.
constexpr double BRIGHT = -5.5;
constexpr double QUIET_PHRASE = 4;        // dB under the typical phrase
constexpr std::size_t MOST_LEVELLED = 64; // phrases raised one by one
constexpr double LIMIT_DB = -2;           // the limiter's sample ceiling, under the true peak's
// The pauses of a noisy take go this much lower, over ramps of this long: the release waits
// after the last sound, and the attack is done before the next one begins.
constexpr double PAUSE_DEPTH = 12;
constexpr double PAUSE_RAMP = 0.04;
constexpr double PAUSE_RELEASE_WAIT = 0.05;
constexpr double PAUSE_ATTACK_LEAD = 0.02;
// Below this, words' soft ends sink into the noise and would be taken for pauses.
constexpr double PAUSES_SNR = 9;

// The plan as it is built, step by step, in the chain's order.
struct Draft {
    AutoTreatment plan;
    QString pauses; // the chain's first element when the pauses go lower
    QStringList chain, found, actions;
    double reduction = 0;   // dB the noise reduction takes from the room tone
    double expected = 0;    // the loudness once the chain before the level has run
    double raised_peak = 0; // dB the most raised phrase goes up
};

// Repair what the recording lost before anything else reshapes the waveform.
void plan_repairs(const VoiceMeasures& m, Draft& d) {
    if (m.clipped >= CLIPPED_SHARE) {
        d.plan.declip = true;
        d.chain << QStringLiteral("adeclip");
        d.found << QStringLiteral("picos cortados (distorção)");
        d.actions << QStringLiteral("recuperar os picos cortados");
    }
    if (m.dc >= DC_OFFSET) {
        d.plan.dc = true;
        d.chain << QStringLiteral("highpass=f=20");
        d.found << QStringLiteral("um desvio constante no sinal");
        d.actions << QStringLiteral("centralizar o sinal");
    }
}

void plan_notches(const VoiceMeasures& m, Draft& d) {
    if (m.mains == 0 || m.hum.empty())
        return;
    for (const HumLine& line : m.hum) {
        d.plan.notches.push_back(line.frequency);
        // Wider for the higher multiples, which drift as many times as the mains, and wider still
        // where a voice's own harmonics sit under the line. One notch each: a cascade, deeper,
        // rings longer and smears the harmonics gliding through it.
        const double h = std::round(line.frequency / m.mains);
        const double width = std::round(2 + 2 * h + h * h / 10);
        d.chain << QStringLiteral("bandreject=f=%1:t=h:w=%2")
                       .arg(figure(line.frequency), figure(width));
    }
    d.found << QStringLiteral("zumbido da rede elétrica (%1 Hz)").arg(m.mains);
    d.actions << QStringLiteral("tirar o zumbido");
}

// The pauses found go gently lower, never the ends of the words around them.
QString lowered_pauses(const std::vector<Pause>& pauses, double seconds) {
    QStringList held;
    for (const Pause& p : pauses) {
        // No word before the range's start or after its end: the ramp lies outside it.
        const double from = p.start <= 0 ? 0 : p.start + PAUSE_RELEASE_WAIT + PAUSE_RAMP;
        const double to =
            p.end >= seconds ? seconds + PAUSE_RAMP : p.end - PAUSE_ATTACK_LEAD - PAUSE_RAMP;
        if (to - from >= 2 * PAUSE_RAMP)
            held << figure(from, 3) + QLatin1Char('-') + figure(to, 3);
    }
    if (held.isEmpty())
        return {};
    return QString::fromLatin1(PAUSES_TOKEN) + QLatin1Char('=') + figure(PAUSE_DEPTH) +
           QLatin1Char(':') + figure(PAUSE_RAMP, 3) + QLatin1Char(':') +
           held.join(QLatin1Char(':'));
}

void plan_noise(const VoiceMeasures& m, Draft& d) {
    const double snr = m.speech_level - m.room_level;
    if (m.room_level <= QUIET_ROOM || snr >= CLEAN_SNR || snr < UNSURE_SNR)
        return;
    d.plan.noise = snr >= 28   ? NoiseLevel::Light
                   : snr >= 16 ? NoiseLevel::Moderate
                               : NoiseLevel::Strong;
    // A gentle reduction with its floor 3 dB above the room tone (so quiet speech above it is
    // left alone): measured on speech in noise from 20 to 5 dB, this raises intelligibility at
    // every level, while stronger settings or a higher floor lower it and leave bubbling noise
    // in the pauses. What is left there goes lower without the filter, unless the speech stands
    // too little above the noise to tell its soft ends from it.
    static const std::array<const char*, 4> NAMES = {"", "leve", "moderado", "forte"};
    d.reduction = 12;
    double floor = std::round(m.room_level + 3);
    // The filter takes floors from -80 to -20 dB: a louder room tone goes in lower, given back
    // by the loudness.
    if (floor > -20) {
        d.chain << QStringLiteral("volume=-%1dB").arg(figure(floor + 20));
        floor = -20;
    }
    floor = std::max(floor, -80.0);
    d.chain << QStringLiteral("afftdn=nr=%1:nf=%2").arg(figure(d.reduction), figure(floor));
    if (snr >= PAUSES_SNR)
        d.pauses = lowered_pauses(m.pauses, m.seconds);
    d.found << QStringLiteral("ruído de fundo ") +
                   QString::fromUtf8(NAMES[std::size_t(d.plan.noise)]);
    d.actions << QStringLiteral("reduzir o ruído");
}

void plan_brightness(const VoiceMeasures& m, Draft& d) {
    if (m.sibilance <= BRIGHT)
        return;
    // Gently: a stronger de-esser dulls the consonants that carry the words. The shelf takes
    // back about what the microphone added above the voice's own presence.
    const double over = m.sibilance - BRIGHT;
    d.plan.deess = std::clamp(0.3 + 0.05 * over, 0.3, 0.5);
    d.plan.shelf = -std::clamp(2 + over, 2.0, 6.0);
    d.chain << QStringLiteral("highshelf=f=5000:g=%1").arg(figure(d.plan.shelf, 1))
            << QStringLiteral("deesser=i=%1:m=0.5:f=0.5").arg(figure(d.plan.deess));
    d.found << QStringLiteral("sons de “s” fortes (sibilância)");
    d.actions << QStringLiteral("suavizar os sons de “s”");
}

// The loudness once the hum and the noise are gone: their share of it leaves with them.
double expected_loudness(const VoiceMeasures& m, const Draft& d) {
    double expected = m.loudness;
    if (!d.plan.notches.empty()) {
        const double kept = std::pow(10.0, m.loudness / 10) - std::pow(10.0, m.hum_loudness / 10);
        if (kept > 0)
            expected = 10 * std::log10(kept);
    }
    if (d.reduction > 0) {
        const double kept =
            std::pow(10.0, expected / 10) -
            std::pow(10.0, m.room_loudness / 10) * (1 - std::pow(10.0, -d.reduction / 10));
        if (kept > 0)
            expected = 10 * std::log10(kept);
    }
    return expected;
}

// The level of the typical phrase: half of the phrases' time is at it or below.
double median_phrase(const std::vector<Phrase>& phrases) {
    std::vector<std::pair<double, double>> weighted; // level, seconds
    double total = 0;
    for (const Phrase& p : phrases) {
        weighted.emplace_back(p.level, p.end - p.start);
        total += p.end - p.start;
    }
    std::sort(weighted.begin(), weighted.end());
    for (double passed = 0; const auto& [level, seconds] : weighted) {
        passed += seconds;
        if (passed >= total / 2)
            return level;
    }
    return weighted.back().first;
}

// Quiet phrases come up towards the typical one, each by its own gain over its own time.
void plan_levelling(const VoiceMeasures& m, Draft& d) {
    if (m.phrases.size() < 2)
        return;
    const double median = median_phrase(m.phrases);
    std::vector<std::size_t> quiet;
    for (std::size_t i = 0; i < m.phrases.size(); ++i)
        if (m.phrases[i].level < median - QUIET_PHRASE)
            quiet.push_back(i);
    std::sort(quiet.begin(), quiet.end(), [&m](std::size_t a, std::size_t b) {
        return m.phrases[a].level < m.phrases[b].level;
    });
    if (quiet.size() > MOST_LEVELLED)
        quiet.resize(MOST_LEVELLED);
    std::sort(quiet.begin(), quiet.end());
    QStringList terms;
    double before = 0;
    for (const Phrase& p : m.phrases)
        before += (p.end - p.start) * std::pow(10.0, p.level / 10);
    double after = before;
    for (const std::size_t i : quiet) {
        const Phrase& p = m.phrases[i];
        // Three quarters of the gap: the phrase keeps a little of its own shape.
        const double gain_db = std::min(18.0, 0.75 * (median - p.level));
        // Out to half the pause each side, so that the step falls where nothing sounds.
        const double from = i > 0 ? (m.phrases[i - 1].end + p.start) / 2 : 0;
        const double to =
            i + 1 < m.phrases.size() ? (p.end + m.phrases[i + 1].start) / 2 : m.seconds;
        terms << QStringLiteral("%1*between(t,%2,%3)")
                     .arg(figure(std::pow(10.0, gain_db / 20) - 1, 4), figure(from, 3),
                          figure(to, 3));
        after +=
            (p.end - p.start) * std::pow(10.0, p.level / 10) * (std::pow(10.0, gain_db / 10) - 1);
        d.raised_peak = std::max(d.raised_peak, gain_db);
    }
    if (terms.isEmpty())
        return;
    d.plan.levelled = int(terms.size());
    d.chain << QStringLiteral("volume='1+%1':eval=frame").arg(terms.join(QLatin1Char('+')));
    d.expected += 10 * std::log10(after / before);
    d.found << QString::fromUtf8(quiet.size() == 1 ? "uma frase mais baixa que as outras"
                                                   : "frases mais baixas que as outras");
    d.actions << QStringLiteral("igualar o volume das frases");
}

// Last, the level every treated take leaves at, measured on what the chain made of it.
void plan_level(const VoiceMeasures& m, Draft& d) {
    d.plan.gain = AUTO_LOUDNESS - d.expected;
    if (m.loudness < AUTO_LOUDNESS - 10) {
        d.plan.quiet = true;
        d.found << QStringLiteral("volume baixo");
    } else if (m.loudness > AUTO_LOUDNESS + 4) {
        d.found << QStringLiteral("volume alto");
    }
    d.plan.limiter = m.true_peak + d.plan.gain + d.raised_peak > LIMIT_DB;
    if (!d.chain.isEmpty() || std::fabs(d.plan.gain) >= 0.1 || d.plan.limiter) {
        d.chain << QString::fromLatin1(LOUDNESS_TOKEN);
        d.plan.limiter = true;
        d.chain << QStringLiteral("alimiter=limit=%1:level=0:latency=1")
                       .arg(figure(std::pow(10.0, LIMIT_DB / 20), 6));
    }
}

// "Encontramos: …" and "Vamos …", or the one line of a take that only needs its level.
QStringList diagnose(const Draft& d) {
    const bool volume_only =
        d.found.isEmpty() ||
        (d.found.size() == 1 && (d.plan.quiet || d.found.first() == QLatin1String("volume alto")));
    if (volume_only)
        return {d.chain.isEmpty()
                    ? QStringLiteral("Sua gravação está limpa e no volume certo: não há o que "
                                     "mudar.")
                    : QStringLiteral("Sua gravação está limpa: vamos só ajustar o volume.")};
    QStringList actions = d.actions;
    actions << QStringLiteral("deixar o volume pronto para publicar");
    return {QStringLiteral("Encontramos: ") + listed(d.found) + QLatin1Char('.'),
            QStringLiteral("Vamos ") + listed(actions) + QLatin1Char('.')};
}

} // namespace

AutoTreatment plan_treatment(const VoiceMeasures& m) {
    Draft d;
    if (m.silent) {
        d.plan.chain = QStringLiteral("anull");
        d.plan.diagnosis << QStringLiteral(
            "Não encontramos voz neste trecho: não há o que tratar.");
        return d.plan;
    }
    plan_repairs(m, d);
    plan_notches(m, d);
    plan_noise(m, d);
    plan_brightness(m, d);
    d.expected = expected_loudness(m, d);
    plan_levelling(m, d);
    plan_level(m, d);
    d.plan.diagnosis = diagnose(d);
    if (!d.pauses.isEmpty())
        d.chain.prepend(d.pauses);
    d.plan.chain = d.chain.isEmpty() ? QStringLiteral("anull") : d.chain.join(QLatin1Char(','));
    return d.plan;
}

} // namespace vesk
