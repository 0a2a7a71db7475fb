// Listening to a take and treating what was heard: the chain chosen for each condition a
// beginner records in, and, through the real ffmpeg, that the treatment moves each measure the
// right way on ten seconds of speech-like sound.

#include "test_ffmpeg_fixtures.h"

#include "audio/analysis.h"
#include "audio/treatment.h"

using namespace vesk;
using namespace vesk::test;

namespace {

// The generators, tone_db and measure() share this rate, so frame numbers and seconds convert the
// same way throughout.
constexpr int RATE = 48000;

// Each user makes its own generator with a fixed seed, so a condition gives the same samples on
// every run and the thresholds below are checked against unchanging input.
struct Lcg {
    std::uint32_t state;
    double uniform() {
        state = state * 1664525u + 1013904223u;
        return double(state >> 8) / double(1u << 24);
    }
};

// Phrases of voiced syllables (a harmonic tone on a gliding pitch, with a hiss for the "s"s)
// separated by pauses; the first phrase starts at 0.3 s. `phrase_gain` scales each phrase.
AudioBuffer speech(double seconds, const std::vector<double>& phrase_gain = {}) {
    const auto frames = std::int64_t(seconds * RATE);
    AudioBuffer out(frames, 1);
    Lcg random{7};
    double phase = 0;
    // Frame 14400, or 0.3 s. Frames that the loops skip, here and between phrases, are not
    // written, so they keep what the new buffer holds.
    std::int64_t i = RATE * 3 / 10;
    int phrase = 0;
    double hp = 0, previous = 0;
    while (i < frames) {
        // Phrases past the end of the list get gain 1, so an empty list leaves them all alike.
        const double gain = phrase < int(phrase_gain.size()) ? phrase_gain[std::size_t(phrase)] : 1;
        // 1.6 to 2.6 s a phrase. With the pauses of 0.45 to 0.65 s below, the third phrase starts
        // by 6.8 s and ends by 9.4 s at the latest, so ten seconds hold it whole.
        const auto length = std::int64_t((1.6 + random.uniform()) * RATE);
        for (std::int64_t k = 0; k < length && i < frames; ++k, ++i) {
            const double t = double(k) / RATE;
            const double syllable = std::fmod(t, 0.2) / 0.2;
            const double envelope = std::sin(std::numbers::pi * syllable);
            const double f0 = 140 + 30 * std::sin(2 * std::numbers::pi * 0.7 * t);
            // The phase is accumulated rather than computed from t, because the pitch glides
            // between 110 and 170 Hz and the wave must stay continuous while it does.
            phase += 2 * std::numbers::pi * f0 / RATE;
            double voiced = 0;
            for (int h = 1; h * f0 < 4000; ++h)
                voiced += std::sin(h * phase) / h;
            // Every third syllable ends in a hiss.
            const double noise = random.uniform() - 0.5;
            // A first-order high-pass on the noise. It runs on every sample of a phrase, heard or
            // not, so the filter is already settled when a hiss begins.
            hp = 0.6 * (hp + noise - previous);
            previous = noise;
            // Example: at t = 0.55 s, t / 0.2 is 2.75, so this is syllable 2 and 0.75 of the way
            // through it, and the hiss sounds.
            const bool hiss = int(t / 0.2) % 3 == 2 && syllable > 0.6;
            out.at(i, 0) = float(gain * (0.25 * envelope * voiced + (hiss ? 0.25 * hp : 0)));
        }
        i += std::int64_t((0.45 + 0.2 * random.uniform()) * RATE);
        ++phrase;
    }
    return out;
}

// The level over samples above 0.01 only, so that pauses do not pull it down. The divisor is at
// least 1, which gives 0 for a buffer where nothing sounds.
double rms_of_sounding(const AudioBuffer& a) {
    double sum = 0;
    std::int64_t n = 0;
    for (std::int64_t i = 0; i < a.frames; ++i)
        if (std::fabs(a.at(i, 0)) > 0.01) {
            sum += double(a.at(i, 0)) * a.at(i, 0);
            ++n;
        }
    return std::sqrt(sum / double(std::max<std::int64_t>(1, n)));
}

// Pink-ish noise (white through a gentle low-pass) at `db` dB under the speech's sounding level.
void add_noise(AudioBuffer& a, double db) {
    // `db` is a positive distance: 20 puts the noise at a tenth of the speech's level. It is
    // measured before anything is added, so the noise goes onto the dry speech.
    const double level = rms_of_sounding(a) * std::pow(10.0, -db / 20);
    Lcg random{11};
    std::vector<float> noise(std::size_t(a.frames));
    double low = 0, sum = 0;
    for (float& n : noise) {
        low = 0.9 * low + 0.1 * (random.uniform() - 0.5) + 0.05 * (random.uniform() - 0.5);
        n = float(low);
        sum += low * low;
    }
    // The noise's own RMS is divided out first, which makes the result exact whatever the low-pass
    // did to its level.
    const double scale = level / std::sqrt(sum / double(noise.size()));
    for (std::int64_t i = 0; i < a.frames; ++i)
        a.at(i, 0) += float(scale * noise[std::size_t(i)]);
}

void add_hum(AudioBuffer& a, double mains) {
    for (std::int64_t i = 0; i < a.frames; ++i) {
        double hum = 0;
        // Harmonics up to 480 Hz, nine for 50 Hz mains and eight for 60. The first is at -36 dB
        // and each next one 3 dB lower.
        for (int h = 1; h * mains <= 480; ++h)
            hum += std::pow(10.0, (-36 - 3 * (h - 1)) / 20.0) *
                   std::sin(2 * std::numbers::pi * h * mains * double(i) / RATE);
        a.at(i, 0) += float(hum);
    }
}

void scale(AudioBuffer& a, double db) {
    for (float& s : a.samples)
        s *= float(std::pow(10.0, db / 20));
}

// Power at exactly `f` Hz over the whole signal, dB.
double tone_db(const AudioBuffer& a, double f) {
    // Correlates the signal with a cosine and a sine at `f`, so the tone's phase does not matter.
    // A sine of amplitude 1 reads about -6 dB, which is harmless as the results are only compared
    // with each other.
    double re = 0, im = 0;
    for (std::int64_t i = 0; i < a.frames; ++i) {
        const double w = 2 * std::numbers::pi * f * double(i) / RATE;
        re += a.at(i, 0) * std::cos(w);
        im += a.at(i, 0) * std::sin(w);
    }
    // The tiny addend keeps the logarithm finite: no tone at all reads -300 dB.
    return 10 * std::log10((re * re + im * im) / double(a.frames) / double(a.frames) + 1e-30);
}

VoiceMeasures measure(const AudioBuffer& mono) {
    // The analyser takes interleaved pairs, so the mono signal is copied to both sides. The count
    // passed to add() is in frames, half the number of floats.
    std::vector<float> stereo(std::size_t(2 * mono.frames));
    for (std::int64_t i = 0; i < mono.frames; ++i)
        stereo[std::size_t(2 * i)] = stereo[std::size_t(2 * i + 1)] = mono.at(i, 0);
    VoiceAnalyser analyser(RATE);
    analyser.add(stereo.data(), mono.frames);
    return analyser.finish();
}

// The gap between the loudest and the quietest phrase.
double phrase_gap(const VoiceMeasures& m) {
    // The starting values lie at opposite ends of the dB scale, so the first phrase replaces both.
    // The phrases of clean(), at -20, -20.5 and -19.5, have a gap of 1 dB.
    double low = 0, high = -200;
    for (const Phrase& p : m.phrases) {
        low = std::min(low, p.level);
        high = std::max(high, p.level);
    }
    return high - low;
}

// A clean take as the analysis sees it, for the table of plans.
VoiceMeasures clean() {
    // Each row of the table copies this and changes only the fields of its own problem, so a step
    // that appears in a chain can be traced to those fields. Fields not set here keep the defaults
    // of VoiceMeasures.
    VoiceMeasures m;
    m.seconds = 60;
    m.silent = false;
    m.loudness = -20;
    m.true_peak = -6;
    m.speech_level = -22;
    m.room_level = -120;
    m.room_loudness = -120;
    m.sibilance = -12;
    m.phrases = {{0.3, 2.5, -20}, {3, 5.5, -20.5}, {6, 8, -19.5}};
    return m;
}

// The loudness measured on what the chain made, then the ceiling under the true peak.
const QString LEVEL = QStringLiteral("VESK_LOUDNESS,alimiter=limit=0.794328:level=0:latency=1");

} // namespace

// Lets QtTest store the type in a data column. The macro has to stand at global scope, outside the
// unnamed namespace.
Q_DECLARE_METATYPE(VoiceMeasures)

class TestAnalysis final : public QObject {
    Q_OBJECT

    Scratch scratch_;

private slots:
    void initTestCase() {
        const QString missing = scratch_.prepare_for_ffmpeg();
        QVERIFY2(missing.isEmpty(), qPrintable(missing));
    }
    void cleanup() { QCOMPARE(scratch_.take_leftovers(), QStringList()); }

    void plans_data() {
        QTest::addColumn<VoiceMeasures>("measures");
        QTest::addColumn<QString>("chain");
        QTest::addColumn<QStringList>("diagnosis");

        QTest::newRow("clean: only the level") << clean() << LEVEL
                                               << QStringList{"Sua gravação está limpa: vamos só "
                                                              "ajustar o volume."};
        // Close enough to the target, with the peak under the ceiling, that even the level step is
        // dropped. `anull` is ffmpeg's filter that passes the sound through unchanged.
        VoiceMeasures ready = clean();
        ready.loudness = -16.05;
        QTest::newRow("clean and at the target: nothing")
            << ready << "anull"
            << QStringList{"Sua gravação está limpa e no volume certo: não há o que mudar."};

        // The noise floor given to afftdn is the room level plus 3 dB: -55 gives nf=-52 here, -42
        // gives -39 and -32 gives -29 below.
        VoiceMeasures light = clean();
        light.room_level = -55;
        light.room_loudness = -56;
        QTest::newRow("light noise") << light << "afftdn=nr=12:nf=-52," + LEVEL
                                     << QStringList{"Encontramos: ruído de fundo leve.",
                                                    "Vamos reduzir o ruído e deixar o volume "
                                                    "pronto para publicar."};
        // A pause is entered 0.09 s late and left 0.06 s early, so {2.5, 3} becomes 2.59-2.94. The
        // range's start stays at 0, and its end at 60 s is passed by one ramp of 0.04 s. {5.5,
        // 5.7} would leave 5.59-5.64, shorter than two ramps, and is dropped.
        VoiceMeasures moderate = clean();
        moderate.room_level = -42;
        moderate.room_loudness = -43;
        // From the range's start, between words, too short once the ramps leave room, to the end.
        moderate.pauses = {{0, 0.9}, {2.5, 3}, {5.5, 5.7}, {8.2, 60}};
        QTest::newRow("moderate noise, its pauses lowered")
            << moderate
            << "VESK_PAUSES=12:0.04:0-0.84:2.59-2.94:8.29-60.04,afftdn=nr=12:nf=-39," + LEVEL
            << QStringList{"Encontramos: ruído de fundo moderado.",
                           "Vamos reduzir o ruído e deixar o volume pronto para publicar."};
        VoiceMeasures strong = clean();
        strong.room_level = -32;
        strong.room_loudness = -30;
        QTest::newRow("strong noise")
            << strong << "afftdn=nr=12:nf=-29," + LEVEL
            << QStringList{"Encontramos: ruído de fundo forte.",
                           "Vamos reduzir o ruído e deixar o volume pronto para publicar."};
        // A room level of -18 would need a floor of -15, but afftdn takes none above -20. Lowering
        // the sound by 5 dB first brings the room to -23 and the floor to -20.
        VoiceMeasures loud_room = clean();
        loud_room.speech_level = -6;
        loud_room.room_level = -18;
        loud_room.room_loudness = -18;
        QTest::newRow("strong noise in a loud take: fed lower to the noise reduction")
            << loud_room << "volume=-5dB,afftdn=nr=12:nf=-20," + LEVEL
            << QStringList{"Encontramos: ruído de fundo forte.",
                           "Vamos reduzir o ruído e deixar o volume pronto para publicar."};
        // The same pauses as in the moderate row but no room noise: pauses alone must not bring in
        // the step that lowers them.
        VoiceMeasures still = clean();
        still.pauses = moderate.pauses;
        QTest::newRow("clean pauses are left as they are")
            << still << LEVEL << QStringList{"Sua gravação está limpa: vamos só ajustar o volume."};
        // The room is only 3 dB under the speech level, against 10 dB in the strong row, so the
        // plan does not treat it as noise.
        VoiceMeasures unsure = clean();
        unsure.room_level = -25;
        unsure.room_loudness = -24;
        QTest::newRow("no pauses to tell the noise by: left alone")
            << unsure << LEVEL
            << QStringList{"Sua gravação está limpa: vamos só ajustar o volume."};

        // One notch for each harmonic found, 4, 6 and 9 Hz wide in that order. For 50 Hz mains
        // they sit at 50, 100 and 150 Hz.
        for (const int mains : {50, 60}) {
            VoiceMeasures hum = clean();
            hum.mains = mains;
            hum.hum = {{double(mains), 30}, {2.0 * mains, 20}, {3.0 * mains, 8}};
            QTest::addRow("hum at %d Hz", mains)
                << hum
                << QStringLiteral("bandreject=f=%1:t=h:w=4,bandreject=f=%2:t=h:w=6,bandreject=f=%3:"
                                  "t=h:w=9,")
                           .arg(mains)
                           .arg(2 * mains)
                           .arg(3 * mains) +
                       LEVEL
                << QStringList{
                       QStringLiteral("Encontramos: zumbido da rede elétrica (%1 Hz).").arg(mains),
                       "Vamos tirar o zumbido e deixar o volume pronto para publicar."};
        }

        VoiceMeasures clipped = clean();
        clipped.clipped = 0.004;
        clipped.true_peak = 0.2;
        QTest::newRow("clipped")
            << clipped << "adeclip," + LEVEL
            << QStringList{"Encontramos: picos cortados (distorção).",
                           "Vamos recuperar os picos cortados e deixar o volume pronto para "
                           "publicar."};

        // A low level alone is not reported as a problem, since the level step already covers it.
        // The row with several problems does name it.
        VoiceMeasures quiet = clean();
        quiet.loudness = -42;
        quiet.true_peak = -30;
        QTest::newRow("quiet") << quiet << LEVEL
                               << QStringList{"Sua gravação está limpa: vamos só ajustar o "
                                              "volume."};

        // The phrase lies 12.5 dB under -20 and three quarters of that is made up: 9.375 dB is a
        // factor of 2.9427, written as 1 + 1.9427. The lift runs from 2.75 to 5.75 s, halfway into
        // the pauses on both sides, so the gain steps where nobody speaks.
        VoiceMeasures phrase = clean();
        phrase.phrases[1].level = -32.5;
        QTest::newRow("one quieter phrase")
            << phrase << "volume='1+1.9427*between(t,2.75,5.75)':eval=frame," + LEVEL
            << QStringList{"Encontramos: uma frase mais baixa que as outras.",
                           "Vamos igualar o volume das frases e deixar o volume pronto para "
                           "publicar."};

        // Both steps answer the one measure: the shelf lowers the whole top first and the de-esser
        // then works on what is left.
        VoiceMeasures bright = clean();
        bright.sibilance = -4;
        QTest::newRow("bright")
            << bright << "highshelf=f=5000:g=-3.5,deesser=i=0.38:m=0.5:f=0.5," + LEVEL
            << QStringList{"Encontramos: sons de “s” fortes (sibilância).",
                           "Vamos suavizar os sons de “s” e deixar o volume pronto para "
                           "publicar."};

        // Pins the order when steps combine: offset, notch, noise reduction, level. The noise is
        // still called moderate with a room loudness of -60, as the room level of -42 is the same
        // as in the moderate row.
        VoiceMeasures many = clean();
        many.room_level = -42;
        many.room_loudness = -60;
        many.mains = 60;
        many.hum = {{60, 30}};
        many.loudness = -40;
        many.true_peak = -25;
        many.dc = 0.01;
        QTest::newRow("noise, hum, an offset and a low level")
            << many
            << "highpass=f=20,bandreject=f=60:t=h:w=4,afftdn=nr=12:nf=-"
               "39," +
                   LEVEL
            << QStringList{"Encontramos: um desvio constante no sinal, zumbido da rede elétrica "
                           "(60 Hz), ruído de fundo moderado e volume baixo.",
                           "Vamos centralizar o sinal, tirar o zumbido, reduzir o ruído e deixar "
                           "o volume pronto para publicar."};

        // A default VoiceMeasures, with nothing set, has to plan as silence and not as a clean
        // take.
        VoiceMeasures silent;
        QTest::newRow("nothing sounds") << silent << "anull"
                                        << QStringList{"Não encontramos voz neste trecho: não há "
                                                       "o que tratar."};
    }

    // Each step only for its problem, as strong as the problem, in a fixed order.
    void plans() {
        QFETCH(VoiceMeasures, measures);
        QFETCH(QString, chain);
        QFETCH(QStringList, diagnosis);
        const AutoTreatment plan = plan_treatment(measures);
        // Compared as text, so a change in how a number is rounded or printed fails here even if
        // the sound would be the same.
        QCOMPARE(plan.chain, chain);
        QCOMPARE(plan.diagnosis, diagnosis);
    }

    void listened_data() {
        QTest::addColumn<QString>("condition");
        // The number in a name is a parameter that listened() reads back: the noise's distance
        // under the speech in dB, or the mains frequency.
        for (const char* c : {"clean", "noise 20", "noise 10", "noise 5", "hum 50", "hum 60",
                              "clipped", "quiet", "quiet phrase", "bright", "ringing"})
            QTest::newRow(c) << QString::fromLatin1(c);
    }

    // Ten seconds in each condition, listened to, treated with the real ffmpeg and listened to
    // again: every measure moves the right way and the take leaves at the target.
    void listened() {
        QFETCH(QString, condition);
        // A gain of 0.25 puts the third phrase about 12 dB under the others.
        AudioBuffer take = speech(10, condition == QLatin1String("quiet phrase")
                                          ? std::vector<double>{1, 1, 0.25, 1}
                                          : std::vector<double>{});
        const double mains =
            condition.startsWith(QLatin1String("hum")) ? condition.section(' ', 1).toDouble() : 0;
        // Copied before any condition is applied: the noise checks subtract it from the take to
        // get the noise alone.
        const AudioBuffer dry = take;
        if (condition.startsWith(QLatin1String("noise")))
            add_noise(take, condition.section(' ', 1).toDouble());
        if (mains > 0)
            add_hum(take, mains);
        if (condition == QLatin1String("ringing")) {
            // A low voice's pitch ringing on in the pauses, at twice the mains but no hum.
            for (std::int64_t i = 0; i < take.frames; ++i)
                take.at(i, 0) +=
                    float(0.003 * std::sin(2 * std::numbers::pi * 120 * double(i) / RATE));
        }
        if (condition == QLatin1String("clipped")) {
            // Everything beyond 0.3 is flattened at 0.9, which leaves runs of samples at the same
            // value as real clipping does.
            for (float& s : take.samples)
                s = std::clamp(3 * s, -0.9f, 0.9f);
        }
        // Undoes the take's own peak, then goes to -30 dB: a peak of 0.5 is -6 dB, so the gain is
        // -24 dB.
        if (condition == QLatin1String("quiet"))
            scale(take, -30 - 20 * std::log10(largest(take)));
        if (condition == QLatin1String("bright")) {
            // A microphone lifting the highest frequencies steeply: two first-order high-passes in
            // a row, added back.
            double previous = 0, high = 0, previous_high = 0, higher = 0;
            for (float& s : take.samples) {
                high = 0.45 * (high + s - previous);
                previous = s;
                higher = 0.45 * (higher + high - previous_high);
                previous_high = high;
                s += float(8 * higher);
            }
        }

        Studio studio(scratch_.fresh_folder());
        studio.add_clip(take);
        const std::atomic<bool> cancel{false};
        QList<int> seen;
        const VoiceMeasures before =
            analyse_voice(studio.path, studio.state(), 0, take.frames, studio.track(), cancel,
                          [&seen](int p) { seen.append(p); });
        // Progress may repeat a value but not fall back, and must end at 100.
        QVERIFY(std::is_sorted(seen.begin(), seen.end()) && seen.last() == 100);
        const AutoTreatment plan = plan_treatment(before);
        // The plan's chain runs unaltered, so this checks together what was heard, what was
        // planned and what ffmpeg made of it.
        const auto [source, length] = process_audio(studio.path, studio.state(), 0, take.frames,
                                                    studio.track(), plan.chain, cancel, {});
        QCOMPARE(length, take.frames);
        const AudioBuffer stereo = studio.project.read_source(source, 0, length);
        AudioBuffer treated(length, 1);
        for (std::int64_t i = 0; i < length; ++i)
            treated.at(i, 0) = stereo.at(i, 0);
        const VoiceMeasures after = measure(treated);

        QVERIFY2(std::fabs(after.loudness - AUTO_LOUDNESS) <= 1,
                 qPrintable(QString::number(after.loudness)));
        QVERIFY2(after.true_peak <= AUTO_TRUE_PEAK, qPrintable(QString::number(after.true_peak)));
        const bool noisy = condition.startsWith(QLatin1String("noise"));
        // A tone steady through the pauses may count as room tone; it is never hum to notch.
        if (condition != QLatin1String("ringing"))
            QCOMPARE(plan.noise != NoiseLevel::None, noisy);
        // 0 in every condition without hum. That includes the ringing one, whose 120 Hz tone is
        // twice 60 and must not be taken for mains.
        QCOMPARE(before.mains, int(mains));
        // This and the next three compare both ways: the step must be there for its own condition
        // and absent in all the others.
        QCOMPARE(!plan.notches.empty(), mains > 0);
        QCOMPARE(plan.declip, condition == QLatin1String("clipped"));
        QCOMPARE(plan.deess > 0, condition == QLatin1String("bright"));
        QCOMPARE(plan.levelled > 0, condition == QLatin1String("quiet phrase"));
        if (noisy) {
            // The pauses found hold no word that stands out of the noise.
            double noise = 0;
            // Noise was the only thing added in these conditions, so the take minus the dry speech
            // is the noise itself.
            for (std::int64_t i = 0; i < take.frames; ++i)
                noise += std::pow(double(take.at(i, 0)) - dry.at(i, 0), 2);
            noise = std::sqrt(noise / double(take.frames));
            QVERIFY(!before.pauses.empty());
            // Walks each pause in steps of 10 ms (480 frames) and looks at the dry speech there,
            // which the analysis never had. A window reaching twice the noise's level would mean
            // that a word was taken for a pause and would be turned down.
            for (const Pause& p : before.pauses)
                for (auto i = std::int64_t(p.start * RATE); i + RATE / 100 <= p.end * RATE;
                     i += RATE / 100) {
                    double sum = 0;
                    for (std::int64_t k = i; k < i + RATE / 100; ++k)
                        sum += double(dry.at(k, 0)) * dry.at(k, 0);
                    QVERIFY2(std::sqrt(sum / (RATE / 100)) < 2 * noise,
                             qPrintable(QStringLiteral("%1 s").arg(double(i) / RATE)));
                }
            // The pauses against the speech: the noise left is lower, by 10 dB once the pauses
            // themselves go lower (the speech clear enough of the noise to find them).
            const double wanted = before.speech_level - before.room_level >= 9 ? 10 : 2;
            // A take with 20 dB between speech and room must come out with more than 30 dB, and
            // one with only 5 dB with more than 7.
            QVERIFY2(after.speech_level - after.room_level >
                         before.speech_level - before.room_level + wanted,
                     qPrintable(QStringLiteral("%1 → %2")
                                    .arg(before.speech_level - before.room_level)
                                    .arg(after.speech_level - after.room_level)));
        }
        if (mains > 0) {
            // Each tone is taken relative to the loudness, because the treatment also changes the
            // level. A tone going from -40 to -50 dB while the loudness goes from -31 to -16 has
            // dropped 25 dB, not 10.
            for (const double f : {mains, 2 * mains}) {
                const double drop =
                    (tone_db(take, f) - before.loudness) - (tone_db(treated, f) - after.loudness);
                QVERIFY2(drop >= 20, qPrintable(QStringLiteral("%1 Hz: %2 dB").arg(f).arg(drop)));
            }
        }
        if (condition == QLatin1String("clipped"))
            QVERIFY2(after.clipped < before.clipped / 4,
                     qPrintable(QStringLiteral("%1 → %2").arg(before.clipped).arg(after.clipped)));
        // Halving is enough, since the plan makes up only part of a quiet phrase's distance.
        if (condition == QLatin1String("quiet phrase"))
            QVERIFY2(phrase_gap(after) <= phrase_gap(before) / 2,
                     qPrintable(
                         QStringLiteral("%1 → %2").arg(phrase_gap(before)).arg(phrase_gap(after))));
        if (condition == QLatin1String("bright"))
            QVERIFY2(
                after.sibilance < before.sibilance,
                qPrintable(QStringLiteral("%1 → %2").arg(before.sibilance).arg(after.sibilance)));
    }
};

// Runs the class under a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(TestAnalysis)
#include "test_analysis.moc"
