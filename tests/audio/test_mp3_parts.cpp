// The MP3 export in parts on several ffmpeg processes, with the real ffmpeg: the plan, the joined
// file against the one-pass encode (length, error, seams, clicks), its Info frame and LAME tag as
// readers take them, the chapters and the cover through the export, and a cancellation and a
// failing part that leave nothing behind.

#include "ebur128_reference.h"
#include "test_ffmpeg_fixtures.h"
#include "syllables.h"

#include "audio/cover.h"
#include "audio/ffmpeg_files.h"
#include "audio/meter.h"
#include "audio/mp3_parts.h"
#include "audio/render.h"

#include <QDirIterator>
#include <QElapsedTimer>

#include <numbers>

using namespace vesk;
using namespace vesk::test;

using Plan = std::vector<Mp3Part>;
Q_DECLARE_METATYPE(Plan)

namespace {

constexpr int RATE = 44100;

// Speech over a quiet bed of tones: syllables of a buzz in phrases with pauses, so that the
// encoder switches windows and the reservoir fills and drains, and the bed keeps every window's
// error above the silence's.
void write_mix(const QString& path, std::int64_t frames, int rate) {
    SoundFile out = SoundFile::create_float_wav(path, 2, rate);
    Syllables voice(rate);
    for (std::int64_t at = 0; at < frames; at += rate) {
        AudioBuffer block(std::min<std::int64_t>(rate, frames - at), 2);
        for (std::int64_t j = 0; j < block.frames; ++j) {
            const std::int64_t i = at + j;
            const double v = voice.next();
            const double bed = 0.05 * std::sin(2 * std::numbers::pi * 330.0 * double(i) / rate) +
                               0.03 * std::sin(2 * std::numbers::pi * 2470.0 * double(i) / rate);
            block.at(j, 0) = float(v + bed);
            block.at(j, 1) = float(0.8 * v + bed);
        }
        out.write(block);
    }
    out.close();
}

QByteArray read_file(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// A program's standard output; empty when it fails.
QByteArray output_of(const QString& program, const QStringList& args) {
    QProcess p;
    p.start(program, args);
    if (!p.waitForFinished(300000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
        return QByteArray();
    return p.readAllStandardOutput();
}

// The decoded stereo samples of `file`, as ffmpeg (or mpg123) gives them, gapless.
std::vector<float> decoded(const QString& file, bool mpg123 = false) {
    const QByteArray raw =
        mpg123
            ? output_of(QStringLiteral("mpg123"),
                        {QStringLiteral("-q"), QStringLiteral("--skip-id3v2"), QStringLiteral("-e"),
                         QStringLiteral("f32"), QStringLiteral("-s"), file})
            : output_of(real_ffmpeg(),
                        {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-i"), file,
                         QStringLiteral("-ac"), QStringLiteral("2"), QStringLiteral("-f"),
                         QStringLiteral("f32le"), QStringLiteral("-")});
    std::vector<float> out(std::size_t(raw.size()) / sizeof(float));
    std::memcpy(out.data(), raw.constData(), out.size() * sizeof(float));
    return out;
}

std::vector<float> samples_of(const QString& wav) {
    SoundFile in = SoundFile::open(wav);
    AudioBuffer all;
    in.read(all, in.frames());
    return all.samples;
}

double db(double energy) {
    return 10 * std::log10(std::max(energy, 1e-30));
}

// The energy of `a` − `b` over frames [from, to) of interleaved stereo.
double error_energy(const std::vector<float>& a, const std::vector<float>& b, std::int64_t from,
                    std::int64_t to) {
    double sum = 0;
    for (std::int64_t i = std::max<std::int64_t>(0, from) * 2;
         i < std::min<std::int64_t>(to * 2, std::int64_t(a.size())); ++i) {
        const double d = double(a[std::size_t(i)]) - double(b[std::size_t(i)]);
        sum += d * d;
    }
    return sum;
}

// The largest step from one sample to the next within frames [from, to).
double largest_step(const std::vector<float>& a, std::int64_t from, std::int64_t to) {
    double step = 0;
    for (std::int64_t i = std::max<std::int64_t>(1, from); i < to; ++i)
        for (int c = 0; c < 2; ++c)
            step = std::max(step, std::fabs(double(a[std::size_t(2 * i + c)]) -
                                            double(a[std::size_t(2 * i - 2 + c)])));
    return step;
}

// The frames of `file` after its ID3v2 tag: the Info frame first.
std::vector<Mp3Frame> frames_of(const QByteArray& file) {
    return mp3_frames(file, id3v2_size(file));
}

// While it lives, the MP3 is encoded in parts of `length` seconds, `processes` at a time.
struct Tuned {
    Tuned(double length, int lead_in, int processes, int lead_out = 0) {
        set_mp3_part_tuning({length, lead_in, processes, lead_out});
    }
    ~Tuned() { set_mp3_part_tuning({}); }
    Tuned(const Tuned&) = delete;
    Tuned& operator=(const Tuned&) = delete;
};

QStringList serial_args(const QString& wav) {
    return {QStringLiteral("-i"),   wav,
            QStringLiteral("-ac"),  QStringLiteral("2"),
            QStringLiteral("-ar"),  QString::number(RATE),
            QStringLiteral("-c:a"), QStringLiteral("libmp3lame"),
            QStringLiteral("-b:a"), QStringLiteral("192k")};
}

// Points VESK_FFMPEG at a script that runs the real ffmpeg in real time (so that the parts are
// still running when something happens) and fails the run whose arguments contain `failing`.
class SlowFfmpeg {
public:
    SlowFfmpeg(const QString& folder, const QString& failing) {
        const QString script = folder + QStringLiteral("/ffmpeg-lento");
        QFile f(script);
        if (!f.open(QIODevice::WriteOnly))
            qFatal("cannot write the ffmpeg wrapper");
        f.write(QStringLiteral("#!/bin/sh\n"
                               "case \"$*\" in *'%1'*) echo 'trecho recusado' >&2; exit 1;; esac\n"
                               "exec '%2' -re \"$@\"\n")
                    .arg(failing.isEmpty() ? QStringLiteral("\x01") : failing, real_ffmpeg())
                    .toUtf8());
        f.close();
        f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        qputenv("VESK_FFMPEG", QFile::encodeName(script));
    }
    ~SlowFfmpeg() { qunsetenv("VESK_FFMPEG"); }
    SlowFfmpeg(const SlowFfmpeg&) = delete;
    SlowFfmpeg& operator=(const SlowFfmpeg&) = delete;
};

// Stereo audio of `seconds` at `rate`: tones and a little noise.
AudioBuffer tones(double seconds, int rate) {
    AudioBuffer out(std::int64_t(seconds * rate), 2);
    std::uint32_t state = 7;
    for (std::int64_t i = 0; i < out.frames; ++i) {
        state = state * 1664525u + 1013904223u;
        const double t = double(i) / rate;
        const double v = 0.3 * std::sin(2 * std::numbers::pi * (220 + 20 * std::sin(t)) * t) +
                         0.02 * (double(state >> 8) / double(1 << 24) - 0.5);
        out.at(i, 0) = float(v);
        out.at(i, 1) = float(0.7 * v);
    }
    return out;
}

} // namespace

class TestMp3Parts final : public QObject {
    Q_OBJECT

    Scratch scratch_;
    // One 3-minute mix encoded once serially and once in parts, shared by the comparisons.
    QString mix_;
    QString serial_;
    QString joined_;
    Mp3PartsResult result_;
    std::vector<Mp3Part> plan_;

private slots:
    void initTestCase() {
        const QString missing = scratch_.prepare_for_ffmpeg(true);
        QVERIFY2(missing.isEmpty(), qPrintable(missing));
        const QString folder = scratch_.fresh_folder(QStringLiteral("tres-minutos"));
        mix_ = folder + QStringLiteral("/mix.wav");
        serial_ = folder + QStringLiteral("/serial.mp3");
        joined_ = folder + QStringLiteral("/partes.mp3");
        write_mix(mix_, std::int64_t(RATE) * 180, RATE);
        ffmpeg(serial_args(mix_) + QStringList{serial_});
        const Tuned tuned(20, -1, 4);
        const Mp3PartFigures f = mp3_part_figures(RATE, std::int64_t(RATE) * 180);
        plan_ = plan_mp3_parts(std::int64_t(RATE) * 180, f.length, f.lead_in, f.lead_out, 4);
        const std::atomic<bool> cancel{false};
        result_ =
            encode_mp3_in_parts(mix_, std::int64_t(RATE) * 180, RATE, 2, QStringLiteral("192k"),
                                serial_args(mix_), joined_, cancel, {});
        QCOMPARE(scratch_.take_leftovers(), QStringList());
    }

    void cleanup() {
        QCOMPARE(ffmpeg_children(), 0);
        QCOMPARE(scratch_.take_leftovers(), QStringList());
    }

    void plan_data() {
        QTest::addColumn<qint64>("samples");
        QTest::addColumn<qint64>("length");
        QTest::addColumn<qint64>("lead_in");
        QTest::addColumn<int>("processes");
        QTest::addColumn<Plan>("expected");

        // 1152 samples a frame: 1000 frames are 1152000 samples.
        QTest::newRow("shorter than two parts")
            << qint64(1152 * 199) << qint64(100) << qint64(8) << 4 << Plan{};
        QTest::newRow("one process")
            << qint64(1152 * 1000) << qint64(100) << qint64(8) << 1 << Plan{};
        QTest::newRow("exactly two parts") << qint64(1152 * 200) << qint64(100) << qint64(8) << 4
                                           << Plan{{0, 0, 100, 102}, {92, 100, 200, 200}};
        QTest::newRow("a remainder, its last frame part-filled")
            << qint64(1152 * 250 - 7) << qint64(100) << qint64(8) << 2
            << Plan{{0, 0, 100, 102}, {92, 100, 200, 202}, {192, 200, 250, 250}};
        QTest::newRow("lead-in clamped at the start")
            << qint64(1152 * 300) << qint64(100) << qint64(150) << 3
            << Plan{{0, 0, 100, 102}, {0, 100, 200, 202}, {50, 200, 300, 300}};
    }

    void plan() {
        QFETCH(qint64, samples);
        QFETCH(qint64, length);
        QFETCH(qint64, lead_in);
        QFETCH(int, processes);
        QFETCH(Plan, expected);
        QCOMPARE(plan_mp3_parts(samples, length, lead_in, 2, processes), expected);
    }

    void usable_data() {
        QTest::addColumn<int>("mix_rate");
        QTest::addColumn<int>("rate");
        QTest::addColumn<int>("channels");
        QTest::addColumn<QString>("bitrate");
        QTest::addColumn<QString>("filter");
        QTest::addColumn<double>("seconds");
        QTest::addColumn<bool>("usable");

        QTest::newRow("stereo 192k") << 44100 << 44100 << 2 << "192k"
                                     << "" << 60.0 << true;
        QTest::newRow("mono 48 kHz 64k") << 48000 << 48000 << 1 << "64k"
                                         << "" << 60.0 << true;
        QTest::newRow("in bits per second") << 48000 << 48000 << 2 << "128000"
                                            << "" << 60.0 << true;
        QTest::newRow("shorter than two parts") << 44100 << 44100 << 2 << "192k"
                                                << "" << 39.0 << false;
        QTest::newRow("resampled") << 48000 << 44100 << 2 << "192k"
                                   << "" << 60.0 << false;
        QTest::newRow("a filter") << 44100 << 44100 << 2 << "192k"
                                  << "volume=2" << 60.0 << false;
        QTest::newRow("an MPEG-2 rate") << 22050 << 22050 << 2 << "64k"
                                        << "" << 60.0 << false;
        QTest::newRow("no such bitrate") << 44100 << 44100 << 2 << "100k"
                                         << "" << 60.0 << false;
    }

    // Only what the parts reproduce goes in parts: everything else encodes as one.
    void usable() {
        QFETCH(int, mix_rate);
        QFETCH(int, rate);
        QFETCH(int, channels);
        QFETCH(QString, bitrate);
        QFETCH(QString, filter);
        QFETCH(double, seconds);
        QFETCH(bool, usable);
        const Tuned tuned(20, -1, 4);
        QCOMPARE(mp3_in_parts(std::int64_t(seconds * mix_rate), mix_rate, rate, channels, bitrate,
                              filter),
                 usable);
    }

    // Decoded by ffmpeg and by libmpg123, the joined file has the mix's length to the sample,
    // its error against the mix is the one-pass file's, and no seam stands out or clicks.
    void seamless_data() {
        QTest::addColumn<int>("lead_in"); // frames; -1 for the measured one
        QTest::newRow("the measured lead-in") << -1;
        // The reservoir is full by then: cuts move to where it can be carried over.
        QTest::newRow("a lead-in of 32 frames") << 32;
    }

    void seamless() {
        QFETCH(int, lead_in);
        QString file = joined_;
        Mp3PartsResult result = result_;
        if (lead_in >= 0) {
            file = QFileInfo(mix_).path() + QStringLiteral("/partes-32.mp3");
            const Tuned tuned(20, lead_in, 4);
            const std::atomic<bool> cancel{false};
            result =
                encode_mp3_in_parts(mix_, std::int64_t(RATE) * 180, RATE, 2, QStringLiteral("192k"),
                                    serial_args(mix_), file, cancel, {});
            QVERIFY(result.moved_cuts > 0);
        }
        QCOMPARE(result.parts, int(plan_.size()));
        QVERIFY(result.parts >= 8);
        QVERIFY(!result.serial);
        const std::vector<float> mix = samples_of(mix_);
        const std::vector<float> serial = decoded(serial_);
        const std::vector<float> joined = decoded(file);
        QCOMPARE(serial.size(), mix.size());
        QCOMPARE(joined.size(), mix.size());
        QCOMPARE(decoded(file, true).size(), mix.size());

        const auto frames = std::int64_t(mix.size() / 2);
        const double whole_serial = db(error_energy(serial, mix, 0, frames));
        const double whole_joined = db(error_energy(joined, mix, 0, frames));
        qInfo("error energy: one pass %.3f dB, in %d parts %.3f dB (%d cuts moved)", whole_serial,
              result.parts, whole_joined, result.moved_cuts);
        QVERIFY2(std::fabs(whole_joined - whole_serial) <= 0.2,
                 qPrintable(QStringLiteral("%1 vs %2").arg(whole_joined).arg(whole_serial)));

        // 50 ms windows: how far the joined file's error stands above the one-pass file's, its
        // median over the file and at each seam. The content makes some windows' error far above
        // the rest in either file, so each window counts against the one-pass file's own.
        const std::int64_t window = RATE / 20;
        const auto excess = [&](std::int64_t from) {
            return db(error_energy(joined, mix, from, from + window)) -
                   db(error_energy(serial, mix, from, from + window));
        };
        std::vector<double> windows;
        for (std::int64_t at = 0; at + window <= frames; at += window)
            windows.push_back(excess(at));
        std::nth_element(windows.begin(), windows.begin() + std::ptrdiff_t(windows.size() / 2),
                         windows.end());
        const double median = windows[windows.size() / 2];
        double worst = -1000;
        double worst_step = -1000;
        QCOMPARE(result.cuts.size(), plan_.size() - 1);
        for (std::size_t k = 1; k < plan_.size(); ++k) {
            const std::int64_t from = result.cuts[k - 1] * MP3_FRAME_SAMPLES - window / 2;
            const double here = excess(from);
            worst = std::max(worst, here - median);
            // A click is a step the one-pass file does not take there (its own coding noise
            // already steps past the mix's).
            const double step = largest_step(joined, from, from + window) -
                                largest_step(serial, from, from + window);
            worst_step = std::max(worst_step, step);
            QVERIFY2(
                here <= median + 3,
                qPrintable(
                    QStringLiteral("seam %1: %2 dB, median %3 dB").arg(k).arg(here).arg(median)));
            QVERIFY2(
                step <= 0.01,
                qPrintable(QStringLiteral("seam %1 steps %2 past the one pass").arg(k).arg(step)));
        }
        qInfo("worst seam %.2f dB above the median window, largest extra step %.4f", worst,
              worst_step);
    }

    // Mono at another bitrate (other side information and frame sizes), over the start of the
    // mix only: the same length to the sample, the one-pass error, a clean file.
    void mono() {
        const QString folder = scratch_.fresh_folder();
        const std::int64_t samples = std::int64_t(RATE) * 50 + 123;
        const QString serial = folder + QStringLiteral("/serial.mp3");
        const QString joined = folder + QStringLiteral("/partes.mp3");
        const QStringList args = {
            QStringLiteral("-i"),   mix_,
            QStringLiteral("-af"),  QStringLiteral("atrim=end_sample=%1").arg(samples),
            QStringLiteral("-ac"),  QStringLiteral("1"),
            QStringLiteral("-c:a"), QStringLiteral("libmp3lame"),
            QStringLiteral("-b:a"), QStringLiteral("64k")};
        ffmpeg(args + QStringList{serial});
        const Tuned tuned(15, -1, 3);
        const std::atomic<bool> cancel{false};
        const Mp3PartsResult result = encode_mp3_in_parts(
            mix_, samples, RATE, 1, QStringLiteral("64k"), args, joined, cancel, {});
        QCOMPARE(result.parts, 4);
        const std::vector<float> a = decoded(serial);
        const std::vector<float> b = decoded(joined);
        QCOMPARE(a.size(), std::size_t(samples * 2));
        QCOMPARE(b.size(), std::size_t(samples * 2));
        std::vector<float> mix = samples_of(mix_);
        mix.resize(std::size_t(samples * 2));
        // Both channels of the decode carry the mono signal; the mix's average is what went in.
        for (std::size_t i = 0; i + 1 < mix.size(); i += 2)
            mix[i] = mix[i + 1] = 0.5f * (mix[i] + mix[i + 1]);
        const double one_pass = db(error_energy(a, mix, 0, samples));
        const double parts = db(error_energy(b, mix, 0, samples));
        QVERIFY2(std::fabs(parts - one_pass) <= 0.2,
                 qPrintable(QStringLiteral("%1 vs %2").arg(parts).arg(one_pass)));
        const QByteArray file = read_file(joined);
        const std::vector<Mp3Frame> frames = frames_of(file);
        QVERIFY(!frames.empty());
        QCOMPARE(frames[1].channels, 1);
        const std::optional<LameTag> tag =
            read_lame_tag(file.mid(frames[0].offset, frames[0].size));
        QVERIFY(tag && tag->tag_crc_matches);
        QCOMPARE(frames.back().offset + frames.back().size, file.size());
    }

    // Where no frame near a cut leaves room for the reservoir the next part reads (a full
    // reservoir after a long lead-in, a lead-out too short to look further), the MP3 is encoded
    // in one part: the one-pass file's frames behind the same Info frame.
    void no_room_at_a_cut() {
        const QString folder = scratch_.fresh_folder();
        const QString joined = folder + QStringLiteral("/partes.mp3");
        const Tuned tuned(20, 32, 4, 6);
        const std::atomic<bool> cancel{false};
        const Mp3PartsResult result =
            encode_mp3_in_parts(mix_, std::int64_t(RATE) * 180, RATE, 2, QStringLiteral("192k"),
                                serial_args(mix_), joined, cancel, {});
        if (!result.serial)
            QSKIP("this ffmpeg found room at every cut");
        QCOMPARE(result.parts, 1);
        const QByteArray one = read_file(joined);
        const QByteArray serial = read_file(serial_);
        const std::vector<Mp3Frame> ours = frames_of(one);
        const std::vector<Mp3Frame> theirs = frames_of(serial);
        QCOMPARE(ours.size(), theirs.size());
        QCOMPARE(one.mid(ours[1].offset), serial.mid(theirs[1].offset));
        const std::optional<LameTag> tag = read_lame_tag(one.mid(ours[0].offset, ours[0].size));
        const std::optional<LameTag> own =
            read_lame_tag(serial.mid(theirs[0].offset, theirs[0].size));
        QVERIFY(tag && own && tag->tag_crc_matches);
        QCOMPARE(tag->music_crc, own->music_crc);
        QCOMPARE(tag->padding, own->padding);
    }

    // Where a cut finds no room (a long lead-in fills the reservoir, a short lead-out leaves no
    // later frame), the export starts its file over in one part and measures the file it then
    // writes, not what it had joined before: the box's figures are the finished file's.
    void no_room_at_a_cut_measured() {
        const QString folder = scratch_.fresh_folder();
        Studio studio(folder, RATE);
        const std::vector<float> samples = samples_of(mix_);
        AudioBuffer mix(std::int64_t(samples.size() / 2), 2);
        mix.samples = samples;
        studio.add_clip(mix);
        const QString out = folder + QStringLiteral("/aula.mp3");
        const Tuned tuned(20, 64, 4, 5);
        std::optional<Loudness> box;
        qsizetype tag_runs = 0;
        {
            const FfmpegSpy spy(folder);
            const std::atomic<bool> cancel{false};
            box = export_audio(studio.path, studio.state(), out, 0, mix.frames,
                               ExportOptions(2, RATE), cancel, {});
            for (const QStringList& run : spy.runs())
                tag_runs += run.contains(QStringLiteral("0.05"));
        }
        // A second run for the tag: the file was started over.
        if (tag_runs != 2)
            QSKIP("this ffmpeg found room at every cut");
        QCOMPARE(decoded(out).size(), samples.size());
        LoudnessMeter again(RATE, 2);
        again.add(decoded(out));
        const Loudness finished = again.finish();
        QVERIFY(box);
        QCOMPARE(box->integrated, finished.integrated);
        QCOMPARE(box->true_peak, finished.true_peak);
    }

    // One Info frame describes the whole joined file as the one-pass file's describes its own,
    // with a tag CRC readers accept, and mp3val finds nothing to report.
    void info_frame() {
        const QByteArray serial = read_file(serial_);
        const QByteArray joined = read_file(joined_);
        const std::vector<Mp3Frame> serial_frames = frames_of(serial);
        const std::vector<Mp3Frame> joined_frames = frames_of(joined);
        QVERIFY(!joined_frames.empty());
        QCOMPARE(joined_frames.back().offset + joined_frames.back().size, joined.size());
        QCOMPARE(joined_frames.size(), serial_frames.size());

        const auto tag_of = [](const QByteArray& file, const Mp3Frame& info) {
            return read_lame_tag(file.mid(info.offset, info.size));
        };
        const std::optional<LameTag> s = tag_of(serial, serial_frames[0]);
        const std::optional<LameTag> j = tag_of(joined, joined_frames[0]);
        QVERIFY(s && j);
        QVERIFY(s->tag_crc_matches);
        QVERIFY(j->tag_crc_matches);
        QVERIFY(j->label.startsWith("Lavc"));
        QCOMPARE(j->label, s->label);
        QCOMPARE(j->frames, std::uint32_t(joined_frames.size() - 1));
        QCOMPARE(j->frames, s->frames);
        const auto info_start = joined_frames[0].offset;
        QCOMPARE(qint64(j->bytes), joined.size() - info_start);
        QCOMPARE(j->music_length, j->bytes);
        QCOMPARE(j->delay, s->delay);
        QCOMPARE(j->padding, s->padding);
        const qint64 audio = joined_frames[1].offset;
        QCOMPARE(j->music_crc,
                 lame_crc(joined.constData() + audio, std::size_t(joined.size() - audio)));
        for (int i = 0; i < 100; ++i) {
            const std::size_t at = std::size_t(i) * (joined_frames.size() - 1) / 100 + 1;
            QCOMPARE(int(j->toc[std::size_t(i)]),
                     int(256 * (joined_frames[at].offset - info_start) / j->bytes));
            QVERIFY(std::abs(int(j->toc[std::size_t(i)]) - int(s->toc[std::size_t(i)])) <= 2);
        }

        // Rewriting the one-pass file's own Info frame from its frames gives it back.
        QByteArray info = serial.mid(serial_frames[0].offset, serial_frames[0].size);
        std::array<std::int64_t, 100> toc{};
        for (int i = 0; i < 100; ++i)
            toc[std::size_t(i)] =
                serial_frames[std::size_t(i) * (serial_frames.size() - 1) / 100 + 1].offset -
                serial_frames[0].offset;
        const qint64 serial_audio = serial_frames[1].offset;
        describe_stream(
            info, s->frames, s->bytes, toc, std::int64_t(RATE) * 180, s->delay,
            lame_crc(serial.constData() + serial_audio, std::size_t(serial.size() - serial_audio)));
        const std::optional<LameTag> again = read_lame_tag(info);
        QVERIFY(again);
        QCOMPARE(again->music_crc, s->music_crc);
        QCOMPARE(again->padding, s->padding);
        QCOMPARE(info.left(16 + 36), serial.mid(serial_frames[0].offset, 16 + 36));
        // Past the seek table, up to the tag's CRC (which covers the table).
        QCOMPARE(info.mid(152, 190 - 152), serial.mid(serial_frames[0].offset + 152, 190 - 152));

        if (QStandardPaths::findExecutable(QStringLiteral("mp3val")).isEmpty())
            QSKIP("mp3val is not installed (scripts/deps.sh installs it)");
        const QString report = QString::fromUtf8(output_of(QStringLiteral("mp3val"), {joined_}));
        QVERIFY2(!report.contains(QStringLiteral("WARNING")) &&
                     !report.contains(QStringLiteral("ERROR")),
                 qPrintable(report));
        // ffprobe's duration counts the Info frame's frames, the encoder's delay and padding
        // with them, as it does for the one-pass file: the same, within two frames of the mix's.
        const auto duration = [](const QString& file) {
            return std::stod(test::ffprobe(file)["format"].value("duration", std::string("0")));
        };
        QCOMPARE(duration(joined_), duration(serial_));
        QVERIFY2(std::fabs(duration(joined_) - 180) <= 2 * 1152.0 / RATE,
                 qPrintable(QString::number(duration(joined_))));
    }

    void stopped_data() {
        QTest::addColumn<bool>("cancelled"); // else the second part fails
        QTest::newRow("cancelled while the parts run") << true;
        QTest::newRow("a part fails") << false;
    }

    // Every process ends at once, nothing is written and nothing is left in the temporary
    // folder; a failing part's error names it and carries ffmpeg's words.
    void stopped() {
        QFETCH(bool, cancelled);
        const QString folder = scratch_.fresh_folder();
        const QString out = folder + QStringLiteral("/saida.mp3");
        // The second part is the one that writes its frames to part-0001.
        const SlowFfmpeg slow(folder, cancelled ? QString() : QStringLiteral("part-0001.mp3"));
        const Tuned tuned(20, -1, 4);
        std::atomic<bool> cancel{false};
        int running = 0;
        const auto progress = [&](int p) {
            if (cancelled && p >= 1 && !cancel) {
                running = ffmpeg_children();
                cancel = true;
            }
        };
        QString message;
        QElapsedTimer clock;
        clock.start();
        try {
            encode_mp3_in_parts(mix_, std::int64_t(RATE) * 180, RATE, 2, QStringLiteral("192k"),
                                serial_args(mix_), out, cancel, progress);
            QFAIL("the encode ran to its end");
        } catch (const Cancelled&) {
            QVERIFY(cancelled);
        } catch (const Error& e) {
            QVERIFY2(!cancelled, e.what());
            message = QString::fromStdString(e.what());
        }
        // Parts of 20 s in real time: stopping any later than at once would show.
        QVERIFY2(clock.elapsed() < 15000, qPrintable(QString::number(clock.elapsed())));
        if (cancelled) {
            QVERIFY2(running >= 3, qPrintable(QString::number(running)));
        } else {
            QVERIFY2(message.contains(QStringLiteral("trecho 2 de 9 do MP3")), qPrintable(message));
            QVERIFY2(message.contains(QStringLiteral("trecho recusado")), qPrintable(message));
        }
        QCOMPARE(ffmpeg_children(), 0);
        QVERIFY(!QFileInfo::exists(out));
    }

    // Through the export, the parts' file carries the title, the chapters and the cover as the
    // one-pass file does, readers find them, and it decodes to the mix's length.
    // The parts render the mix in smaller blocks than the one-pass export: the same samples, with
    // ducking that follows the voice across block edges and clips that start inside a block.
    void feed_blocks_data() {
        QTest::addColumn<std::int64_t>("block");
        QTest::newRow("a tenth of a second, a stored block") << std::int64_t(4800);
        QTest::newRow("a twentieth") << std::int64_t(2400);
        QTest::newRow("prime, edges nowhere aligned") << std::int64_t(997);
    }
    void feed_blocks() {
        QFETCH(std::int64_t, block);
        Studio studio(scratch_.fresh_folder());
        // Phrases of a voice with pauses over music that ducks under it.
        for (int k = 0; k < 4; ++k)
            studio.add_clip(tones(0.7, 48000), 12345 + std::int64_t(k) * 70001);
        const std::string music = studio.add_track(QStringLiteral("Música"));
        studio.add_clip(sine(48000 * 4, 2, 330, 48000, 0.2), 3001, music);
        for (Json& t : studio.project.state()["tracks"])
            if (t["id"] == music) {
                t["background"] = true;
                t["duck_db"] = 12.0;
            }
        studio.project.save();
        const ProjectState state = studio.state();
        const std::atomic<bool> cancel{false};
        const auto render = [&](std::int64_t size) {
            QByteArray bytes;
            mix_feed(studio.path, state, 1000, 48000 * 4 + 2000, cancel,
                     {.header = false, .block = size})(
                [&bytes](std::span<const char> b) { bytes.append(b.data(), qsizetype(b.size())); });
            return bytes;
        };
        const QByteArray whole = render(0);
        QCOMPARE(whole.size(), qsizetype((48000 * 4 + 1000) * 2 * sizeof(float)));
        QVERIFY(whole == render(block));
    }

    void export_with_chapters_and_cover() {
        const QString folder = scratch_.fresh_folder();
        Studio studio(folder);
        studio.add_clip(tones(61, 48000));
        ExportOptions options(2, 48000);
        options.title = QStringLiteral("Aula de hoje");
        options.chapters = {{0, 20000, QStringLiteral("Abertura")},
                            {20000, 45000, QStringLiteral("Meio")},
                            {45000, 61000, QStringLiteral("Fim")}};
        const QString picture = folder + QStringLiteral("/capa.png");
        ffmpeg({QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                QStringLiteral("testsrc=size=320x240"), QStringLiteral("-frames:v"),
                QStringLiteral("1"), picture});
        options.cover = check_cover(picture, std::atomic<bool>{false});
        const QString out = folder + QStringLiteral("/aula.mp3");
        const Tuned tuned(20, -1, 4);
        std::optional<Loudness> written;
        {
            const FfmpegSpy spy(folder);
            const std::atomic<bool> cancel{false};
            written = export_audio(studio.path, studio.state(), out, 0, 61 * 48000, options,
                                   cancel, {});
            // The tag's run, four parts and the decoder that measures the file as written (the
            // runs write their arguments at once, their ids one line each).
            QCOMPARE(spy.pids().size(), 6);
        }
        QCOMPARE(decoded(out).size(), std::size_t(61 * 48000 * 2));
        QCOMPARE(decoded(out, true).size(), std::size_t(61 * 48000 * 2));
        // The box tells the joined file as it decodes.
        const std::optional<Loudness> reference = test::ebur128_of_file(out, 48000, 2);
        QVERIFY(written && reference);
        QVERIFY2(std::abs(written->integrated - reference->integrated) < 0.1,
                 qPrintable(QStringLiteral("%1 vs %2")
                                .arg(written->integrated)
                                .arg(reference->integrated)));
        QVERIFY(std::abs(written->true_peak - reference->true_peak) < 0.1);
        // Measured as it was joined, before its Info frame was filled in, it is the finished
        // file's audio to the sample: the program's meter gives the same figures over its decode.
        LoudnessMeter again(48000, 2);
        again.add(decoded(out));
        const Loudness finished = again.finish();
        QCOMPARE(written->integrated, finished.integrated);
        QCOMPARE(written->true_peak, finished.true_peak);
        QCOMPARE(written->range, finished.range);

        const QByteArray probed = output_of(
            QStringLiteral("ffprobe"),
            {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-show_chapters"),
             QStringLiteral("-show_streams"), QStringLiteral("-show_format"), QStringLiteral("-of"),
             QStringLiteral("json"), out});
        const Json probe = Json::parse(probed.toStdString(), nullptr, false);
        QCOMPARE(probe["chapters"].size(), std::size_t(3));
        QCOMPARE(probe["chapters"][1]["tags"].value("title", std::string()), std::string("Meio"));
        QCOMPARE(probe["chapters"][2].value("start", std::int64_t(0)), std::int64_t(45000));
        QCOMPARE(probe["streams"].size(), std::size_t(2));
        QCOMPARE(probe["streams"][1]["disposition"].value("attached_pic", 0), 1);
        QCOMPARE(probe["format"]["tags"].value("title", std::string()),
                 std::string("Aula de hoje"));

        const QString python =
            QStandardPaths::findExecutable(QStringLiteral("python3"), {QStringLiteral("/usr/bin")});
        if (python.isEmpty() ||
            output_of(python, {QStringLiteral("-c"), QStringLiteral("import mutagen; print(1)")})
                    .trimmed() != "1")
            QSKIP("python3-mutagen is not installed (scripts/deps.sh installs it)");
        const QByteArray read =
            output_of(python, {QStringLiteral("-c"),
                               QStringLiteral("import sys, mutagen.id3 as m, mutagen.mp3 as a\n"
                                              "t = m.ID3(sys.argv[1])\n"
                                              "print(len(t.getall('CHAP')), len(t.getall('APIC')), "
                                              "round(a.MP3(sys.argv[1]).info.length, 1))"),
                               out});
        QCOMPARE(read.trimmed(), QByteArray("3 1 61.0"));
    }
};

QTEST_GUILESS_MAIN(TestMp3Parts)
#include "test_mp3_parts.moc"
