// The loudness measurement against the real ffmpeg's meter and libebur128 run alone on the same
// audio: the reference sine, a chosen stretch of the mix, the range of a mix, silence and
// cancellation.
#include "ebur128_reference.h"
#include "ffmpeg_summary.h"
#include "audio/loudness.h"
#include "test_ffmpeg_fixtures.h"

#include <QProcess>

using namespace vesk;
using namespace vesk::test;

namespace {

// Frames per second. Positions and lengths handed to the mix are in frames, so 3 * S is 144000,
// the point three seconds in.
constexpr std::int64_t S = 48000;
// The cancel flag for runs that must finish; being const, it cannot be raised by a test.
const std::atomic<bool> NEVER{false};

// What ffmpeg's meter says of `file` when run alone.
Loudness ffmpeg_alone(const QString& file) {
    QProcess p;
    // The null muxer throws the audio away, since only the summary on standard error is wanted.
    // framelog=verbose puts the per-frame lines below the default log level, and peak=true adds
    // the true peak.
    p.start(real_ffmpeg(), {"-hide_banner", "-nostdin", "-nostats", "-i", file, "-af",
                            "ebur128=peak=true:framelog=verbose", "-f", "null", "-"});
    p.waitForFinished(60000);
    const auto measured = parse_loudness(QString::fromUtf8(p.readAllStandardError()));
    // A failed start or a run past 60 s ends here too, as a missing summary. QVERIFY returns
    // without a value, so it cannot be used in a function that returns a Loudness; qFatal ends the
    // whole program instead.
    if (!measured)
        qFatal("ffmpeg's meter gave no summary");
    return *measured;
}

} // namespace

// Qt Test runs initTestCase once, then cleanup after each test function and each data row, so the
// leftovers check covers every case below without being repeated in it.
class TestLoudness final : public QObject {
    Q_OBJECT

    Scratch scratch_;

private slots:
    void initTestCase() {
        const QString missing = scratch_.prepare_for_ffmpeg();
        QVERIFY2(missing.isEmpty(), qPrintable(missing));
    }
    // No "vesk-loudness-" folder may stay behind.
    void cleanup() { QCOMPARE(scratch_.take_leftovers(), QStringList()); }

    void reference_sine_matches_ffmpeg() {
        // EBU's reference: a 1 kHz sine at -23 dBFS in both channels for 10 s, imported as a
        // user would import it.
        const QString folder = scratch_.fresh_folder();
        const QString file = folder + "/seno.wav";
        // ffmpeg's sine source peaks at 1/8, so 0.125 * 0.566 = 0.07075, which is -23 dBFS. pan
        // copies the single channel to both sides.
        QCOMPARE(QProcess::execute(real_ffmpeg(),
                                   {"-v", "error", "-f", "lavfi", "-i",
                                    "sine=f=1000:r=48000:d=10,volume=0.566,pan=stereo|c0=c0|c1=c0",
                                    "-c:a", "pcm_f32le", file}),
                 0);
        Studio studio(folder);
        const auto [source, length] = import_audio(studio.path, studio.state(), file, NEVER, {});
        // The clip plays the whole source from frame 0 at unit gain, so the mix is the file itself
        // and both meters hear the same audio.
        studio.project.state()["clips"].push_back(Json{{"id", uid()},
                                                       {"source", source},
                                                       {"offset", 0},
                                                       {"length", length},
                                                       {"at", 0},
                                                       {"track", studio.track()},
                                                       {"gain", 1.0},
                                                       {"name", "Seno"}});
        studio.project.save();
        QList<int> reported;
        const Loudness ours = measure_loudness(studio.path, studio.state(), 0, length, NEVER,
                                               [&](int p) { reported << p; });
        const Loudness alone = ffmpeg_alone(file);
        QVERIFY2(std::fabs(ours.integrated - alone.integrated) <= 0.5,
                 qPrintable(QString("%1 vs %2").arg(ours.integrated).arg(alone.integrated)));
        // Held to the known level as well as to the peer, so that an error common to both meters
        // would still show.
        QVERIFY2(std::fabs(ours.integrated + 23) <= 0.5,
                 qPrintable(QString::number(ours.integrated)));
        QVERIFY(ours.range <= 1);
        QVERIFY(!ours.silent);
        QCOMPARE(reported.last(), 100);
    }

    void stretch_of_the_mix_data() {
        QTest::addColumn<qint64>("start");
        QTest::addColumn<qint64>("end");
        QTest::addColumn<double>("amplitude"); // of the part measured
        // The amplitude has to be that of the clip lying in the stretch. The halves are 20 dB
        // apart, so reading the wrong one misses the 0.5 tolerance by far.
        QTest::newRow("the quiet second half") << qint64(3 * S) << qint64(6 * S) << 0.05;
        QTest::newRow("the loud first half") << qint64(0) << qint64(3 * S) << 0.5;
    }
    void stretch_of_the_mix() {
        QFETCH(qint64, start);
        QFETCH(qint64, end);
        QFETCH(double, amplitude);
        const QString folder = scratch_.fresh_folder();
        Studio studio(folder);
        studio.add_clip(sine(3 * S, 1, 1000, S, 0.5));
        studio.add_clip(sine(3 * S, 1, 1000, S, 0.05), 3 * S);
        const Loudness ours = measure_loudness(studio.path, studio.state(), start, end, NEVER, {});
        // The peer: the same stretch made on its own and measured by ffmpeg alone.
        Studio alone(scratch_.fresh_folder());
        alone.add_clip(sine(end - start, 1, 1000, S, amplitude));
        const QString wav = folder + "/trecho.wav";
        render(alone.path, alone.state(), wav, 0, end - start, NEVER, {});
        const Loudness peer = ffmpeg_alone(wav);
        QVERIFY2(std::fabs(ours.integrated - peer.integrated) <= 0.5,
                 qPrintable(QString("%1 vs %2").arg(ours.integrated).arg(peer.integrated)));
        // A sine's true peak is its amplitude: 0.5 gives -6.02 dBTP and 0.05 gives -26.02.
        QVERIFY(std::fabs(ours.true_peak - 20 * std::log10(amplitude)) <= 0.5);
    }

    void silence_data() {
        QTest::addColumn<qint64>("frames");
        QTest::addColumn<float>("level");
        QTest::newRow("a silent clip") << qint64(2 * S) << 0.0f;
        // 0.00001 is -100 dBFS, under the absolute gate of -70 LUFS, so samples that are not zero
        // must still count as silent.
        QTest::newRow("far below the gate") << qint64(2 * S) << 0.00001f;
        QTest::newRow("no frames") << qint64(0) << 0.5f;
    }
    void silence() {
        QFETCH(qint64, frames);
        QFETCH(float, level);
        Studio studio(scratch_.fresh_folder());
        // The clip keeps at least one frame even in the row without frames. There the stretch
        // measured is 0 to 0, and the silence comes from its being empty, not from the level of
        // 0.5.
        studio.add_clip(constant(std::max<qint64>(frames, 1), 2, level));
        QVERIFY(measure_loudness(studio.path, studio.state(), 0, frames, NEVER, {}).silent);
    }

    // The range of a mix whose level steps, as libebur128 reads the same mix rendered; the
    // measurement writes no file of its own.
    void range_of_the_mix() {
        const QString folder = scratch_.fresh_folder();
        Studio studio(folder);
        // The three levels are -20, -8 and -34 dBFS. Their mean power, (0.01 + 0.16 + 0.0004) / 3,
        // is about -12.5 dB, which puts the range's gate, 20 LU lower, at -32.5: the last part
        // drops out and the range is the step from 0.1 to 0.4, 12.04 LU.
        studio.add_clip(sine(12 * S, 1, 1000, S, 0.1));
        studio.add_clip(sine(12 * S, 1, 1000, S, 0.4), 12 * S);
        studio.add_clip(sine(12 * S, 1, 1000, S, 0.02), 24 * S);
        const Loudness ours = measure_loudness(studio.path, studio.state(), 0, 36 * S, NEVER, {});
        // Looked at before render runs, so that anything found comes from the measurement.
        QCOMPARE(scratch_.take_leftovers(), QStringList());
        const QString wav = folder + "/mix.wav";
        render(studio.path, studio.state(), wav, 0, 36 * S, NEVER, {});
        const std::optional<Loudness> peer = ebur128_of_file(wav, int(S), 2);
        QVERIFY(peer);
        const QString seen = QString("ours %1 LU %2 LUFS, libebur128 %3 LU %4 LUFS")
                                 .arg(ours.range)
                                 .arg(ours.integrated)
                                 .arg(peer->range)
                                 .arg(peer->integrated);
        QVERIFY2(std::fabs(ours.range - peer->range) <= 0.1, qPrintable(seen));
        // The quietest part falls below the relative gate.
        QVERIFY2(std::fabs(ours.range - 20 * std::log10(0.4 / 0.1)) <= 0.1, qPrintable(seen));
        // libebur128 returns unrounded figures, which allows a far tighter tolerance than ffmpeg's
        // summary, printed in tenths.
        QVERIFY2(std::fabs(ours.integrated - peer->integrated) <= 1e-3, qPrintable(seen));
        QVERIFY2(std::fabs(ours.true_peak - peer->true_peak) <= 0.05, qPrintable(seen));
    }

    void cancelled_leaves_nothing() {
        Studio studio(scratch_.fresh_folder());
        studio.add_clip(sine(20 * S, 1, 440, S, 0.3));
        // Raised before the call, so the measurement has to notice it and throw Cancelled. That no
        // folder stays behind is checked by cleanup().
        const std::atomic<bool> cancel{true};
        QVERIFY_THROWS_EXCEPTION(
            Cancelled, measure_loudness(studio.path, studio.state(), 0, 20 * S, cancel, {}));
    }
};

// Runs on a QCoreApplication, so no display is needed. The moc include after it is required
// because the Q_OBJECT class is defined in a source file.
QTEST_GUILESS_MAIN(TestLoudness)
#include "test_loudness.moc"
