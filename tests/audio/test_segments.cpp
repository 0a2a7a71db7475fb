// The voice treatment's first pass in segments on several ffmpeg processes, with the real ffmpeg:
// the plan, the result against the one-pass result, the climb of the progress, a cancellation and
// a failing segment.

#include "syllables.h"
#include "test_ffmpeg_fixtures.h"

#include "audio/segments.h"
#include "audio/treatment.h"

#include <QDirIterator>

#include <numbers>

using namespace vesk;
using namespace vesk::test;

using Plan = std::vector<Segment>;
// Registering the type lets a Plan travel through QVariant, which the `expected` column of
// plan_data depends on.
Q_DECLARE_METATYPE(Plan)

namespace {

// The limit is -1 dB as a linear amplitude: 10^(-1/20) = 0.891251. level=0 turns off the limiter's
// automatic output level, and latency=1 takes out its look-ahead delay, so the samples keep their
// place in time.
const QString LIMITER = QStringLiteral("alimiter=limit=0.891251:level=0:latency=1");
const QString COMPRESSOR =
    QStringLiteral("acompressor=threshold=0.125:ratio=3:attack=10:release=150:makeup=1.5");
const QString EQUALIZERS =
    QStringLiteral("equalizer=f=180:t=q:w=1:g=-1,equalizer=f=3000:t=q:w=1:g=2");
// The dialog's "Narração" and "Aula".
const QString NARRATION = QStringLiteral("highpass=f=80,") + EQUALIZERS + QLatin1Char(',') +
                          COMPRESSOR + QStringLiteral(",deesser=i=0.3:m=0.5:f=0.5,volume=2dB,") +
                          LIMITER;
const QString LESSON = QStringLiteral("highpass=f=80,afftdn=nf=-25,") + EQUALIZERS +
                       QLatin1Char(',') + COMPRESSOR + QStringLiteral(",volume=2dB,") + LIMITER;

// Speech-like audio: voiced syllables of a buzz at 100 to 220 Hz in phrases, pauses of faint
// noise between them, so that gates, compressors and the noise reduction all move.
AudioBuffer speech(std::int64_t frames, int rate) {
    AudioBuffer out(frames, 1);
    Syllables voice(rate, {.pause_tenths = 12, .floor = 0.0005, .floor_under_voice = false});
    for (std::int64_t i = 0; i < frames; ++i)
        out.at(i, 0) = float(voice.next());
    return out;
}

// Points VESK_FFMPEG at a wrapper of the real ffmpeg (with `extra` arguments in front) that
// leaves a file for every run that is a segment of a first pass: runs at once cannot share one
// record. Restores the environment when it goes away.
class SegmentCounter {
public:
    explicit SegmentCounter(const QString& folder, const QString& extra = {})
        : runs_(folder + QStringLiteral("/segments")),
          script_(folder + QStringLiteral("/ffmpeg-segments"),
                  QStringLiteral("case \"$*\" in *asetpts=PTS+*) : > '%1/'$$;; esac\n"
                                 "exec '%2' %3 \"$@\"\n")
                      .arg(runs_, real_ffmpeg(), extra)) {
        QDir().mkpath(runs_);
    }

    qsizetype segments() const { return entries(runs_).size(); }

private:
    QString runs_;
    FfmpegStandIn script_;
};

// The one-pass result: a single process never splits.
constexpr SegmentTuning SERIAL{0, 0, 1};

} // namespace

class TestSegments final : public QObject {
    Q_OBJECT

    Scratch scratch_;

private slots:
    void initTestCase() {
        const QString missing = scratch_.prepare_for_ffmpeg();
        QVERIFY2(missing.isEmpty(), qPrintable(missing));
    }

    void cleanup() {
        QCOMPARE(ffmpeg_children(), 0);
        QCOMPARE(scratch_.take_leftovers(), QStringList());
    }

    void plan_data() {
        QTest::addColumn<qint64>("start");
        QTest::addColumn<qint64>("end");
        QTest::addColumn<qint64>("length");
        QTest::addColumn<qint64>("lead_in");
        QTest::addColumn<int>("processes");
        QTest::addColumn<Plan>("expected");

        QTest::newRow("shorter than one segment") << qint64(0) << qint64(90) << qint64(100)
                                                  << qint64(10) << 4 << Plan{};
        QTest::newRow("shorter than two segments") << qint64(0) << qint64(199) << qint64(100)
                                                   << qint64(10) << 4 << Plan{};
        QTest::newRow("one process") << qint64(0) << qint64(1000) << qint64(100) << qint64(10)
                                     << 1 << Plan{};
        // The four numbers are where reading starts, where the kept part starts and ends, and
        // where reading ends. With a lead-in of 10 and a tail of 5, the second segment keeps 100
        // to 200 and reads 90 to 205; the first has nothing before it and the last nothing after
        // it.
        QTest::newRow("exact multiple")
            << qint64(0) << qint64(300) << qint64(100) << qint64(10) << 2
            << Plan{{0, 0, 100, 105}, {90, 100, 200, 205}, {190, 200, 300, 300}};
        QTest::newRow("remainder, the last segment ends at the range's end")
            << qint64(0) << qint64(250) << qint64(100) << qint64(10) << 8
            << Plan{{0, 0, 100, 105}, {90, 100, 200, 205}, {190, 200, 250, 250}};
        QTest::newRow("remainder shorter than the tail")
            << qint64(0) << qint64(202) << qint64(100) << qint64(10) << 3
            << Plan{{0, 0, 100, 105}, {90, 100, 200, 202}, {190, 200, 202, 202}};
        // 1100 - 150 = 950 lies before the range, so the second segment reads from 1000.
        QTest::newRow("lead-in clamped to the range's start")
            << qint64(1000) << qint64(1200) << qint64(100) << qint64(150) << 2
            << Plan{{1000, 1000, 1100, 1105}, {1000, 1100, 1200, 1200}};
    }

    // Kept parts follow each other without a gap or an overlap from the start to the end.
    void plan() {
        QFETCH(qint64, start);
        QFETCH(qint64, end);
        QFETCH(qint64, length);
        QFETCH(qint64, lead_in);
        QFETCH(int, processes);
        QFETCH(Plan, expected);
        QCOMPARE(plan_segments(start, end, length, lead_in, 5, processes), expected);
    }

    void figures_data() {
        QTest::addColumn<int>("rate");
        QTest::addColumn<qint64>("grain"); // afftdn's step at that rate
        QTest::addColumn<double>("seconds");
        QTest::addColumn<int>("processes");
        QTest::addColumn<int>("segments");
        QTest::newRow("an hour on 8") << 48000 << qint64(1200) << 3600.0 << 8 << 16;
        QTest::newRow("an hour on 3") << 48000 << qint64(1200) << 3600.0 << 3 << 15;
        // A fourteenth of the hour is 11340000 samples, which is not a multiple of 1102. Rounded
        // down to the grid, the lengths would leave 5880 samples over for a 15th segment, so the
        // row holds only if the length is rounded up.
        QTest::newRow("an hour on 7 at 44100") << 44100 << qint64(1102) << 3600.0 << 7 << 14;
        QTest::newRow("an hour on 8 at 96000") << 96000 << qint64(2400) << 3600.0 << 8 << 16;
        QTest::newRow("ten minutes on 8") << 48000 << qint64(1200) << 600.0 << 8 << 8;
        QTest::newRow("two minutes: no segment under 30 s")
            << 48000 << qint64(1200) << 120.0 << 8 << 4;
        QTest::newRow("under a minute runs whole") << 48000 << qint64(1200) << 59.0 << 8 << 0;
    }

    // Whole rounds of the processes, every segment starting on afftdn's grid.
    void figures() {
        QFETCH(int, rate);
        QFETCH(qint64, grain);
        QFETCH(double, seconds);
        QFETCH(int, processes);
        QFETCH(int, segments);
        const auto frames = std::int64_t(seconds * rate);
        const SegmentFigures f = segment_figures(rate, frames, {0, 0, processes});
        QCOMPARE(f.processes, processes);
        QCOMPARE(f.length % grain, 0);
        QCOMPARE(f.lead_in % grain, 0);
        QCOMPARE(qsizetype(plan_segments(0, frames, f.length, f.lead_in, f.tail, f.processes).size()),
                 qsizetype(segments));
    }

    // A length from the tuning is kept, on the grid.
    void tuned_figures() {
        const SegmentFigures f = segment_figures(44100, 44100 * 3600, {1.2345, 0.0101, 3});
        QCOMPARE(f.length, 1102 * 50);
        QCOMPARE(f.lead_in, 1102);
        QCOMPARE(f.processes, 3);
    }

    void splits_data() {
        QTest::addColumn<QString>("chain");
        QTest::addColumn<bool>("expected");
        QTest::newRow("Narração") << NARRATION << true;
        QTest::newRow("Aula") << LESSON << true;
        QTest::newRow("fades") << "afade=t=in:d=2,afade=t=out:st=50:d=3" << true;
        QTest::newRow("gate") << "agate=threshold=0.01:ratio=2:attack=10:release=250" << true;
        QTest::newRow("loudness follows everything before") << "highpass=f=80,loudnorm" << false;
        QTest::newRow("noise reduction tracking the noise") << "afftdn=nf=-25:tn=1" << false;
        QTest::newRow("changes the length") << "atempo=1.5" << false;
        QTest::newRow("escaped") << "volume=2dB\\,anull" << false;
        QTest::newRow("a quoted expression of the range's time")
            << "volume='1+0.5*between(t,2,4)':eval=frame" << true;
        QTest::newRow("hum notches") << "bandreject=f=60:t=h:w=4,bandreject=f=120:t=h:w=6" << true;
        QTest::newRow("declipping works in windows of its own") << "adeclip" << false;
    }

    void splits() {
        QFETCH(QString, chain);
        QFETCH(bool, expected);
        // The qualified name is needed because the test slot of the same name hides the function
        // inside the class.
        QCOMPARE(vesk::splits(chain), expected);
    }

    void as_one_pass_data() {
        QTest::addColumn<int>("rate");
        QTest::addColumn<QString>("chain");
        QTest::newRow("Narração") << 48000 << NARRATION;
        QTest::newRow("Aula") << 48000 << LESSON;
        QTest::newRow("Aula at 44100") << 44100 << LESSON;
        QTest::newRow("noise reduction, then the peak")
            << 48000 << "highpass=f=80,afftdn=nf=-25,VESK_NORMALIZE," + LIMITER;
        QTest::newRow("gate and de-esser, fades in the middle")
            << 48000
            << "agate=threshold=0.01:ratio=2:attack=10:release=250,deesser=i=0.3:m=0.5:f=0.5,"
               "afade=t=in:d=25,afade=t=out:st=100:d=30";
        // What the automatic treatment puts together for a noisy take with hum and a quiet
        // phrase: its levelling follows the range's time across the joins.
        QTest::newRow("automatic")
            << 48000
            << "bandreject=f=60:t=h:w=4,afftdn=nr=15:nf=-40,deesser=i=0.4:m=0.5:f=0.5,"
               "volume='1+1.5*between(t,30.05,61.5)':eval=frame,volume=6.5dB," + LIMITER;
        // Its loudness measured over the parts as over the one file.
        QTest::newRow("automatic, levelled to its loudness")
            << 44100 << "bandreject=f=50:t=h:w=4,afftdn=nr=10:nf=-50,VESK_LOUDNESS," + LIMITER;
    }

    // Three minutes in segments of 20 s come out as in one pass, to the last sample.
    void as_one_pass() {
        QFETCH(int, rate);
        QFETCH(QString, chain);
        const QString folder = scratch_.fresh_folder();
        Studio studio(folder, rate);
        const std::int64_t frames = std::int64_t(rate) * 180;
        studio.add_clip(speech(frames, rate));
        const std::atomic<bool> cancel{false};
        const std::int64_t start = rate / 3; // the range need not start with the clip
        const std::int64_t end = frames - rate / 7;

        std::pair<std::string, std::int64_t> serial;
        {
            serial = process_audio(studio.path, studio.state(), start, end, studio.track(), chain,
                                   cancel, {}, SERIAL);
        }
        QList<int> seen;
        std::pair<std::string, std::int64_t> split;
        {
            const SegmentCounter counter(folder);
            split = process_audio(studio.path, studio.state(), start, end, studio.track(), chain,
                                  cancel, [&seen](int p) { seen.append(p); }, {20, 5, 3});
            QCOMPARE(counter.segments(), 9);
        }
        QCOMPARE(serial.second, end - start);
        QCOMPARE(split.second, end - start);
        QVERIFY(std::is_sorted(seen.begin(), seen.end()));
        QCOMPARE(seen.last(), 100);

        const AudioBuffer a = studio.project.read_source(serial.first, 0, serial.second);
        const AudioBuffer b = studio.project.read_source(split.first, 0, split.second);
        double largest_difference = 0, sum = 0;
        for (std::size_t i = 0; i < a.samples.size(); ++i) {
            const double d = std::fabs(double(a.samples[i]) - double(b.samples[i]));
            largest_difference = std::max(largest_difference, d);
            sum += d * d;
        }
        const double rms = std::sqrt(sum / double(a.samples.size()));
        QVERIFY2(largest_difference <= std::pow(10.0, -70.0 / 20),
                 qPrintable(QString::number(20 * std::log10(largest_difference))));
        QVERIFY2(rms <= std::pow(10.0, -90.0 / 20), qPrintable(QString::number(rms)));
    }

    // Read at the pace of real time, the segments are seen growing: the climb never waits for a
    // whole segment to end.
    void progress_climbs() {
        const QString folder = scratch_.fresh_folder();
        Studio studio(folder);
        studio.add_clip(speech(48000 * 8, 48000));
        const std::atomic<bool> cancel{false};
        const SegmentCounter counter(folder, QStringLiteral("-re"));
        QList<int> seen;
        process_audio(studio.path, studio.state(), 0, 48000 * 8, studio.track(),
                      QStringLiteral("highpass=f=80"), cancel, [&seen](int p) { seen.append(p); },
                      {2, 0.5, 2});
        QCOMPARE(counter.segments(), 4);
        QVERIFY(std::is_sorted(seen.begin(), seen.end()));
        // 2 rounds of 2.5 s of audio: a report at least every few hundred milliseconds.
        const auto within = std::count_if(seen.begin(), seen.end(),
                                          [](int p) { return p > 0 && p < 50; });
        QVERIFY2(within >= 8, qPrintable(QString::number(within)));
    }

    void stopped_data() {
        QTest::addColumn<bool>("cancelled"); // else one segment's chain fails
        QTest::newRow("cancelled during the segments") << true;
        QTest::newRow("one segment fails") << false;
    }

    // Every process ends, and the project and the temporary folder are as they were.
    void stopped() {
        QFETCH(bool, cancelled);
        const QString folder = scratch_.fresh_folder();
        Studio studio(folder);
        studio.add_clip(speech(48000 * 12, 48000));
        const std::int64_t sources = studio.count("sources");
        const std::int64_t blocks = studio.count("blocks");
        // Real time keeps the other segments running when it happens; the second segment (read
        // from 1.5 s) gets a filter ffmpeg does not know.
        const SegmentCounter counter(folder, QStringLiteral("-re"));
        const QByteArray spied = qgetenv("VESK_FFMPEG");
        const QString wrapper = folder + QStringLiteral("/failing");
        if (!cancelled) {
            QFile f(wrapper);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(QStringLiteral("#!/bin/sh\n"
                                   "for a in \"$@\"; do\n"
                                   "  [ \"$b\" = 1 ] || { set --; b=1; }\n"
                                   "  case \"$a\" in *'PTS+72000/'*) a=\"semfiltro=1,$a\";; esac\n"
                                   "  set -- \"$@\" \"$a\"\n"
                                   "done\n"
                                   "exec '%1' \"$@\"\n")
                        .arg(qEnvironmentVariable("VESK_FFMPEG"))
                        .toUtf8());
            f.close();
            f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                             QFileDevice::ExeOwner);
            qputenv("VESK_FFMPEG", QFile::encodeName(wrapper));
        }
        std::atomic<bool> cancel{false};
        int running = 0;
        const auto progress = [&](int p) {
            if (cancelled && p > 25 && !cancel) {
                running = ffmpeg_children();
                cancel = true;
            }
        };
        QString message;
        try {
            process_audio(studio.path, studio.state(), 0, 48000 * 12, studio.track(),
                          QStringLiteral("highpass=f=80"), cancel, progress, {2, 0.5, 3});
            QFAIL("the treatment ran to its end");
        } catch (const Cancelled&) {
            QVERIFY(cancelled);
        } catch (const Error& e) {
            QVERIFY2(!cancelled, qPrintable(e.message()));
            message = e.message();
        }
        qputenv("VESK_FFMPEG", spied);
        if (cancelled)
            QCOMPARE(running, 3);
        else
            QVERIFY2(message.contains(QStringLiteral("semfiltro")), qPrintable(message));
        QCOMPARE(ffmpeg_children(), 0);
        QCOMPARE(studio.count("sources"), sources);
        QCOMPARE(studio.count("blocks"), blocks);
    }
};

QTEST_GUILESS_MAIN(TestSegments)
#include "test_segments.moc"
