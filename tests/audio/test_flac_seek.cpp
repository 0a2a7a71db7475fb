// The seek table of an exported FLAC: a point every 10 s, each on a frame that starts at its
// sample, in the padding's place, the audio as ffmpeg encodes it without one.

#include "test_ffmpeg_fixtures.h"

#include "audio/ffmpeg.h"
#include "audio/flac_seek.h"

#include <QProcess>

using namespace vesk;
using namespace vesk::test;

namespace {

// Exports a generated sine clip to FLAC through the engine, encodes the same mix with ffmpeg
// alone, and compares the two files. The decoded audio has to match by MD5 first; then the raw
// bytes are parsed, because the decoded sound says nothing about the seek table. blocks_of walks
// the metadata to find the table and the first audio frame, and big_endian reads the multi-byte
// fields for both the walk and the seek points. The point offsets are relative to that first
// frame, so the walk must come before they are checked.
std::uint64_t big_endian(const QByteArray& d, qsizetype at, int bytes) {
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; ++i)
        v = v << 8 | quint8(d[at + i]);
    return v;
}

struct Block {
    int type;
    qsizetype at; // of its body
    qsizetype bytes;
};

// Starts at 4 to step over the "fLaC" marker. A block header is four bytes: the top bit of the
// first marks the last metadata block, the low seven bits give the type, and the next three bytes
// give the body's length. The position after the last body goes to frames, where the audio begins.
QList<Block> blocks_of(const QByteArray& d, qsizetype* frames) {
    QList<Block> out;
    qsizetype at = 4;
    for (bool last = false; !last && at + 4 <= d.size();) {
        last = quint8(d[at]) & 0x80;
        out.append({quint8(d[at]) & 0x7f, at + 4, qsizetype(big_endian(d, at + 1, 3))});
        at += 4 + out.back().bytes;
    }
    *frames = at;
    return out;
}

// The decoded audio's digest.
QByteArray pcm_digest(const QString& file) {
    QProcess p;
    // Hashes the decoded samples, not the file, so differing metadata cannot change the digest.
    p.start(real_ffmpeg(), {"-v", "error", "-i", file, "-map", "0:a", "-f", "md5", "-"});
    p.waitForFinished(60000);
    return p.readAllStandardOutput();
}

} // namespace

class TestFlacSeek final : public QObject {
    Q_OBJECT

    Scratch scratch_;

private slots:
    void initTestCase() {
        const QString missing = scratch_.prepare_for_ffmpeg();
        QVERIFY2(missing.isEmpty(), qPrintable(missing));
    }
    void cleanup() { QCOMPARE(scratch_.take_leftovers(), QStringList()); }

    void table_data() {
        QTest::addColumn<double>("seconds");
        QTest::addColumn<int>("channels");
        QTest::addColumn<int>("rate");
        QTest::addColumn<int>("points");
        QTest::newRow("25 s") << 25.0 << 2 << 48000 << 3;
        QTest::newRow("shorter than the spacing") << 2.0 << 2 << 48000 << 1;
        // At 44100 Hz the 30 s mark is sample 1323000 of 1345050, so points for 0, 10, 20 and 30 s
        // make four.
        QTest::newRow("mono 44100, just past 30 s") << 30.5 << 1 << 44100 << 4;
    }
    void table() {
        QFETCH(double, seconds);
        QFETCH(int, channels);
        QFETCH(int, rate);
        QFETCH(int, points);
        const QString folder = scratch_.fresh_folder();
        Studio studio(folder);
        // Counted at the timeline's 48000 Hz whatever the export rate: 30.5 s is 1464000 frames.
        const auto frames = std::int64_t(seconds * 48000);
        studio.add_clip(sine(frames, 2, 440, 48000, 0.3));
        const std::atomic<bool> cancel{false};
        const QString file = folder + QStringLiteral("/a.flac");
        ExportOptions options(channels, rate);
        options.title = QStringLiteral("Episódio");
        export_audio(studio.path, studio.state(), file, 0, frames, options, cancel, {});

        // The same mix through ffmpeg alone decodes to the same samples.
        const QString mix = folder + QStringLiteral("/mix.wav");
        render(studio.path, studio.state(), mix, 0, frames, cancel, {});
        const QString plain = folder + QStringLiteral("/simples.flac");
        QCOMPARE(
            QProcess::execute(real_ffmpeg(),
                              {"-v", "error", "-i", mix, "-ac", QString::number(channels), "-ar",
                               QString::number(rate), "-c:a", "flac", "-sample_fmt", "s32", plain}),
            0);
        QCOMPARE(pcm_digest(file), pcm_digest(plain));

        QFile in(file);
        QVERIFY(in.open(QIODevice::ReadOnly));
        const QByteArray d = in.readAll();
        qsizetype first_frame = 0;
        const QList<Block> blocks = blocks_of(d, &first_frame);
        const auto table =
            std::find_if(blocks.begin(), blocks.end(), [](const Block& b) { return b.type == 3; });
        QVERIFY(table != blocks.end());
        // A seek point takes 18 bytes: sample number (8), byte offset (8) and frame length in
        // samples (2). Three points make 54 bytes.
        QCOMPARE(table->bytes, qsizetype(18 * points));
        // What is left of the padding follows it, and the audio starts where it did.
        QCOMPARE((table + 1)->type, 1);
        QFile other(plain);
        QVERIFY(other.open(QIODevice::ReadOnly));
        qsizetype plain_first = 0;
        blocks_of(other.readAll(), &plain_first);
        // The whole difference in size must lie before the first frame, so the audio frames take
        // the same number of bytes in both files.
        QVERIFY(first_frame - plain_first == QFileInfo(file).size() - QFileInfo(plain).size());
        const std::uint64_t block_size = big_endian(d, blocks[0].at, 2);
        std::uint64_t before = 0;
        for (int i = 0; i < points; ++i) {
            const qsizetype p = table->at + 18 * i;
            const std::uint64_t sample = big_endian(d, p, 8);
            const qsizetype offset = qsizetype(big_endian(d, p + 8, 8));
            // Points sit on frame starts, so a gap can fall short of 10 s by less than a block.
            // With blocks of 4096 at 48000 Hz, the marks 480000 and 960000 give 483328 and 962560,
            // which are 479232 apart.
            QVERIFY(i == 0 || sample >= before + std::uint64_t(10 * rate) - block_size);
            QVERIFY(sample >= std::uint64_t(10 * rate) * std::uint64_t(i));
            // A frame header there, numbered for that sample.
            const qsizetype at = first_frame + offset;
            QCOMPARE(quint8(d[at]), quint8(0xff));
            QCOMPARE(quint8(d[at + 1]), quint8(0xf8));
            QVERIFY(sample % block_size == 0);
            before = sample;
        }
    }
};

QTEST_GUILESS_MAIN(TestFlacSeek)
#include "test_flac_seek.moc"
