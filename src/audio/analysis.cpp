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
          filters(k_weighting(rate_)) {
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

} // namespace

VoiceMeasures VoiceAnalyser::finish() {
    State& s = *s_;
    VoiceMeasures m;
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
    const std::vector<float>& levels = s.levels;
    if (levels.empty())
        return m;

    // The pauses: the quietest tenth and what is as quiet; the speech: what stands well above
    // them and near the loudest.
    const double quiet = percentile(levels, 0.1);
    const double loud = percentile(levels, 0.95);
    std::vector<char> pause(levels.size()), active(levels.size());
    for (std::size_t i = 0; i < levels.size(); ++i)
        pause[i] = levels[i] <= quiet + 3;
    m.room_level = power_mean_db(levels, pause);
    m.room_loudness = power_mean_db(s.weighteds, pause) - 0.691;
    const double threshold = std::max(m.room_level + 6, loud - 20);
    for (std::size_t i = 0; i < levels.size(); ++i)
        active[i] = levels[i] >= threshold && levels[i] > FLOOR_DB;
    m.speech_level = power_mean_db(levels, active);

    // Phrases: sounding windows with gaps under 0.3 s bridged, at least 0.3 s of sound.
    const auto close_phrase = [&](std::size_t first, std::size_t last) {
        std::vector<char> inside(levels.size(), 0);
        int sounding = 0;
        for (std::size_t i = first; i <= last; ++i)
            if (active[i]) {
                inside[i] = 1;
                ++sounding;
            }
        if (sounding >= 3)
            m.phrases.push_back({double(first) / WINDOWS_PER_SECOND,
                                 double(last + 1) / WINDOWS_PER_SECOND,
                                 power_mean_db(s.weighteds, inside) - 0.691});
    };
    std::optional<std::size_t> first;
    std::size_t last = 0;
    for (std::size_t i = 0; i < levels.size(); ++i) {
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

    // The pauses' spectrum: the quietest blocks, a tenth of them at least.
    std::int64_t blocks = 0;
    for (const Bucket& b : s.buckets)
        blocks += b.blocks;
    std::vector<double> low(s.low_bins, 0);
    std::vector<double> bands(OCTAVES.size() + 2, 0);
    std::int64_t taken = 0;
    for (const Bucket& b : s.buckets) {
        if (taken > 0 && taken * 10 >= blocks)
            break;
        taken += b.blocks;
        for (std::size_t k = 0; k < low.size(); ++k)
            low[k] += b.low[k];
        for (std::size_t o = 0; o < bands.size(); ++o)
            bands[o] += b.bands[o];
    }
    for (std::size_t o = 0; o < OCTAVES.size(); ++o)
        m.room_bands.push_back(db(bands[o] / double(std::max<std::int64_t>(1, taken)) /
                                  double(s.size) / double(s.size)));

    // Mains hum: the frequency whose own line stands out clearly, with its multiples that do. A
    // low voice ringing on in a room's tail lights lines near them, never as far above the rest.
    double best = 0;
    for (const int mains : {50, 60}) {
        const std::vector<HumLine> lines = hum_lines(low, s.bin, mains);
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

    // The lines' own power (Parseval over a Hann window: a line's bins hold N·3N/16 of its mean
    // square), taken out of the room tone: after the notches the pauses are without it.
    if (!m.hum.empty() && taken > 0) {
        double hum = 0;
        for (const HumLine& line : m.hum) {
            const auto centre = std::int64_t(std::llround(line.frequency / s.bin));
            const auto at = [&low](std::int64_t k) {
                return low[std::size_t(
                    std::clamp<std::int64_t>(k, 0, std::int64_t(low.size()) - 1))];
            };
            for (std::int64_t k = centre - 3; k <= centre + 3; ++k)
                hum += at(k);
            hum -= 7 * std::min(at(centre - 7), at(centre + 7));
        }
        const double n = double(s.size);
        const double square = std::max(0.0, hum) / double(taken) * 16 / (3 * n * n);
        m.hum_loudness = db(2 * square) - 0.691;
        // The share of the pauses' power that is not the lines, as their spectrum shows it.
        double total = 0;
        for (std::size_t o = 0; o < OCTAVES.size(); ++o)
            total += bands[o];
        const double rest = total > 0 ? std::max(0.0, 1 - std::max(0.0, hum) / total) : 1;
        m.room_level = db(std::pow(10.0, m.room_level / 10) * rest);
        m.room_loudness = db(std::pow(10.0, (m.room_loudness + 0.691) / 10) * rest) - 0.691;
    }

    // Sibilance: the speech blocks' 4-10 kHz against their 1-4 kHz.
    // The room tone's share of each band leaves first: noise is not a bright voice.
    double presence = 0, hiss = 0;
    std::int64_t speaking = 0;
    for (int i = 0; i < BUCKETS; ++i)
        if (FLOOR_DB + i >= threshold) {
            presence += s.buckets[std::size_t(i)].bands[OCTAVES.size()];
            hiss += s.buckets[std::size_t(i)].bands[OCTAVES.size() + 1];
            speaking += s.buckets[std::size_t(i)].blocks;
        }
    if (speaking > 0 && taken > 0) {
        presence = presence / double(speaking) - bands[OCTAVES.size()] / double(taken);
        hiss = hiss / double(speaking) - bands[OCTAVES.size() + 1] / double(taken);
    }
    if (presence > 0 && hiss > 0)
        m.sibilance = db(hiss / presence);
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

} // namespace

AutoTreatment plan_treatment(const VoiceMeasures& m) {
    AutoTreatment plan;
    if (m.silent) {
        plan.chain = QStringLiteral("anull");
        plan.diagnosis << QStringLiteral("Não encontramos voz neste trecho: não há o que tratar.");
        return plan;
    }
    QStringList chain, found, actions;

    // Repair what the recording lost before anything else reshapes the waveform.
    if (m.clipped >= CLIPPED_SHARE) {
        plan.declip = true;
        chain << QStringLiteral("adeclip");
        found << QStringLiteral("picos cortados (distorção)");
        actions << QStringLiteral("recuperar os picos cortados");
    }
    if (m.dc >= DC_OFFSET) {
        plan.dc = true;
        chain << QStringLiteral("highpass=f=20");
        found << QStringLiteral("um desvio constante no sinal");
        actions << QStringLiteral("centralizar o sinal");
    }
    if (m.mains != 0 && !m.hum.empty()) {
        for (const HumLine& line : m.hum) {
            plan.notches.push_back(line.frequency);
            // Wider for the higher multiples, which drift as many times as the mains.
            const double width = 2 + 2 * std::round(line.frequency / m.mains);
            chain << QStringLiteral("bandreject=f=%1:t=h:w=%2")
                         .arg(figure(line.frequency), figure(width));
        }
        found << QStringLiteral("zumbido da rede elétrica (%1 Hz)").arg(m.mains);
        actions << QStringLiteral("tirar o zumbido");
    }

    const double snr = m.speech_level - m.room_level;
    if (m.room_level > QUIET_ROOM && snr < CLEAN_SNR && snr >= UNSURE_SNR)
        plan.noise = snr >= 28   ? NoiseLevel::Light
                     : snr >= 16 ? NoiseLevel::Moderate
                                 : NoiseLevel::Strong;
    double reduction = 0;
    double staged = 0; // dB the noise reduction is fed lower, given back by the loudness
    if (plan.noise != NoiseLevel::None) {
        // The floor follows the measured room tone, so quiet speech above it is left alone.
        const int index = int(plan.noise);
        // A gentle reduction with its floor a little above the room tone: measured on speech in
        // noise from 20 to 5 dB, this raises intelligibility at every level, while stronger
        // settings or a higher floor lower it and leave bubbling noise in the pauses.
        static const std::array<const char*, 4> NAMES = {"", "leve", "moderado", "forte"};
        reduction = 12;
        const double above = std::min(6.0, std::max(3.0, snr - 8));
        double floor = std::round(m.room_level + above);
        // The filter takes floors from -80 to -20 dB: a louder room tone goes in lower.
        if (floor > -20) {
            staged = floor + 20;
            floor = -20;
            chain << QStringLiteral("volume=-%1dB").arg(figure(staged));
        }
        floor = std::max(floor, -80.0);
        chain << QStringLiteral("afftdn=nr=%1:nf=%2").arg(figure(reduction), figure(floor));
        found << QStringLiteral("ruído de fundo ") + QString::fromUtf8(NAMES[std::size_t(index)]);
        actions << QStringLiteral("reduzir o ruído");
    }

    if (m.sibilance > BRIGHT) {
        // Gently: a stronger de-esser dulls the consonants that carry the words.
        plan.deess = std::clamp(0.3 + 0.05 * (m.sibilance - BRIGHT), 0.3, 0.5);
        chain << QStringLiteral("deesser=i=%1:m=0.5:f=0.5").arg(figure(plan.deess));
        found << QStringLiteral("sons de “s” fortes (sibilância)");
        actions << QStringLiteral("suavizar os sons de “s”");
    }

    // The loudness once the noise is gone: the room tone's share of it leaves with the noise.
    double expected = m.loudness;
    if (!plan.notches.empty()) {
        const double kept = std::pow(10.0, m.loudness / 10) - std::pow(10.0, m.hum_loudness / 10);
        if (kept > 0)
            expected = 10 * std::log10(kept);
    }
    if (reduction > 0) {
        const double kept =
            std::pow(10.0, expected / 10) -
            std::pow(10.0, m.room_loudness / 10) * (1 - std::pow(10.0, -reduction / 10));
        if (kept > 0)
            expected = 10 * std::log10(kept);
    }

    // Quiet phrases come up towards the typical one, each by its own gain over its own time.
    double raised_peak = 0;
    if (m.phrases.size() >= 2) {
        std::vector<std::pair<double, double>> weighted; // level, seconds
        double total = 0;
        for (const Phrase& p : m.phrases) {
            weighted.emplace_back(p.level, p.end - p.start);
            total += p.end - p.start;
        }
        std::sort(weighted.begin(), weighted.end());
        double median = weighted.back().first;
        for (double passed = 0; const auto& [level, seconds] : weighted) {
            passed += seconds;
            if (passed >= total / 2) {
                median = level;
                break;
            }
        }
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
        double before = 0, after = 0;
        for (const Phrase& p : m.phrases)
            before += (p.end - p.start) * std::pow(10.0, p.level / 10);
        after = before;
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
            after += (p.end - p.start) * std::pow(10.0, p.level / 10) *
                     (std::pow(10.0, gain_db / 10) - 1);
            raised_peak = std::max(raised_peak, gain_db);
        }
        if (!terms.isEmpty()) {
            plan.levelled = int(terms.size());
            chain << QStringLiteral("volume='1+%1':eval=frame").arg(terms.join(QLatin1Char('+')));
            expected += 10 * std::log10(after / before);
            found << QString::fromUtf8(quiet.size() == 1 ? "uma frase mais baixa que as outras"
                                                         : "frases mais baixas que as outras");
            actions << QStringLiteral("igualar o volume das frases");
        }
    }

    // Last, the level every treated take leaves at, measured on what the chain made of it.
    plan.gain = AUTO_LOUDNESS - expected;
    if (m.loudness < AUTO_LOUDNESS - 10) {
        plan.quiet = true;
        found << QStringLiteral("volume baixo");
    } else if (m.loudness > AUTO_LOUDNESS + 4) {
        found << QStringLiteral("volume alto");
    }
    plan.limiter = m.true_peak + plan.gain + raised_peak > LIMIT_DB;
    if (!chain.isEmpty() || std::fabs(plan.gain) >= 0.1 || plan.limiter) {
        chain << QString::fromLatin1(LOUDNESS_TOKEN);
        plan.limiter = true;
        chain << QStringLiteral("alimiter=limit=%1:level=0:latency=1")
                     .arg(figure(std::pow(10.0, LIMIT_DB / 20), 6));
    }
    plan.chain = chain.isEmpty() ? QStringLiteral("anull") : chain.join(QLatin1Char(','));

    const bool volume_only =
        found.isEmpty() ||
        (found.size() == 1 && (plan.quiet || found.first() == QLatin1String("volume alto")));
    if (volume_only) {
        plan.diagnosis << (chain.isEmpty()
                               ? QStringLiteral("Sua gravação está limpa e no volume certo: não "
                                                "há o que mudar.")
                               : QStringLiteral("Sua gravação está limpa: vamos só ajustar o "
                                                "volume."));
        return plan;
    }
    actions << QStringLiteral("deixar o volume pronto para publicar");
    plan.diagnosis << QStringLiteral("Encontramos: ") + listed(found) + QLatin1Char('.')
                   << QStringLiteral("Vamos ") + listed(actions) + QLatin1Char('.');
    return plan;
}

} // namespace vesk
