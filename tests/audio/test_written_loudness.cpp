// The loudness of exported files as an independent meter reads them once decoded: a finished
// export lands on its target, mono as well as stereo, in every format, and the figures the
// export reports are those of the file as written, after the encoder.

#include "ebur128_reference.h"
#include "syllables.h"
#include "test_ffmpeg_fixtures.h"

#include "audio/ffmpeg.h"
#include "audio/loudness_target.h"

#include <cmath>
#include <numbers>

using namespace vesk;
using namespace vesk::test;

namespace {

constexpr int RATE = 48000;

// Speech-like stereo: voiced syllables on a buzz with harmonics, in phrases with pauses, over
// faint noise; the right channel at 0.6 of the left, so that a fold in the wrong place shows.
AudioBuffer phrases(double seconds, double level) {
    AudioBuffer out(std::int64_t(seconds * RATE), 2);
    Syllables voice(RATE, {.seed = 99,
                           .most_syllables = 8,
                           .pause_tenths = 9,
                           .floor = 0.001,
                           .floor_under_voice = false,
                           .level = level,
                           .smoothing = 0.2});
    for (std::int64_t i = 0; i < out.frames; ++i) {
        const double v = voice.next();
        out.at(i, 0) = float(v);
        out.at(i, 1) = float(0.6 * v);
    }
    return out;
}

} // namespace

class TestWrittenLoudness final : public QObject {
    Q_OBJECT

    Scratch scratch_;

private slots:
    void initTestCase() {
        const QString missing = scratch_.prepare_for_ffmpeg();
        QVERIFY2(missing.isEmpty(), qPrintable(missing));
    }

    void cleanup() { QCOMPARE(scratch_.take_leftovers(), QStringList()); }

    void written_data() {
        QTest::addColumn<QString>("file");
        QTest::addColumn<int>("channels");
        QTest::addColumn<int>("target"); // index into LOUDNESS_TARGETS, -1 for none, -2 slow
        QTest::addColumn<QString>("bitrate");
        QTest::addColumn<QString>("codec");
        for (const char* file : {"a.mp3", "a.wav", "a.flac"})
            for (int channels : {1, 2})
                for (int target = 0; target < int(LOUDNESS_TARGETS.size()); ++target)
                    QTest::addRow("%s %s %g LUFS", file, channels == 1 ? "mono" : "stereo",
                                  LOUDNESS_TARGETS[std::size_t(target)].integrated)
                        << file << channels << target << "192k"
                        << "pcm_s24le";
        // The encoder changes the level by tenths of a decibel, more at lower rates.
        for (const char* rate : {"128k", "192k", "320k"})
            QTest::addRow("MP3 %s as mixed", rate) << "a.mp3" << 2 << -1 << rate << "";
        QTest::newRow("MP3 mono as mixed") << "a.mp3" << 1 << -1 << "128k"
                                           << "";
        QTest::newRow("WAV 16-bit as mixed") << "a.wav" << 2 << -1 << ""
                                             << "pcm_s16le";
        QTest::newRow("FLAC as mixed") << "a.flac" << 2 << -1 << ""
                                       << "";
        QTest::newRow("MP3 written slowly") << "a.mp3" << 2 << -2 << "192k"
                                            << "";
    }

    void written() {
        QFETCH(QString, file);
        QFETCH(int, channels);
        QFETCH(int, target);
        QFETCH(QString, bitrate);
        QFETCH(QString, codec);
        const QString folder = scratch_.fresh_folder();
        Studio studio(folder);
        const AudioBuffer voice = phrases(20, 0.5);
        studio.add_clip(voice);
        ExportOptions options(channels, RATE);
        if (!bitrate.isEmpty())
            options.bitrate = bitrate;
        if (!codec.isEmpty())
            options.codec = codec;
        if (target >= 0)
            options.filter = loudnorm_filter(LOUDNESS_TARGETS[std::size_t(target)]);
        if (target == -2) // the encoder's output comes in bursts, far apart
            options.filter = QStringLiteral("asetnsamples=n=4800,arealtime=speed=4");
        const QString destination = folder + QLatin1Char('/') + file;
        const std::atomic<bool> cancel{false};
        const std::optional<Loudness> box = export_audio(studio.path, studio.state(), destination,
                                                         0, voice.frames, options, cancel, {});
        QVERIFY(box);
        const std::optional<Loudness> decoded = ebur128_of_file(destination, RATE, channels);
        QVERIFY(decoded);
        const QString seen = QStringLiteral("box %1 LUFS %2 dBTP, file %3 LUFS %4 dBTP")
                                 .arg(box->integrated)
                                 .arg(box->true_peak)
                                 .arg(decoded->integrated)
                                 .arg(decoded->true_peak);
        qInfo("%s", qPrintable(seen));
        QVERIFY2(std::fabs(box->integrated - decoded->integrated) <= 0.1, qPrintable(seen));
        QVERIFY2(std::fabs(box->true_peak - decoded->true_peak) <= 0.1, qPrintable(seen));
        if (target >= 0) {
            const LoudnessTarget& aim = LOUDNESS_TARGETS[std::size_t(target)];
            QVERIFY2(std::fabs(decoded->integrated - aim.integrated) <= 0.5, qPrintable(seen));
            QVERIFY2(decoded->true_peak <= aim.true_peak, qPrintable(seen));
        }
    }

    // A decoder that fails, before or after it took some of the file, fails the export with its
    // own words, never a wait for ever, and the destination keeps its bytes.
    void decoder_fails_data() {
        QTest::addColumn<bool>("midway");
        QTest::newRow("at once") << false;
        QTest::newRow("midway") << true;
    }
    void decoder_fails() {
        QFETCH(bool, midway);
        const QString folder = scratch_.fresh_folder();
        Studio studio(folder);
        studio.add_clip(phrases(10, 0.5));
        const QString destination = folder + QStringLiteral("/a.mp3");
        write_file(destination, "antigo");
        const FileSnapshot before = FileSnapshot::of(destination);
        // Only the run that decodes the MP3 for the meter fails.
        const QString script = folder + QStringLiteral("/ffmpeg-falho");
        write_file(script, QStringLiteral("#!/bin/sh\n"
                                          "case \"$*\" in *\"-f mp3 -i\"*)\n"
                                          "  prev=; for a in \"$@\"; do [ \"$prev\" = -i ] && "
                                          "in=\"$a\"; prev=\"$a\"; done\n"
                                          "  %1\n"
                                          "  echo 'decodificador falhou' >&2; exit 1;;\n"
                                          "esac\n"
                                          "exec '%2' \"$@\"\n")
                               .arg(midway ? QStringLiteral("head -c 20000 \"$in\" > /dev/null")
                                           : QStringLiteral(":"),
                                    real_ffmpeg())
                               .toUtf8());
        QFile(script).setPermissions(QFileDevice::ReadOwner | QFileDevice::ExeOwner);
        qputenv("VESK_FFMPEG", QFile::encodeName(script));
        const std::atomic<bool> cancel{false};
        ExportOptions options(2, RATE);
        options.filter = QStringLiteral("asetnsamples=n=4800,arealtime=speed=8");
        QString message;
        try {
            export_audio(studio.path, studio.state(), destination, 0, 10 * RATE, options, cancel,
                         {});
        } catch (const Error& e) {
            message = e.message();
        }
        qunsetenv("VESK_FFMPEG");
        QVERIFY2(message.contains(QStringLiteral("decodificador falhou")), qPrintable(message));
        QCOMPARE(FileSnapshot::of(destination), before);
    }
};

QTEST_GUILESS_MAIN(TestWrittenLoudness)
#include "test_written_loudness.moc"
