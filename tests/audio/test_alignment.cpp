// Every chain the treatment can run keeps the voice where it was: through the real ffmpeg, each
// effect alone and each preset come back the same length as the range, sample-aligned with it.

#include "test_ffmpeg_fixtures.h"

#include "audio/alignment.h"
#include "audio/treatment.h"

using namespace vesk;
using namespace vesk::test;

namespace {

// Noise in bursts with short pauses: broadband, so that a lag shows as one sharp peak of the
// cross-correlation, and loud enough that no effect takes it away.
AudioBuffer bursts(std::int64_t frames, int rate) {
    AudioBuffer out(frames, 1);
    std::uint32_t state = 99;
    for (std::int64_t i = 0; i < frames; ++i) {
        // Unsigned arithmetic wraps at 32 bits by definition and the seed is fixed, so repeated
        // runs get the same samples. Dropping the low 8 bits leaves 24, which divided by 2^24 give
        // a value from 0 up to but not including 1.
        state = state * 1664525u + 1013904223u;
        const double noise = double(state >> 8) / double(1u << 24) - 0.5;
        // Counts time in eighths of a second: three sound, the fourth is a pause. At 48000, frames
        // 0 to 17999 sound and 18000 to 23999 are quiet, then the pattern repeats. Multiplying
        // before dividing keeps the eighths in whole-number arithmetic.
        const bool sounding = (i * 8 / rate) % 4 != 3;
        out.at(i, 0) = float(noise * (sounding ? 0.6 : 0.02));
    }
    return out;
}

// The lag in [-most, most] where `b` matches `a` best, over a stretch in the middle.
std::int64_t best_lag(const AudioBuffer& a, const AudioBuffer& b, std::int64_t most) {
    // The window is 4000 frames and the lag shifts only the reads of `b`, so `b` must reach 2000 +
    // `most` frames to either side of the middle of `a`.
    const std::int64_t from = a.frames / 2 - 2000, to = a.frames / 2 + 2000;
    std::int64_t best = 0;
    // Starting below zero matters for a silent `b`: its sums are 0, so the first lag tried, -most,
    // wins and a test for lag 0 fails instead of passing. On a tie the lower lag stays.
    double best_sum = -1;
    for (std::int64_t lag = -most; lag <= most; ++lag) {
        double sum = 0;
        for (std::int64_t i = from; i < to; ++i)
            sum += double(a.at(i, 0)) * double(b.at(i + lag, 0));
        if (sum > best_sum) {
            best_sum = sum;
            best = lag;
        }
    }
    return best;
}

// A low voice: the harmonics of 100 Hz falling 6 dB an octave, with a little breath, in
// syllables. A minimum-phase high-pass moves its correlation's peak by a good part of a sample.
AudioBuffer low_voice(std::int64_t frames, int rate) {
    AudioBuffer out(frames, 1);
    std::uint32_t state = 5;
    for (std::int64_t i = 0; i < frames; ++i) {
        const double t = double(i) / rate;
        double v = 0;
        // Harmonics 1 to 39. The added h radians stagger them, so that they do not all cross zero
        // together at t = 0.
        for (int h = 1; h * 100 < 4000; ++h)
            v += std::sin(2 * std::numbers::pi * 100 * h * t + h) / h;
        state = state * 1664525u + 1013904223u;
        v += 0.05 * (double(state >> 8) / double(1u << 24) - 0.5);
        // The squared sine falls to zero every quarter of a second, giving four syllables a
        // second, and squaring keeps the envelope from turning negative.
        out.at(i, 0) = float(0.2 * v * std::pow(std::sin(std::numbers::pi * 4 * t), 2));
    }
    return out;
}

// The peak of the cross-correlation of `b` against `a` between samples, near lag 0.
double fractional_lag(const AudioBuffer& a, const AudioBuffer& b) {
    // Only the middle half is summed, which leaves room for reading `b` up to 3 frames outside it:
    // a best lag of 2 and its further neighbour.
    const std::int64_t from = a.frames / 4, to = a.frames * 3 / 4;
    const auto at = [&](std::int64_t lag) {
        double sum = 0;
        for (std::int64_t i = from; i < to; ++i)
            sum += double(a.at(i, 0)) * double(b.at(i + lag, 0));
        return sum;
    };
    std::int64_t best = 0;
    for (const std::int64_t lag : {-2, -1, 1, 2})
        if (at(lag) > at(best))
            best = lag;
    const double left = at(best - 1), mid = at(best), right = at(best + 1);
    // Fits a parabola through the best whole lag and its neighbours and returns its vertex. With
    // left 0.8, mid 1.0 and right 0.9, curve is -0.3 and the offset is 0.5 * -0.1 / -0.3 = +0.17,
    // towards the larger neighbour. A curve that is not negative has no peak, so the whole lag is
    // returned.
    const double curve = left - 2 * mid + right;
    return double(best) + (curve < 0 ? 0.5 * (left - right) / curve : 0);
}

// 0.891251 is 10^(-1/20), a ceiling of -1 dB. level=0 turns off the limiter's automatic make-up
// gain and latency=1 makes it compensate its own look-ahead.
const QString LIMITER = QStringLiteral("alimiter=limit=0.891251:level=0:latency=1");

} // namespace

// QtTest runs each test once per row that the matching `_data` slot adds, so a new chain or rate
// needs only a new row.
class TestAlignment final : public QObject {
    Q_OBJECT

    Scratch scratch_;

private slots:
    // A failure here stops the whole class before any row runs, with what is missing as the
    // message.
    void initTestCase() {
        const QString missing = scratch_.prepare_for_ffmpeg();
        QVERIFY2(missing.isEmpty(), qPrintable(missing));
    }
    // Runs after each row, so leftovers are reported against the row that made them.
    void cleanup() { QCOMPARE(scratch_.take_leftovers(), QStringList()); }

    void delays_data() {
        QTest::addColumn<QString>("filter");
        QTest::addColumn<int>("rate");
        QTest::addColumn<qint64>("delay");
        QTest::addColumn<qint64>("lead");
        // 25 ms in whole frames: 44100 / 40 = 1102.5, cut to 1102, and 96000 / 40 = 2400 in the
        // next row.
        QTest::newRow("afftdn at 44100") << "afftdn=nf=-25" << 44100 << qint64(1102) << qint64(0);
        QTest::newRow("afftdn at 96000")
            << "afftdn=nr=15:nf=-40" << 96000 << qint64(2400) << qint64(0);
        QTest::newRow("anlmdn, its defaults")
            << "anlmdn=s=0.001" << 44100 << qint64(353) << qint64(0);
        // The delay is the patch and the research radius together: 4 ms + 10 ms = 14 ms, 672
        // frames at 48000.
        QTest::newRow("anlmdn, a wider search")
            << "anlmdn=s=0.001:p=0.004:r=10ms" << 48000 << qint64(672) << qint64(0);
        QTest::newRow("alimiter undoing its look-ahead")
            << LIMITER << 48000 << qint64(0) << qint64(0);
        // Without latency=1 the look-ahead stays in the output: 10 ms is 441 frames at 44100 and
        // the delay expected is one less.
        QTest::newRow("alimiter's own look-ahead")
            << "alimiter=limit=0.5:attack=10" << 44100 << qint64(440) << qint64(0);
        // A whole 20 ms window, 960 frames at 48000, is expected as lead and none of it as delay.
        QTest::newRow("adeclip's first window")
            << "adeclip=w=20" << 48000 << qint64(0) << qint64(960);
        QTest::newRow("a notch") << "bandreject=f=60:t=h:w=4" << 48000 << qint64(0) << qint64(0);
        // A high-pass runs as its linear-phase twin, whose length follows the corner.
        QTest::newRow("the 80 Hz high-pass at 48000")
            << "highpass=f=80" << 48000 << qint64(2400) << qint64(0);
        QTest::newRow("the 80 Hz high-pass at 44100")
            << "highpass=f=80" << 44100 << qint64(2205) << qint64(0);
        // Four periods of the corner: 4 * 96000 / 40 = 9600, as 4 * 48000 / 80 = 2400 above.
        QTest::newRow("40 Hz at 96000") << "highpass=f=40" << 96000 << qint64(9600) << qint64(0);
        // With one pole it is sixteen periods: 16 * 48000 / 150 = 5120.
        QTest::newRow("one pole, longer")
            << "highpass=f=150:p=1" << 48000 << qint64(5120) << qint64(0);
        QTest::newRow("the offset's 20 Hz high-pass stays as it is")
            << "highpass=f=20" << 96000 << qint64(0) << qint64(0);
        QTest::newRow("a high-pass with options of its own stays as it is")
            << "highpass=f=80:m=0.5" << 48000 << qint64(0) << qint64(0);
    }

    // The figures come from the filter's options and the rate.
    void delays() {
        QFETCH(QString, filter);
        QFETCH(int, rate);
        QFETCH(qint64, delay);
        QFETCH(qint64, lead);
        // The inner parentheses keep the comma of the braces from splitting the macro's arguments.
        QCOMPARE(filter_delay(filter, rate), (FilterDelay{delay, lead}));
    }

    void aligned_data() {
        QTest::addColumn<QString>("chain");
        const QStringList chains = {
            QStringLiteral("highpass=f=80"),
            QStringLiteral("afftdn=nf=-25"),
            QStringLiteral("equalizer=f=180:t=q:w=1:g=-1.0"),
            QStringLiteral("equalizer=f=3000:t=q:w=1:g=2.0"),
            QStringLiteral("agate=threshold=0.01:ratio=2:attack=10:release=250"),
            QStringLiteral("acompressor=threshold=0.125:ratio=3:attack=10:release=150:makeup=1.5"),
            QStringLiteral("deesser=i=0.3:m=0.5:f=0.5"),
            QStringLiteral("volume=2.0dB"),
            QStringLiteral("afade=t=in:d=0.5,afade=t=out:st=1.5:d=0.5"),
            QStringLiteral("VESK_NORMALIZE,") + LIMITER,
            QStringLiteral("alimiter=limit=0.5:level=0"),
            QStringLiteral("anlmdn=s=0.001"),
            QStringLiteral("adeclip"),
            QStringLiteral("bandreject=f=60:t=h:w=4,bandreject=f=120:t=h:w=6"),
            QStringLiteral("afftdn=nr=15:nf=-40,volume='1+1.5*between(t,0.5,1)':eval=frame"),
            // "Narração" and "Podcast", then "Aula".
            QStringLiteral("highpass=f=80,equalizer=f=180:t=q:w=1:g=-1.0,equalizer=f=3000:t=q:w=1:"
                           "g=2.0,acompressor=threshold=0.125:ratio=3:attack=10:release=150:"
                           "makeup=1.5,deesser=i=0.3:m=0.5:f=0.5,volume=2.0dB,") +
                LIMITER,
            QStringLiteral("highpass=f=80,afftdn=nf=-25,equalizer=f=180:t=q:w=1:g=-1.0,equalizer="
                           "f=3000:t=q:w=1:g=2.0,acompressor=threshold=0.125:ratio=3:attack=10:"
                           "release=150:makeup=1.5,volume=2.0dB,") +
                LIMITER,
        };
        // The rate must stay the last word of the row's name, because aligned() reads it back from
        // there. The chain is only the column's value, and its name is cut to 48 characters.
        for (const int rate : {44100, 48000, 96000})
            for (const QString& chain : chains)
                QTest::addRow("%s at %d", qPrintable(chain.left(48)), rate) << chain;
    }

    // Lag 0 and the exact length, at every rate a project may have.
    void aligned() {
        QFETCH(QString, chain);
        const int rate = QString::fromLatin1(QTest::currentDataTag()).section(' ', -1).toInt();
        Studio studio(scratch_.fresh_folder(), rate);
        const AudioBuffer input = bursts(2 * rate, rate);
        studio.add_clip(input);
        const std::atomic<bool> cancel{false};
        // A range inside the clip, so that an error in where the range begins would show as well:
        // 12000 to 86400 at 48000.
        const std::int64_t start = rate / 4, end = 2 * rate - rate / 5;
        const auto [source, length] = process_audio(studio.path, studio.state(), start, end,
                                                    studio.track(), chain, cancel, {});
        QCOMPARE(length, end - start);
        const AudioBuffer out = studio.project.read_source(source, 0, length);
        AudioBuffer in(end - start, 1);
        std::copy(input.samples.begin() + start, input.samples.begin() + end, in.samples.begin());
        AudioBuffer left(length, 1);
        for (std::int64_t i = 0; i < length; ++i)
            left.at(i, 0) = out.at(i, 0);
        // The search reaches 1600 frames at 48000, beyond the 1200 that an uncompensated afftdn
        // would add. A positive result would mean that the treated sound is late.
        QCOMPARE(best_lag(in, left, rate / 30), std::int64_t(0));
    }

    void high_pass_data() {
        QTest::addColumn<QString>("chain");
        QTest::addColumn<int>("rate");
        for (const int rate : {44100, 48000, 96000}) {
            QTest::addRow("80 Hz at %d", rate) << QStringLiteral("highpass=f=80") << rate;
            QTest::addRow("40 Hz at %d", rate) << QStringLiteral("highpass=f=40") << rate;
            QTest::addRow("one pole, Q given, at %d", rate)
                << QStringLiteral("highpass=f=150:t=q:w=1:p=1") << rate;
        }
    }

    // A high-pass leads a low voice by no part of a sample, keeps the length and still takes a
    // constant offset 30 dB down.
    void high_pass() {
        QFETCH(QString, chain);
        QFETCH(int, rate);
        Studio studio(scratch_.fresh_folder(), rate);
        const AudioBuffer voice = low_voice(2 * rate, rate);
        // The voice without the offset is kept as the reference, so the constant is only in what
        // gets treated.
        AudioBuffer input = voice;
        for (float& s : input.samples)
            s += 0.1f;
        studio.add_clip(input);
        const std::atomic<bool> cancel{false};
        const auto [source, length] = process_audio(studio.path, studio.state(), 0, input.frames,
                                                    studio.track(), chain, cancel, {});
        QCOMPARE(length, input.frames);
        const AudioBuffer out = studio.project.read_source(source, 0, length);
        AudioBuffer left(length, 1);
        for (std::int64_t i = 0; i < length; ++i)
            left.at(i, 0) = out.at(i, 0);
        const double lag = fractional_lag(voice, left);
        QVERIFY2(std::fabs(lag) < 0.05, qPrintable(QString::number(lag)));
        double mean = 0;
        // The middle half runs from 0.5 s to 1.5 s, away from the edges. One full second holds
        // whole cycles of every harmonic and its syllables, so they average out and the mean shows
        // the offset that is left.
        for (std::int64_t i = length / 4; i < length * 3 / 4; ++i)
            mean += left.at(i, 0);
        mean /= double(length / 2);
        // 30 dB under the offset of 0.1 is about 0.00316.
        QVERIFY2(std::fabs(mean) < 0.1 * std::pow(10.0, -30.0 / 20),
                 qPrintable(QString::number(mean)));
    }
};

QTEST_GUILESS_MAIN(TestAlignment)
#include "test_alignment.moc"
