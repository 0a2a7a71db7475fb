// Voice treatment and silence search on one track, with the real ffmpeg.

#include "test_ffmpeg_fixtures.h"

#include "audio/segments.h"
#include "audio/treatment.h"

#include <QRegularExpression>

using namespace vesk;
using namespace vesk::test;

using Regions = std::vector<std::pair<std::int64_t, std::int64_t>>;
// Lets the data tables carry Regions in a column. Each pair is a start and an end in frames on the
// project's timeline, not counted from the searched range's start.
Q_DECLARE_METATYPE(Regions)

namespace {

// A 1 kHz square wave: its peak is exactly `level`, whatever the window.
AudioBuffer square(std::int64_t frames, float level, int rate = 48000) {
    AudioBuffer out(frames, 1);
    // Half a period in frames: 24 at 48000 Hz, so a period of 48 frames gives 1 kHz. The lower
    // bound of 1 keeps the division below from dividing by zero at rates under 2000.
    const std::int64_t half = std::max(1, rate / 2000);
    for (std::int64_t i = 0; i < frames; ++i)
        out.at(i, 0) = (i / half) % 2 ? -level : level;
    return out;
}

// Audio from a layout such as "L2 S1 L6.5": L speech-like tone, Q quiet tone (-29 dBFS RMS),
// S below -40 dBFS, each for the given seconds.
AudioBuffer layout(const QString& text, int rate) {
    AudioBuffer out(0, 1);
    for (const QString& part : text.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        // Rounded, not truncated: a product such as 0.58 * 48000 may land a hair under 27840, and
        // one lost frame would shift the boundaries the expected regions are worked out from.
        const auto frames = std::int64_t(std::llround(part.mid(1).toDouble() * rate));
        const double amplitude = part[0] == QLatin1Char('L')   ? 0.3
                                 : part[0] == QLatin1Char('Q') ? 0.05
                                                               : 0.005;
        const AudioBuffer piece = sine(frames, 1, 440, rate, amplitude);
        // Appending samples is enough because both buffers have one channel. The frame count is
        // kept apart from the samples and has to grow with them.
        out.samples.insert(out.samples.end(), piece.samples.begin(), piece.samples.end());
        out.frames += frames;
    }
    return out;
}

// What stands before VESK_NORMALIZE runs in the first pass, what follows it runs in the second,
// behind the gain worked out from the measured peak.
const QString WORKED_CHAIN = QStringLiteral(
    "highpass=f=80,afftdn=nf=-25,VESK_NORMALIZE,alimiter=limit=0.891251:level=0:latency=1");
// The limit 0.891251 is -1 dBFS, the same level the peak normalisation aims at.
const QString LIMITER = QStringLiteral("alimiter=limit=0.891251:level=0:latency=1");

} // namespace

class TestTreatment final : public QObject {
    Q_OBJECT

    Scratch scratch_;
    // Bound to a member of scratch_, so scratch_ has to stay declared before it.
    const QString& tmp_ = scratch_.tmp;

    QString fresh_folder() { return scratch_.fresh_folder(); }

private slots:
    void initTestCase() {
        // An empty text means everything needed is there. A failure here makes Qt Test skip the
        // test functions, instead of failing each for want of ffmpeg.
        const QString missing = scratch_.prepare_for_ffmpeg();
        QVERIFY2(missing.isEmpty(), qPrintable(missing));
    }

    // No "vesk-effect-" folder or anything else may stay behind.
    void cleanup() { QCOMPARE(scratch_.take_leftovers(), QStringList()); }

    void normalization_data() {
        QTest::addColumn<QString>("chain");
        QTest::addColumn<float>("level");
        QTest::addColumn<QString>("first");  // the first pass's filter; empty: no first pass
        QTest::addColumn<QString>("second"); // a pattern for the second pass's filter
        QTest::addColumn<double>("peak");    // of the stored result

        // The range holds 24000 frames. The high-pass becomes a linear-phase equalizer with the
        // gain curve of a second-order high-pass, 0.707 at 80 Hz. Its delay is 2400.5 / 48000 s,
        // so 2400 frames of padding go in at the end and 2400 come off the start; afftdn gets the
        // same with 1200. Both keep the sound in place, and the last trim holds the length at
        // 24000.
        QTest::newRow("worked example splits at the token")
            << WORKED_CHAIN << 0.5f
            << "apad=pad_len=2400,firequalizer=delay=0.0500104166667:accuracy=5:scale=linlin:"
               "gain='(f/80)^2/sqrt((1-(f/80)^2)^2+((f/80)/0.707)^2)',atrim=start_sample=2400,"
               "asetpts=PTS-2400/SR/TB,apad=pad_len=1200,afftdn=nf=-25,atrim=start_sample=1200,"
               "asetpts=PTS-1200/SR/TB,atrim=end_sample=24000"
            << "volume=\\d+\\.\\d+,alimiter=limit=0\\.891251:level=0:latency=1" << 0.891251;
        // With nothing before the token the first pass still has to run to measure the peak, so
        // its filter is anull. The gain is 0.891251 / 0.5 = 1.782502. The expected filter is
        // escaped because its dots would match any character.
        QTest::newRow("token first, peak 0.5")
            << "VESK_NORMALIZE," + LIMITER << 0.5f << "anull"
            << QRegularExpression::escape("volume=1.782502," + LIMITER) << 0.891251;
        // Here the gain is 0.891251 / 0.25 = 3.565004, and nothing follows it in the second pass.
        QTest::newRow("token alone, peak 0.25") << "VESK_NORMALIZE" << 0.25f << "anull"
                                                << "volume=3\\.565004" << 0.891251;
        // A peak of 0 gives no quotient to use, so the gain stays at 1 and the silence stays
        // silence.
        QTest::newRow("silent range") << "VESK_NORMALIZE" << 0.0f << "anull"
                                      << "volume=1" << 0.0;
        // Without the token there is nothing to measure: the whole chain goes into the single run,
        // and 0.5 * 0.5 leaves a peak of 0.25.
        QTest::newRow("no token, one pass") << "anull,volume=0.5" << 0.5f << ""
                                            << "anull,volume=0\\.5" << 0.25;
    }

    // The filter each pass applies, and the level that comes back.
    void normalization() {
        QFETCH(QString, chain);
        QFETCH(float, level);
        QFETCH(QString, first);
        QFETCH(QString, second);
        QFETCH(double, peak);
        const QString folder = fresh_folder();
        Studio studio(folder);
        // The clip reaches 12000 frames beyond the range on both sides, so a wrong start or end
        // would not show as silence; the length is checked on its own below.
        studio.add_clip(square(48000, level));
        const std::atomic<bool> cancel{false};
        // Has to be in place before the treatment starts, since the checks below read the argument
        // list of each ffmpeg run from it.
        FfmpegSpy spy(folder);
        const auto [source, length] = process_audio(studio.path, studio.state(), 12000, 36000,
                                                    studio.track(), chain, cancel, {});

        const QList<QStringList> runs = spy.runs();
        // The last pass is the import itself: its output goes straight into the project.
        QCOMPARE(runs.size(), first.isEmpty() ? 1 : 2);
        QCOMPARE(runs.last().last(), QStringLiteral("pipe:1"));
        // The track comes rendered on the first pass's standard input; each pass after it reads
        // what the one before it wrote, in a work folder.
        QCOMPARE(option_value(runs[0], QStringLiteral("-i")), QStringLiteral("pipe:0"));
        for (qsizetype i = 1; i < runs.size(); ++i) {
            const QString input = option_value(runs[i], QStringLiteral("-i"));
            QVERIFY2(input.startsWith(tmp_ + QStringLiteral("/vesk-effect-")), qPrintable(input));
            // A run's last argument is its output, so this ties each pass to the file the one
            // before it wrote.
            QCOMPARE(input, runs[i - 1].last());
        }
        if (!first.isEmpty())
            QCOMPARE(option_value(runs[0], QStringLiteral("-af")), first);
        const QStringList pass = runs[first.isEmpty() ? 0 : 1];
        const QString filter = option_value(pass, QStringLiteral("-af"));
        // Anchored so that the whole filter has to match: the plain pattern volume=1 of the silent
        // row would otherwise also accept volume=1.78.
        QVERIFY2(QRegularExpression(QRegularExpression::anchoredPattern(second))
                     .match(filter)
                     .hasMatch(),
                 qPrintable(filter));

        QCOMPARE(length, 24000);
        const AudioBuffer result = studio.project.read_source(source, 0, length);
        // The clip has one channel, yet the stored result has two.
        QCOMPARE(result.channels, 2);
        QVERIFY2(std::fabs(largest(result) - peak) < 1e-3,
                 qPrintable(QString::number(largest(result))));
    }

    // A file of an older version may hold NaN and infinite samples: the peak normalisation sees
    // silence there, and the rest of the result keeps its sound.
    void normalization_over_invalid_samples() {
        const QString folder = fresh_folder();
        Studio studio(folder);
        AudioBuffer audio = square(48000, 0.5f);
        // Both frames lie inside the treated range, at 8000 and 8001 of the result.
        audio.at(20000, 0) = std::numeric_limits<float>::quiet_NaN();
        audio.at(20001, 0) = std::numeric_limits<float>::infinity();
        studio.add_clip(audio);
        const std::atomic<bool> cancel{false};
        const auto [source, length] = process_audio(studio.path, studio.state(), 12000, 36000,
                                                    studio.track(), "VESK_NORMALIZE", cancel, {});
        QCOMPARE(length, 24000);
        const AudioBuffer result = studio.project.read_source(source, 0, length);
        // The result from 9000 on, about 1000 frames after the invalid samples. The peak of the
        // whole result could come from the sound before them; this part shows that what follows
        // also kept its level.
        AudioBuffer after(length - 9000, 2);
        std::copy(result.row(9000), result.row(length), after.samples.begin());
        QVERIFY2(std::fabs(largest(result) - 0.891251f) < 1e-3,
                 qPrintable(QString::number(largest(result))));
        QVERIFY2(std::fabs(largest(after) - 0.891251f) < 1e-3,
                 qPrintable(QString::number(largest(after))));
    }

    // Only the treated track's clips, at their clip gain, reach the filters.
    void process_one_track_only() {
        const QString folder = fresh_folder();
        Studio studio(folder);
        const std::string other = studio.add_track(QStringLiteral("Música"));
        // Expected level: 0.8 at a clip gain of 0.5 is 0.4. The track gain of 0.25 would bring it
        // down to 0.1, and the other track's 0.9 would add to it.
        studio.add_clip(square(24000, 0.8f), 0, studio.track(), 0.5);
        studio.add_clip(square(48000, 0.9f), 0, other);
        Json& target = studio.project.state()["tracks"][0];
        target["mute"] = true;
        target["gain"] = 0.25;
        target["pan"] = -1.0;
        studio.project.state()["tracks"][1]["solo"] = true;
        // The treatment is given both the project's path and its state, so the edited settings are
        // written out before it runs.
        studio.project.save();
        const std::atomic<bool> cancel{false};
        const auto [source, length] =
            process_audio(studio.path, studio.state(), 0, 24000, studio.track(),
                          QStringLiteral("anull"), cancel, {});
        QCOMPARE(length, 24000);
        const AudioBuffer result = studio.project.read_source(source, 0, length);
        // Checked over both channels, so a pan to the left that took effect would show as a quiet
        // right channel.
        for (const float s : result.samples)
            QCOMPARE(std::fabs(s), 0.4f);
    }

    void lowered_pauses_data() {
        QTest::addColumn<int>("processes");
        QTest::newRow("in one pass") << 1;
        QTest::newRow("in segments") << 3;
    }

    // The pauses' element lowers its stretches, counted from the range's start, before any
    // filter reads them: held at the depth, reached and left in smooth ramps outside them, unity
    // elsewhere, the same in segments as in one pass.
    void lowered_pauses() {
        QFETCH(int, processes);
        // A square wave keeps the same absolute value from sample to sample, so dividing the
        // output by 0.5 gives the gain at any single frame.
        Studio studio(fresh_folder());
        studio.add_clip(square(48000 * 5, 0.5f));
        const std::atomic<bool> cancel{false};
        // Segments of 1 s put joins at 1 s and 2 s of the range, right where the first pause's
        // ramps meet its held part. With one process the same tuning does not split.
        const SegmentTuning tuning{.length = 1, .lead_in = 0.5, .processes = processes};
        // The range starts 0.25 s into the clip, so stretches counted from the project's start
        // would come out shifted and miss the points checked below.
        const std::int64_t start = 12000, end = start + 4 * 48000;
        // Lowers by 12 dB with ramps of 0.04 s. The first ramp runs from 0.96 to 1 s and the way
        // back from 2 to 2.04 s. The second stretch ends at 4.04 s, past the 4 s range, and must
        // still be held up to the end.
        const auto [source, length] =
            process_audio(studio.path, studio.state(), start, end, studio.track(),
                          QStringLiteral("VESK_PAUSES=12:0.04:1-2:3.5-4.04,volume=1"), cancel, {},
                          tuning);
        QCOMPARE(length, end - start);
        const AudioBuffer out = studio.project.read_source(source, 0, length);
        const auto gain_at = [&out](std::int64_t frame) {
            return 20 * std::log10(std::fabs(out.at(frame, 0)) / 0.5);
        };
        const auto gain = [&](double seconds) { return gain_at(std::llround(seconds * 48000)); };
        struct Expected {
            double at, lowest, highest;
        };
        // Points inside a ramp only have to lie strictly between unity and the full depth, which
        // leaves the ramp's exact shape free.
        for (const auto& [at, lowest, highest] : {
                 Expected{0.95, 0, 0},        // before the first ramp
                 Expected{0.98, -11.9, -0.1}, // going down to the pause
                 Expected{1.5, -12, -12},     // held
                 Expected{2.02, -11.9, -0.1}, // coming back after it
                 Expected{2.05, 0, 0},        // the next word
                 Expected{3.99, -12, -12},    // a stretch past the range's end
             })
            QVERIFY2(gain(at) >= lowest - 0.01 && gain(at) <= highest + 0.01,
                     qPrintable(QStringLiteral("%1 s: %2 dB").arg(at).arg(gain(at))));
        // No step anywhere: the ramps are smooth to the sample.
        double steepest = 0;
        // A ramp of 12 dB over 1920 frames moves about 0.006 dB per frame on average, so 0.02
        // leaves room for a curved ramp but catches a jump at an edge or at a segment join.
        for (std::int64_t i = 1; i < length; ++i)
            steepest = std::max(steepest, std::fabs(gain_at(i) - gain_at(i - 1)));
        QVERIFY2(steepest < 0.02, qPrintable(QString::number(steepest)));
    }

    void silences_data() {
        QTest::addColumn<int>("rate");
        QTest::addColumn<QString>("audio");
        QTest::addColumn<qint64>("start");
        QTest::addColumn<qint64>("end");
        QTest::addColumn<double>("threshold_db");
        QTest::addColumn<double>("minimum");
        QTest::addColumn<Regions>("expected");

        const QString worked = QStringLiteral("L2 S1 L6.5 S0.5");
        // The pause spans 96000 to 144000. A margin of 0.08 s, 3840 frames, is left at each side:
        // 99840 to 140160. The closing 0.5 s is under the minimum of 0.6.
        QTest::newRow("worked example") << 48000 << worked << qint64(0) << qint64(480000) << -40.0
                                        << 0.6 << Regions{{99840, 140160}};
        // Now the closing silence counts too. It starts at 456000 + 3840 = 459840 and runs to the
        // range's end, where no margin is taken off.
        QTest::newRow("worked example, minimum 0.4")
            << 48000 << worked << qint64(0) << qint64(480000) << -40.0 << 0.4
            << Regions{{99840, 140160}, {459840, 480000}};
        // The margin is a time, not a number of frames: 0.08 s is 3528 frames here and 7680 in the
        // next row.
        QTest::newRow("margins at 44100") << 44100 << "L1 S1 L1" << qint64(0) << qint64(132300)
                                          << -40.0 << 0.6 << Regions{{47628, 84672}};
        QTest::newRow("margins at 96000") << 96000 << "L1 S1 L1" << qint64(0) << qint64(288000)
                                          << -40.0 << 0.6 << Regions{{103680, 184320}};
        // Unlike the range's end, its start does get the margin: 24000 + 3840 = 27840.
        QTest::newRow("silence from the range's start")
            << 48000 << "S1 L1" << qint64(24000) << qint64(96000) << -40.0 << 0.4
            << Regions{{27840, 44160}};
        // The minimum is compared with the pause before the margins come off: 0.6 s qualifies
        // although only 0.44 s of it is returned.
        QTest::newRow("exactly the minimum") << 48000 << "L1 S0.6 L1" << qint64(0) << qint64(124800)
                                             << -40.0 << 0.6 << Regions{{51840, 72960}};
        QTest::newRow("just under the minimum")
            << 48000 << "L1 S0.58 L1" << qint64(0) << qint64(123840) << -40.0 << 0.6 << Regions{};
        // The pause passes the minimum, but two margins of 0.08 s use up its 0.16 s and leave
        // nothing to return.
        QTest::newRow("too short for the margins")
            << 48000 << "L1 S0.16 L1" << qint64(0) << qint64(103680) << -40.0 << 0.1 << Regions{};
        QTest::newRow("range shorter than one window")
            << 48000 << "S1" << qint64(0) << qint64(500) << -40.0 << 0.001 << Regions{};
        QTest::newRow("quiet speech is not silence at -40 dB")
            << 48000 << "L1 Q1 L1" << qint64(0) << qint64(144000) << -40.0 << 0.6 << Regions{};
        // The same audio as the row above; only the threshold moves past the -29 dBFS of the quiet
        // tone.
        QTest::newRow("quiet speech is silence at -20 dB")
            << 48000 << "L1 Q1 L1" << qint64(0) << qint64(144000) << -20.0 << 0.6
            << Regions{{51840, 92160}};
    }

    void silences() {
        QFETCH(int, rate);
        QFETCH(QString, audio);
        QFETCH(qint64, start);
        QFETCH(qint64, end);
        QFETCH(double, threshold_db);
        QFETCH(double, minimum);
        QFETCH(Regions, expected);
        Studio studio(fresh_folder(), rate);
        studio.add_clip(layout(audio, rate));
        const std::atomic<bool> cancel{false};
        QList<int> seen;
        const Regions found =
            find_silences(studio.path, studio.state(), start, end, studio.track(), threshold_db,
                          minimum, cancel, [&seen](int p) { seen.append(p); });
        QCOMPARE(found, expected);
        // Progress starts at 0, does not go back and stays under 100 when the search returns.
        QVERIFY(!seen.isEmpty() && seen.first() == 0);
        QVERIFY(std::is_sorted(seen.begin(), seen.end()) && seen.last() < 100);
    }

    void silences_of_one_track_data() {
        QTest::addColumn<QString>("setting");
        QTest::addColumn<double>("threshold_db");
        QTest::newRow("track muted") << "mute" << -40.0;
        // With the gain applied the whole track would be silent and the region would cover the
        // entire range.
        QTest::newRow("track gain 0") << "gain" << -40.0;
        // Panned hard right the tone's level over both channels falls below -15 dBFS.
        QTest::newRow("track panned right") << "pan" << -15.0;
        QTest::newRow("another track solo") << "solo" << -40.0;
    }

    // The track's own settings and the other tracks (one sounding over the pause) change nothing.
    void silences_of_one_track() {
        QFETCH(QString, setting);
        QFETCH(double, threshold_db);
        Studio studio(fresh_folder());
        const std::string other = studio.add_track(QStringLiteral("Música"));
        studio.add_clip(layout(QStringLiteral("L2 S1 L6.5 S0.5"), 48000));
        // One second from frame 96000, exactly over the pause of the searched track: if it were
        // mixed in, the pause would not be found.
        studio.add_clip(sine(48000, 1, 440, 48000, 0.3), 96000, other);
        Json& target = studio.project.state()["tracks"][0];
        if (setting == QLatin1String("mute"))
            target["mute"] = true;
        else if (setting == QLatin1String("gain"))
            target["gain"] = 0.0;
        else if (setting == QLatin1String("pan"))
            target["pan"] = 1.0;
        else
            studio.project.state()["tracks"][1]["solo"] = true;
        studio.project.save();
        const std::atomic<bool> cancel{false};
        // The same region as the worked example. The parentheses keep the commas inside the braces
        // from being read as separate macro arguments.
        QCOMPARE(find_silences(studio.path, studio.state(), 0, 480000, studio.track(), threshold_db,
                               0.6, cancel, {}),
                 (Regions{{99840, 140160}}));
    }

    void stopped_data() {
        QTest::addColumn<QString>("operation");
        QTest::addColumn<QString>("chain");
        QTest::addColumn<int>("cancel_at"); // the progress call that sets the flag; 0: never
        QTest::newRow("treatment cancelled while rendering") << "process"
                                                             << "anull" << 1;
        // The render of four seconds reports four times; what follows sees the flag.
        QTest::newRow("treatment cancelled while ffmpeg runs") << "process"
                                                               << "VESK_NORMALIZE" << 4;
        // The render uses up four reports, so the fifth is the first one that comes after it.
        QTest::newRow("treatment cancelled while importing") << "process"
                                                             << "VESK_NORMALIZE" << 5;
        QTest::newRow("treatment with a filter ffmpeg refuses") << "process"
                                                                << "semfiltro=1" << 0;
        QTest::newRow("silence search cancelled") << "silences"
                                                  << "" << 1;
    }

    // Cancelled or failed, nothing is added to the project.
    void stopped() {
        QFETCH(QString, operation);
        QFETCH(QString, chain);
        QFETCH(int, cancel_at);
        Studio studio(fresh_folder());
        studio.add_clip(layout(QStringLiteral("L2 S1 L1"), 48000));
        // Counted after the clip is added, so that only what the job itself leaves behind would
        // change the numbers.
        const std::int64_t sources = studio.count("sources");
        const std::int64_t blocks = studio.count("blocks");
        std::atomic<bool> cancel{false};
        int calls = 0;
        const auto progress = [&](int) {
            // Calls are counted from 1, so a cancel_at of 0 never matches and the flag stays
            // unset.
            if (++calls == cancel_at)
                cancel = true;
        };
        try {
            if (operation == QLatin1String("process"))
                process_audio(studio.path, studio.state(), 0, 192000, studio.track(), chain, cancel,
                              progress);
            else
                find_silences(studio.path, studio.state(), 0, 192000, studio.track(), -40, 0.6,
                              cancel, progress);
            // QFAIL records the failure and returns from the function, so a job that ends normally
            // does not reach the checks below.
            QFAIL("the job ran to its end");
        } catch (const Cancelled&) {
            QVERIFY(cancel_at > 0);
        } catch (const Error& e) {
            // An error is right only for the row that never cancels, and its text has to name the
            // refused filter, so that a failure for another reason does not pass.
            QVERIFY2(cancel_at == 0, qPrintable(e.message()));
            QVERIFY2(e.message().contains(QStringLiteral("semfiltro")), qPrintable(e.message()));
        }
        QCOMPARE(studio.count("sources"), sources);
        QCOMPARE(studio.count("blocks"), blocks);
    }
};

QTEST_GUILESS_MAIN(TestTreatment)
#include "test_treatment.moc"
