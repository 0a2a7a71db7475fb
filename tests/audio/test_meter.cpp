// The loudness meter against the recommendation's own 48 kHz filter and against ffmpeg's EBU R128
// meter run on the same samples: tones at known levels, noise, bursts between silences that the
// gates must sort out, an inter-sample peak and a click; the same figures however the stream is
// cut into chunks and fills.

#include "ebur128_reference.h"
#include "ffmpeg_summary.h"
#include "audio/meter.h"
#include "test_ffmpeg_fixtures.h"

#include <QProcess>

#include <numbers>
#include <random>

using namespace vesk;
using namespace vesk::test;

namespace {

// Interleaved samples at a rate.
struct Signal {
    int rate = 48000;
    int channels = 2;
    std::vector<float> samples;
};

// A part of a test signal: `seconds` of a sine (Hz > 0), white noise (0) or silence (amplitude
// 0), at a peak amplitude, with a starting phase in degrees; the right channel at `right` times
// the left. `faded` eases it in and out over 50 ms, so that no edge rings between the samples.
struct Piece {
    double seconds;
    double hz;
    double amplitude;
    double phase = 0;
    double right = 1;
    bool faded = false;
};

Signal made(int rate, int channels, const std::vector<Piece>& pieces) {
    Signal s{rate, channels, {}};
    std::mt19937 random(7);
    std::uniform_real_distribution<double> uniform(-1, 1);
    for (const Piece& p : pieces) {
        const auto frames = std::int64_t(p.seconds * rate);
        const double fade = 0.05 * rate;
        for (std::int64_t i = 0; i < frames; ++i) {
            double v = p.hz > 0
                           ? p.amplitude * std::sin(2 * std::numbers::pi * p.hz * double(i) / rate +
                                                    p.phase * std::numbers::pi / 180)
                           : p.amplitude * uniform(random);
            const double edge = std::min(double(i), double(frames - 1 - i));
            if (p.faded && edge < fade)
                v *= 0.5 - 0.5 * std::cos(std::numbers::pi * edge / fade);
            for (int c = 0; c < channels; ++c)
                s.samples.push_back(float(c == 1 ? v * p.right : v));
        }
    }
    return s;
}

// ffmpeg's meter on the same samples, handed over as raw floats.
std::optional<Loudness> ffmpeg_reads(const Signal& s, const QString& folder) {
    const QString raw = folder + QStringLiteral("/sinal.f32");
    QFile file(raw);
    if (!file.open(QIODevice::WriteOnly))
        return std::nullopt;
    file.write(reinterpret_cast<const char*>(s.samples.data()),
               qint64(s.samples.size() * sizeof(float)));
    file.close();
    QProcess p;
    p.start(real_ffmpeg(), {"-hide_banner", "-nostdin", "-nostats", "-f", "f32le", "-ar",
                            QString::number(s.rate), "-ac", QString::number(s.channels), "-i", raw,
                            "-af", "ebur128=peak=true:framelog=verbose", "-f", "null", "-"});
    p.waitForFinished(60000);
    return parse_loudness(QString::fromUtf8(p.readAllStandardError()));
}

// Our meter on the samples, handed over in pieces of `piece` samples (0: all at once).
Loudness meter_reads(const Signal& s, int workers, int chunk_hops, std::size_t piece) {
    LoudnessMeter meter(s.rate, s.channels, workers, chunk_hops);
    const std::span<const float> all(s.samples);
    if (piece == 0)
        meter.add(all);
    for (std::size_t at = 0; piece > 0 && at < all.size(); at += piece)
        meter.add(all.subspan(at, std::min(piece, all.size() - at)));
    return meter.finish();
}

double sample_peak_db(const Signal& s) {
    float most = 0;
    for (const float v : s.samples)
        most = std::max(most, std::fabs(v));
    return 20 * std::log10(double(most));
}

constexpr double NONE = std::numeric_limits<double>::quiet_NaN();

} // namespace

Q_DECLARE_METATYPE(std::vector<Piece>)

class TestMeter final : public QObject {
    Q_OBJECT

    Scratch scratch_;

private slots:
    void initTestCase() {
        const QString missing = scratch_.prepare_for_ffmpeg();
        QVERIFY2(missing.isEmpty(), qPrintable(missing));
    }

    // The rate-independent form gives back the coefficients the recommendation lists for 48 kHz.
    void k_weighting_at_48000() {
        const auto [shelf, highpass] = k_weighting(48000);
        const double listed[2][5] = {{1.53512485958697, -2.69169618940638, 1.19839281085285,
                                      -1.69065929318241, 0.73248077421585},
                                     {1.0, -2.0, 1.0, -1.99004745483398, 0.99007225036621}};
        const Biquad got[2] = {shelf, highpass};
        for (int s = 0; s < 2; ++s) {
            const double values[5] = {got[s].b0, got[s].b1, got[s].b2, got[s].a1, got[s].a2};
            for (int i = 0; i < 5; ++i)
                QVERIFY2(std::fabs(values[i] - listed[s][i]) < 1e-9,
                         qPrintable(QStringLiteral("stage %1 coefficient %2: %3")
                                        .arg(s)
                                        .arg(i)
                                        .arg(values[i], 0, 'g', 15)));
        }
    }

    void against_ffmpeg_data() {
        QTest::addColumn<int>("rate");
        QTest::addColumn<int>("channels");
        QTest::addColumn<std::vector<Piece>>("pieces");
        QTest::addColumn<double>("integrated");       // what the level alone says, NONE if nothing
        QTest::addColumn<double>("over_sample_peak"); // true peak above the sample peak, dB

        const double db20 = std::pow(10.0, -20.0 / 20);
        QTest::newRow("997 Hz at -20 dBFS, stereo")
            << 48000 << 2 << std::vector<Piece>{{3, 997, db20}} << -20.0 << 0.0;
        QTest::newRow("997 Hz at -20 dBFS, mono 44100")
            << 44100 << 1 << std::vector<Piece>{{3, 997, db20}} << -23.0 << 0.0;
        QTest::newRow("997 Hz at -20 dBFS, stereo 96000")
            << 96000 << 2 << std::vector<Piece>{{3, 997, db20}} << -20.0 << 0.0;
        QTest::newRow("noise, uneven channels, 44100")
            << 44100 << 2 << std::vector<Piece>{{3, 0, 0.3, 0, 0.4}} << NONE << NONE;
        QTest::newRow("low and high tones")
            << 48000 << 2 << std::vector<Piece>{{2, 50, 0.4}, {2, 12000, 0.2}} << NONE << NONE;
        // Loud phrases, a long pause and a murmur below the relative gate: only the phrases
        // count.
        QTest::newRow("bursts between silences")
            << 48000 << 2
            << std::vector<Piece>{{0.8, 300, 0.3},  {1, 0, 0},     {0.5, 0, 0.2}, {0.25, 0, 0},
                                  {0.8, 180, 0.25}, {2, 0, 0.003}, {1.5, 0, 0},   {0.6, 240, 0.35}}
            << NONE << NONE;
        QTest::newRow("bursts, mono 44100")
            << 44100 << 1 << std::vector<Piece>{{0.8, 0, 0.25}, {3, 0, 0}, {1.6, 440, 0.2}} << NONE
            << NONE;
        // Samples at ±sin 45° of a quarter-rate sine: the peaks fall between them.
        QTest::newRow("inter-sample peak")
            << 48000 << 2 << std::vector<Piece>{{2, 12000, 0.5, 45, 1, true}} << NONE << 3.01;
        QTest::newRow("inter-sample peak, 44100")
            << 44100 << 1 << std::vector<Piece>{{2, 11025, 0.5, 45, 1, true}} << NONE << 3.01;
        QTest::newRow("a click in a tone")
            << 48000 << 2
            << std::vector<Piece>{{1, 1000, 0.15}, {0.001, 0.0001, 0.9, 90}, {1, 1000, 0.15}}
            << NONE << NONE;
        QTest::newRow("shorter than a block")
            << 48000 << 2 << std::vector<Piece>{{0.3, 1000, 0.5}} << NONE << NONE;
    }

    // Within the tolerance the completion box is held to, on every signal and every cut.
    void against_ffmpeg() {
        QFETCH(int, rate);
        QFETCH(int, channels);
        QFETCH(std::vector<Piece>, pieces);
        QFETCH(double, integrated);
        QFETCH(double, over_sample_peak);
        const Signal signal = made(rate, channels, pieces);
        const std::optional<Loudness> reference = ffmpeg_reads(signal, scratch_.fresh_folder());
        QVERIFY(reference);

        struct Cut {
            int workers, chunk_hops;
            std::size_t piece;
        };
        // One chunk for all; chunks of a single hop on several workers, fed in pieces that split
        // frames; the default.
        const int whole = int(signal.samples.size() / std::size_t(channels) /
                              std::size_t(rate / 10)) +
                          1;
        const Cut cuts[] = {
            {1, whole, 0}, {3, 1, 333}, {LoudnessMeter::default_workers(), 5, 4096}};
        std::optional<Loudness> first;
        for (const Cut& cut : cuts) {
            const Loudness ours = meter_reads(signal, cut.workers, cut.chunk_hops, cut.piece);
            const QString seen = QStringLiteral("ours %1 LUFS %2 dBTP, ffmpeg %3 LUFS %4 dBTP "
                                                "(chunks of %5 hops)")
                                     .arg(ours.integrated)
                                     .arg(ours.true_peak)
                                     .arg(reference->integrated)
                                     .arg(reference->true_peak)
                                     .arg(cut.chunk_hops);
            QCOMPARE(ours.silent, reference->silent);
            if (!reference->silent)
                QVERIFY2(std::fabs(ours.integrated - reference->integrated) <= 0.2,
                         qPrintable(seen));
            QVERIFY2(std::fabs(ours.true_peak - reference->true_peak) <= 0.2, qPrintable(seen));
            if (!std::isnan(integrated))
                QVERIFY2(std::fabs(ours.integrated - integrated) <= 0.1, qPrintable(seen));
            if (!std::isnan(over_sample_peak))
                QVERIFY2(std::fabs(ours.true_peak - sample_peak_db(signal) - over_sample_peak) <=
                             0.1,
                         qPrintable(seen));
            // The chunks' lead-ins make their seams exact to far better than what is shown.
            if (first) {
                QVERIFY2(std::fabs(ours.integrated - first->integrated) < 1e-3, qPrintable(seen));
                QVERIFY2(std::fabs(ours.true_peak - first->true_peak) < 1e-3, qPrintable(seen));
            }
            first = ours;
        }
    }

    void loudness_range_data() {
        QTest::addColumn<int>("rate");
        QTest::addColumn<int>("channels");
        QTest::addColumn<std::vector<Piece>>("pieces");
        QTest::addColumn<double>("range"); // the known range, NONE where only libebur128 tells
        // libebur128 takes its 3 s blocks a second apart, not every 100 ms: where the level
        // jumps, the blocks across the jump weigh less there. Those rows hold to ffmpeg's meter,
        // which steps as this one does, but shows a tenth and bins its blocks by tenths.
        QTest::addColumn<bool>("abrupt");

        // A 1 kHz tone at these levels in dBFS, 20 s each (the EBU's test cases, whose ranges
        // are the level steps).
        const auto steps = [](std::initializer_list<double> levels, double seconds = 20) {
            std::vector<Piece> pieces;
            for (const double db : levels)
                pieces.push_back({seconds, 1000, std::pow(10.0, db / 20)});
            return pieces;
        };
        QTest::newRow("-20 then -30 dBFS") << 48000 << 2 << steps({-20, -30}) << 10.0 << false;
        QTest::newRow("-20 then -15 dBFS") << 48000 << 2 << steps({-20, -15}) << 5.0 << false;
        QTest::newRow("-40 then -20 dBFS") << 48000 << 2 << steps({-40, -20}) << 20.0 << false;
        QTest::newRow("-50 -35 -20 -35 -50 dBFS")
            << 48000 << 2 << steps({-50, -35, -20, -35, -50}) << 15.0 << false;
        QTest::newRow("steady tone") << 48000 << 2 << steps({-23}, 10) << 0.0 << false;
        QTest::newRow("shorter than a 3 s block")
            << 48000 << 2 << steps({-20}, 2.5) << 0.0 << false;
        QTest::newRow("a long fade, 44100")
            << 44100 << 2 << steps({-20, -21, -22, -23, -24, -25, -26, -27, -28, -29, -30, -31}, 5)
            << NONE << false;
        // Below the relative gate, the quiet part counts for nothing but the blocks across the
        // step.
        QTest::newRow("-20 then -45 dBFS, mono 44100")
            << 44100 << 1 << steps({-20, -45}) << NONE << true;
        QTest::newRow("phrases and pauses, 44100")
            << 44100 << 2
            << std::vector<Piece>{{4, 0, 0.2},  {2, 0, 0},       {3, 300, 0.05, 0, 0.5},
                                  {1, 0, 0.01}, {5, 180, 0.3},   {2.5, 0, 0.002},
                                  {6, 0, 0.08}, {0.7, 240, 0.4}, {3, 0, 0}}
            << NONE << true;
    }

    // libebur128's range, and the known one, however the stream is cut.
    void loudness_range() {
        QFETCH(int, rate);
        QFETCH(int, channels);
        QFETCH(std::vector<Piece>, pieces);
        QFETCH(double, range);
        QFETCH(bool, abrupt);
        const Signal signal = made(rate, channels, pieces);
        const Loudness reference = ebur128_of(signal.samples, rate, channels);
        const std::optional<Loudness> by_ffmpeg =
            abrupt ? ffmpeg_reads(signal, scratch_.fresh_folder()) : std::nullopt;
        QVERIFY(!abrupt || by_ffmpeg);
        for (const auto& [workers, hops, piece] :
             {std::tuple{1, 1000, std::size_t(0)}, std::tuple{3, 1, std::size_t(333)},
              std::tuple{LoudnessMeter::default_workers(), 5, std::size_t(4096)}}) {
            const Loudness ours = meter_reads(signal, workers, hops, piece);
            const QString seen = QStringLiteral("ours %1 LU (%2 LUFS), libebur128 %3 LU (%4 LUFS)")
                                     .arg(ours.range)
                                     .arg(ours.integrated)
                                     .arg(reference.range)
                                     .arg(reference.integrated);
            if (abrupt)
                QVERIFY2(std::fabs(ours.range - by_ffmpeg->range) <= 0.35,
                         qPrintable(seen + QStringLiteral(", ffmpeg %1 LU").arg(by_ffmpeg->range)));
            else
                QVERIFY2(std::fabs(ours.range - reference.range) <= 0.1, qPrintable(seen));
            if (!std::isnan(range))
                QVERIFY2(std::fabs(ours.range - range) <= 0.1, qPrintable(seen));
            if (!reference.silent)
                QVERIFY2(std::fabs(ours.integrated - reference.integrated) <= 1e-3,
                         qPrintable(seen));
        }
    }

    void nothing_to_measure_data() {
        QTest::addColumn<std::vector<Piece>>("pieces");
        QTest::newRow("no samples") << std::vector<Piece>{};
        QTest::newRow("digital silence") << std::vector<Piece>{{3, 0, 0}};
        QTest::newRow("below the absolute gate") << std::vector<Piece>{{3, 1000, 0.0001}};
    }
    void nothing_to_measure() {
        QFETCH(std::vector<Piece>, pieces);
        const Loudness ours = meter_reads(made(48000, 2, pieces), 2, 5, 0);
        QVERIFY(ours.silent);
        QCOMPARE(ours.integrated, -70.0);
    }

    void non_finite_samples_are_an_error_data() {
        QTest::addColumn<float>("bad");
        QTest::addColumn<double>("seconds"); // where, in a 3 s tone
        QTest::newRow("NaN") << std::numeric_limits<float>::quiet_NaN() << 1.5;
        QTest::newRow("infinity") << std::numeric_limits<float>::infinity() << 1.5;
        QTest::newRow("minus infinity at the end")
            << -std::numeric_limits<float>::infinity() << 3.0;
        QTest::newRow("NaN in silence") << std::numeric_limits<float>::quiet_NaN() << 0.0;
    }
    void non_finite_samples_are_an_error() {
        QFETCH(float, bad);
        QFETCH(double, seconds);
        Signal signal = made(48000, 2, {{3, 440, std::isnan(bad) && seconds == 0 ? 0 : 0.3}});
        const std::size_t at =
            std::min(signal.samples.size() - 1, std::size_t(seconds * 48000) * 2 + 1);
        signal.samples[at] = bad;
        try {
            const Loudness read = meter_reads(signal, 2, 5, 0);
            QFAIL(qPrintable(QStringLiteral("measured %1 LUFS, peak %2 dBTP")
                                 .arg(read.integrated)
                                 .arg(read.true_peak)));
        } catch (const Error& e) {
            QCOMPARE(e.message(), QString::fromUtf8("O áudio tem amostras inválidas e não pode ser "
                                                    "medido; importe de novo o arquivo de origem "
                                                    "e tente outra vez."));
        }
    }

    // A meter dropped halfway (a cancelled export) stops its workers without measuring the rest.
    void dropped_unfinished() {
        const Signal signal = made(48000, 2, {{20, 440, 0.3}});
        LoudnessMeter meter(signal.rate, signal.channels, 2, 1);
        meter.add(signal.samples);
    }
};

QTEST_GUILESS_MAIN(TestMeter)
#include "test_meter.moc"
