// What an export puts inside the file for publishing, against the real ffmpeg and ffprobe: the
// chapters from the markers (MP3 tag frames, FLAC comments), the cover picture, the audio left as
// it is without them, and the loudness measured in the encoding pass compared with ffmpeg's meter
// run on the written file. The cover's own checks are in test_cover.

#include "ffmpeg_summary.h"
#include "test_ffmpeg_fixtures.h"

#include "audio/cover.h"
#include "audio/ffmpeg.h"
#include "project/files.h"
#include "audio/loudness.h"

#include <QProcess>

using namespace vesk;
using namespace vesk::test;

namespace {

// Sample positions in the tests are written as multiples of this rate, so RATE frames are one
// second and 48 frames are one millisecond. It is also the rate handed to export_chapters to turn
// marker positions into times.
constexpr int RATE = 48000;

using Markers = QList<QPair<qint64, QString>>;
// "start-end title" per chapter, in milliseconds.
QStringList described(const std::vector<ExportChapter>& chapters) {
    QStringList out;
    // The title goes in last because each arg() fills the lowest placeholder left in the text. A
    // title holding "%1" would otherwise take the value meant for a later field.
    for (const ExportChapter& c : chapters)
        out << QStringLiteral("%1-%2 %3").arg(c.start).arg(c.end).arg(c.title);
    return out;
}

// Markers are appended in the order given, not sorted, so rows with markers out of order or at the
// same place reach the code under test as written.
void add_markers(Studio& studio, const Markers& markers) {
    for (const auto& [at, name] : markers)
        studio.project.state()["markers"].push_back(make_marker(at, name));
    studio.project.save();
}

// Runs the real ffmpeg (or ffprobe) and returns its standard output; a failure fails the test.
QByteArray run(const QString& program, const QStringList& args, QString* log = nullptr) {
    QProcess p;
    p.start(QStandardPaths::findExecutable(program), args);
    // The wait is in milliseconds, so a program gets two minutes. A timeout or a non-zero exit
    // code logs the error output and returns an empty array, and callers look for real content in
    // the result or in the file written.
    if (!p.waitForFinished(120000) || p.exitCode() != 0) {
        qWarning("%s failed: %s", qPrintable(program), p.readAllStandardError().constData());
        return QByteArray();
    }
    // Both programs write their log to standard error and their data to standard output. The two
    // are kept apart so that a digest or JSON text has no log lines mixed into it.
    if (log)
        *log = QString::fromUtf8(p.readAllStandardError());
    return p.readAllStandardOutput();
}

// A digest of the audio packets alone, tags and pictures aside.
QByteArray audio_digest(const QString& file) {
    // Stream copy hashes the encoded packets without decoding them, and mapping only 0:a drops the
    // picture stream. The md5 muxer writes one line that begins with "MD5=" to standard output, so
    // two files give equal text when their audio packets are equal.
    return run(QStringLiteral("ffmpeg"),
               {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-i"), file,
                QStringLiteral("-map"), QStringLiteral("0:a"), QStringLiteral("-c"),
                QStringLiteral("copy"), QStringLiteral("-f"), QStringLiteral("md5"),
                QStringLiteral("-")});
}

Json chapters_of(const QString& file) {
    const QByteArray out =
        run(QStringLiteral("ffprobe"),
            {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-show_chapters"),
             QStringLiteral("-of"), QStringLiteral("json"), file});
    // Parsing with exceptions turned off means bad text does not throw at this call. An answer
    // without a "chapters" key counts as an empty list, which is what the rows without markers
    // expect.
    return Json::parse(out.toStdString(), nullptr, false).value("chapters", Json::array());
}

// The ids of the frames of an ID3v2.3 tag at the start of `bytes`, with each frame's body.
QList<QPair<QByteArray, QByteArray>> id3_frames(const QByteArray& bytes) {
    QList<QPair<QByteArray, QByteArray>> frames;
    // Other tag versions give an empty list. ID3v2.4 writes its frame sizes seven bits to a byte,
    // so the plain 32-bit reading in the loop below would walk it wrongly.
    if (!bytes.startsWith("ID3") || bytes.size() < 10 || bytes[3] != 3)
        return frames;
    // The tag's own size uses seven bits of each byte, the top bit being left at zero. The bytes
    // 0, 0, 2, 1 therefore mean 2 * 128 + 1 = 257, not 513.
    const auto syncsafe = [&](int at) {
        return (int(bytes[at]) & 0x7f) << 21 | (int(bytes[at + 1]) & 0x7f) << 14 |
               (int(bytes[at + 2]) & 0x7f) << 7 | (int(bytes[at + 3]) & 0x7f);
    };
    // The size stored at byte 6 leaves out the ten-byte tag header, so ten is added to get the
    // offset just past the tag.
    const int end = 10 + syncsafe(6);
    int at = 10;
    // A tag may end in zero padding. No frame id begins with a zero byte, so the first one met
    // ends the walk, and the other condition keeps a whole ten-byte frame header inside the tag.
    while (at + 10 <= end && bytes[at] != 0) {
        // Frame sizes in this version are plain big-endian numbers using all eight bits. The cast
        // to quint8 matters because a char of 0x80 or more can be negative and would spread its
        // sign over the higher bytes.
        const int size = int(quint8(bytes[at + 4])) << 24 | int(quint8(bytes[at + 5])) << 16 |
                         int(quint8(bytes[at + 6])) << 8 | int(quint8(bytes[at + 7]));
        frames.append({bytes.mid(at, 4), bytes.mid(at + 10, size)});
        // The stored size counts the body alone. A frame with a body of 300 bytes takes 310, and
        // the next header starts right there.
        at += 10 + size;
    }
    return frames;
}

// The picture stream of `file` written out as it is stored.
QByteArray picture_of(const QString& file, const QString& scratch, const QString& suffix) {
    const QString out = scratch + QStringLiteral("/capa-lida.") + suffix;
    // Copying the stream through image2 writes the stored packet out as a file without encoding it
    // again. The result can then be compared byte for byte with the picture that was embedded.
    run(QStringLiteral("ffmpeg"),
        {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-y"), QStringLiteral("-i"),
         file, QStringLiteral("-map"), QStringLiteral("0:v"), QStringLiteral("-c"),
         QStringLiteral("copy"), QStringLiteral("-f"), QStringLiteral("image2"), out});
    QFile f(out);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// A picture drawn by ffmpeg's test pattern, as PNG or JPEG by the name's suffix.
QString write_cover(const QString& folder, const QString& name, int width, int height) {
    const QString path = folder + QLatin1Char('/') + name;
    run(QStringLiteral("ffmpeg"),
        {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-y"), QStringLiteral("-f"),
         QStringLiteral("lavfi"), QStringLiteral("-i"),
         QStringLiteral("testsrc=size=%1x%2").arg(width).arg(height), QStringLiteral("-frames:v"),
         QStringLiteral("1"), path});
    // QFileInfo reports size 0 for a file that does not exist, so a failed run and an empty file
    // both return an empty path, which the caller can test.
    return QFileInfo(path).size() > 0 ? path : QString();
}

// What ffmpeg's meter says of the written file on its own.
std::optional<Loudness> measured_alone(const QString& file) {
    QString log;
    // No quiet log level is set here, unlike in the other runs, because the meter prints its
    // summary at the normal level. framelog=verbose moves the line per frame below that level and
    // -nostats drops the progress lines, leaving the summary for parse_loudness. peak=true adds
    // the true peak to it.
    run(QStringLiteral("ffmpeg"),
        {QStringLiteral("-nostats"), QStringLiteral("-i"), file, QStringLiteral("-af"),
         QStringLiteral("ebur128=peak=true:framelog=verbose"), QStringLiteral("-f"),
         QStringLiteral("null"), QStringLiteral("-")},
        &log);
    return parse_loudness(log);
}

// The equals sign, semicolon, hash, backslash and line break are the characters that ffmpeg's
// metadata text format needs escaped. A name holding all five shows a lost or doubled escape as
// soon as it is read back.
const QString AWKWARD = QString::fromUtf8("Perguntas = respostas; #1 \\ fim\nsegunda linha");

} // namespace

// Each test works in a fresh folder from the shared scratch area, and Qt Test runs it once per row
// of the matching _data slot. Most of the export tests write the same audio twice, with and
// without the feature, or write it once and read the result back with the real tools, so a change
// in the audio shows apart from a change in the tags.
class TestFfmpegPublish final : public QObject {
    Q_OBJECT

    Scratch scratch_;

private slots:
    // Runs once before the other slots. A non-empty string stops the whole class here with that
    // text as the reason, instead of failing in every row.
    void initTestCase() {
        const QString missing = scratch_.prepare_for_ffmpeg(true);
        QVERIFY2(missing.isEmpty(), qPrintable(missing));
    }

    // Qt Test calls this after every row, so anything left behind is reported against the row that
    // left it.
    void cleanup() { QCOMPARE(scratch_.take_leftovers(), QStringList()); }

    void chapter_mapping_data() {
        QTest::addColumn<Markers>("markers");
        QTest::addColumn<qint64>("start");
        QTest::addColumn<qint64>("end");
        QTest::addColumn<QStringList>("chapters");
        const qint64 s = RATE;
        QTest::newRow("a marker at the start")
            << Markers{{0, "Abertura"}, {s, "Entrevista"}} << qint64(0) << 3 * s
            << QStringList{"0-1000 Abertura", "1000-3000 Entrevista"};
        QTest::newRow("the first marker later")
            << Markers{{s, "Entrevista"}} << qint64(0) << 3 * s
            << QStringList{"0-1000 Aula", "1000-3000 Entrevista"};
        QTest::newRow("markers out of order")
            << Markers{{2 * s, "Fim"}, {s, "Meio"}} << qint64(0) << 3 * s
            << QStringList{"0-1000 Aula", "1000-2000 Meio", "2000-3000 Fim"};
        // The markers lie at 500, 1500 and 2500 ms and the selection runs from 1000 to 2000. A
        // lies before the selection and does not lend its name to the opening stretch, which takes
        // the fallback title. B moves to 1500 - 1000 = 500, and C is past the end.
        QTest::newRow("a selection keeps the markers inside, from its start")
            << Markers{{s / 2, "A"}, {3 * s / 2, "B"}, {5 * s / 2, "C"}} << s << 2 * s
            << QStringList{"0-500 Aula", "500-1000 B"};
        // The selection starts exactly on B, so no filler chapter comes first. C lands at 2500 -
        // 1500 = 1000 ms and runs to the end at 1500.
        QTest::newRow("a marker at the selection's start titles it")
            << Markers{{s / 2, "A"}, {3 * s / 2, "B"}, {5 * s / 2, "C"}} << 3 * s / 2 << 3 * s
            << QStringList{"0-1000 B", "1000-1500 C"};
        QTest::newRow("a marker at the end starts nothing")
            << Markers{{s, "Meio"}, {3 * s, "Depois"}} << qint64(0) << 3 * s
            << QStringList{"0-1000 Aula", "1000-3000 Meio"};
        // With no marker in range the result is empty, not one chapter with the fallback title
        // over the whole export.
        QTest::newRow("no marker inside")
            << Markers{{5 * s / 2, "Fora"}} << qint64(0) << 2 * s << QStringList{};
        // X would last zero milliseconds, so it is dropped and the chapter before it still ends at
        // 1000.
        QTest::newRow("two markers at one place leave the later")
            << Markers{{s, "X"}, {s, "Y"}} << qint64(0) << 2 * s
            << QStringList{"0-1000 Aula", "1000-2000 Y"};
        // The number is the chapter's place in the finished list. The opening stretch counts as
        // the first, so the only marker becomes number 2.
        QTest::newRow("a nameless marker")
            << Markers{{s, ""}} << qint64(0) << 2 * s
            << QStringList{"0-1000 Aula", QString::fromUtf8("1000-2000 Capítulo 2")};
        // At 48 frames to the millisecond, 12345 / 48 = 257.19 gives 257, and the end, 96025 / 48
        // = 2000.52, gives 2001.
        QTest::newRow("to the nearest millisecond")
            << Markers{{12345, "Meio"}} << qint64(0) << qint64(2 * s + 25)
            << QStringList{"0-257 Aula", "257-2001 Meio"};
        // Ten frames are about 0.2 ms, so both markers round to 1000. The clash is judged after
        // rounding, and the later name wins as it does for equal positions.
        QTest::newRow("markers closer than a millisecond")
            << Markers{{s, "A"}, {s + 10, "B"}} << qint64(0) << 2 * s
            << QStringList{"0-1000 Aula", "1000-2000 B"};
        // A tag holds one line: ID3 forbids line breaks, and a NUL would end the name early.
        QTest::newRow("line breaks, a NUL and control characters")
            << Markers{{0, "Abertura\r\ncom vinheta"},
                       {s, QStringLiteral("Parte") + QChar(0) + QStringLiteral("dois\t\x1b")},
                       {2 * s, QStringLiteral("\n\n")}}
            << qint64(0) << 3 * s
            << QStringList{"0-1000 Abertura  com vinheta", "1000-2000 Parte dois",
                           QString::fromUtf8("2000-3000 Capítulo 3")};
    }
    void chapter_mapping() {
        QFETCH(Markers, markers);
        QFETCH(qint64, start);
        QFETCH(qint64, end);
        QFETCH(QStringList, chapters);
        Studio studio(scratch_.fresh_folder());
        add_markers(studio, markers);
        // No clip is added and nothing is exported: the chapters come from the markers, the range
        // and the rate alone. The last argument titles the stretch before the first marker.
        QCOMPARE(described(export_chapters(doc(studio.state()).markers(), start, end, RATE,
                                           QStringLiteral("Aula"))),
                 chapters);
    }

    void chapters_and_cover_data() {
        QTest::addColumn<QString>("format");
        QTest::addColumn<QString>("cover"); // "png", "jpeg" or none
        QTest::addColumn<Markers>("markers");
        QTest::addColumn<qint64>("start");
        QTest::addColumn<QString>("title");
        const qint64 s = RATE;
        // The middle marker is off the whole second on purpose of the rounding: 49234 / 48 =
        // 1025.7 becomes 1026 ms.
        const Markers three{
            {0, "Abertura"}, {s + 1234, AWKWARD}, {2 * s, QString::fromUtf8("Conclusão")}};
        QTest::newRow("MP3 with chapters and a PNG") << "mp3"
                                                     << "png" << three << qint64(0) << "";
        QTest::newRow("MP3 with chapters only") << "mp3"
                                                << "" << three << qint64(0) << "Aula 1";
        QTest::newRow("MP3 with a JPEG, no markers") << "mp3"
                                                     << "jpeg" << Markers{} << qint64(0) << "";
        // Starting at one second leaves out the marker at 0. The expected chapters are 0 to 26 ms
        // with the fallback title (1234 / 48 = 25.7), then 26 to 1000, then 1000 to 2000.
        QTest::newRow("MP3 selection") << "mp3"
                                       << "" << three << s << "";
        QTest::newRow("FLAC with chapters and a JPEG")
            << "flac"
            << "jpeg" << three << qint64(0) << QString::fromUtf8("Episódio");
        QTest::newRow("FLAC with a PNG, no markers") << "flac"
                                                     << "png" << Markers{} << qint64(0) << "";
        // Starting at half a second puts the middle marker at 25234 / 48 = 525.7, so 526 ms, and
        // the last one at 1500, with the end at 2500.
        QTest::newRow("FLAC selection") << "flac"
                                        << "" << three << s / 2 << "";
        // Far past what the system takes as one argument.
        const QString endless = (AWKWARD + u' ').repeated(200000 / (AWKWARD.size() + 1) + 1);
        // The repeat count rounds up: AWKWARD has 45 characters, 46 with the space, and 200000 /
        // 46 + 1 = 4348 copies make 200,008. The same text also serves as the title, so chapter
        // names and the file's title are both tried at this length.
        const Markers endless_names{{0, endless}, {s, QStringLiteral("Meio ") + endless}};
        QTest::newRow("FLAC with 200,000-character names")
            << "flac"
            << "" << endless_names << qint64(0) << endless;
        QTest::newRow("MP3 with 200,000-character names")
            << "mp3"
            << "" << endless_names << qint64(0) << endless;
    }

    // The chapters and the picture are in the file as podcast apps read them, and the audio is
    // the same as without them.
    void chapters_and_cover() {
        QFETCH(QString, format);
        QFETCH(QString, cover);
        QFETCH(Markers, markers);
        QFETCH(qint64, start);
        QFETCH(QString, title);
        const QString folder = scratch_.fresh_folder();
        Studio studio(folder);
        studio.add_clip(sine(3 * RATE, 2, 440, RATE, 0.3));
        add_markers(studio, markers);
        const std::int64_t end = 3 * RATE;

        // The export rate differs from the rate the marker positions are counted in. Chapters hold
        // milliseconds, so export_chapters below takes RATE and the 44100 here must not affect
        // their times.
        ExportOptions plain(2, 44100);
        plain.title = title;
        // Copying keeps the title and every other setting equal, so the two exports differ only in
        // chapters and cover.
        ExportOptions rich = plain;
        rich.chapters = export_chapters(doc(studio.state()).markers(), start, end, RATE,
                                        QStringLiteral("Aula"));
        // Guards the comparisons further down: if the markers produced no chapters, the loop over
        // them would pass without checking anything.
        QCOMPARE(rich.chapters.empty(), markers.isEmpty());
        if (!cover.isEmpty()) {
            const QString picture = write_cover(
                folder, cover == QLatin1String("png") ? "capa.png" : "capa.jpg", 300, 200);
            QVERIFY(!picture.isEmpty());
            rich.cover = check_cover(picture, std::atomic<bool>{false});
        }
        const std::atomic<bool> cancel{false};
        const QString bare = folder + QStringLiteral("/sem.") + format;
        const QString full = folder + QStringLiteral("/com.") + format;
        export_audio(studio.path, studio.state(), bare, start, end, plain, cancel, {});
        export_audio(studio.path, studio.state(), full, start, end, rich, cancel, {});

        const QByteArray digest = audio_digest(bare);
        // run() returns an empty array on failure, and two empty digests would compare equal. The
        // prefix proves that a digest was really computed.
        QVERIFY(digest.startsWith("MD5="));
        QCOMPARE(audio_digest(full), digest);

        const Json chapters = chapters_of(full);
        // A failed QCOMPARE returns from the test, so the loop below can index both lists with the
        // same i.
        QCOMPARE(chapters.size(), rich.chapters.size());
        for (std::size_t i = 0; i < rich.chapters.size(); ++i) {
            const Json& c = chapters[i];
            // With a time base of 1/1000 the raw "start" number is already in milliseconds and can
            // be compared directly with the exported chapter. The default of -1 on the next check
            // cannot match a real start.
            QCOMPARE(QString::fromStdString(c.value("time_base", std::string())),
                     QStringLiteral("1/1000"));
            QCOMPARE(c.value("start", std::int64_t(-1)), rich.chapters[i].start);
            // The expected text is the title as export_chapters cleaned it, not the marker's raw
            // name: the line break in AWKWARD is already gone by this point.
            QCOMPARE(QString::fromStdString(
                         c.value("tags", Json::object()).value("title", std::string())),
                     rich.chapters[i].title);
        }
        const Json probe = test::ffprobe(full);
        const Json tags = probe["format"].value("tags", Json::object());
        // The file's title is compared as given, and a missing tag reads as an empty string, which
        // is what the rows without a title expect.
        QCOMPARE(QString::fromStdString(tags.value("title", std::string())), title);
        // The cover is stored as a stream of its own after the audio. The order matters too, as
        // stream 0 must be the audio and the picture is looked up as stream 1 below.
        QCOMPARE(probe["streams"].size(), std::size_t(cover.isEmpty() ? 1 : 2));
        QCOMPARE(QString::fromStdString(probe["streams"][0]["codec_type"].get<std::string>()),
                 QStringLiteral("audio"));

        if (format == QLatin1String("mp3")) {
            QFile file(full);
            QVERIFY(file.open(QIODevice::ReadOnly));
            const auto frames = id3_frames(file.read(1 << 20));
            QList<QByteArray> chap_ids;
            QByteArray toc;
            int pictures = 0;
            for (const auto& [id, body] : frames) {
                // A CHAP body begins with its element id, ended by a NUL. The ids are collected in
                // file order to be matched with the table of contents.
                if (id == "CHAP")
                    chap_ids << body.left(body.indexOf('\0'));
                else if (id == "CTOC")
                    toc = body;
                else if (id == "APIC")
                    ++pictures;
            }
            QCOMPARE(pictures, cover.isEmpty() ? 0 : 1);
            QCOMPARE(chap_ids.size(), qsizetype(rich.chapters.size()));
            if (rich.chapters.empty()) {
                // A null array means that no CTOC frame was met at all, so a file without chapters
                // must not carry an empty table.
                QVERIFY(toc.isNull());
            } else {
                // Element id, flags (top level, ordered), the count, then every CHAP in order.
                const qsizetype id_end = toc.indexOf('\0');
                // Covers both a missing terminator, where indexOf gives -1, and an empty id,
                // before the offsets after it are used.
                QVERIFY(id_end > 0);
                QCOMPARE(int(toc[id_end + 1]) & 3, 3);
                // The count is a single byte, which is why an MP3 stops at 255 chapters in
                // many_chapters.
                QCOMPARE(int(quint8(toc[id_end + 2])), chap_ids.size());
                // The child ids follow one another, each ended by a NUL, so the split also yields
                // whatever comes after the last terminator. Taking only as many pieces as there
                // are chapters drops that rest.
                const QList<QByteArray> listed =
                    toc.mid(id_end + 3).split('\0').mid(0, chap_ids.size());
                QCOMPARE(listed, chap_ids);
            }
        }
        if (!cover.isEmpty()) {
            QFile original(rich.cover->path);
            QVERIFY(original.open(QIODevice::ReadOnly));
            QCOMPARE(picture_of(full, folder, cover == QLatin1String("png") ? "png" : "jpg"),
                     original.readAll());
            // This flag makes players treat the stream as a cover picture and not as a video
            // track.
            QCOMPARE(probe["streams"][1]["disposition"].value("attached_pic", 0), 1);
        }
    }

    // The rows sit on both sides of each format's limit, 255 for MP3 and 999 for FLAC. The refusal
    // writes its count with a dot between thousands, so 1000 appears as "1.000".
    void many_chapters_data() {
        QTest::addColumn<QString>("format");
        QTest::addColumn<int>("count");
        QTest::addColumn<bool>("written");
        QTest::addColumn<QString>("counted"); // as the refusal writes the count
        QTest::newRow("MP3, 255") << "mp3" << 255 << true << "255";
        QTest::newRow("MP3, 256") << "mp3" << 256 << false << "256";
        QTest::newRow("MP3, 1000") << "mp3" << 1000 << false << "1.000";
        QTest::newRow("FLAC, 999") << "flac" << 999 << true << "999";
        QTest::newRow("FLAC, 1000") << "flac" << 1000 << false << "1.000";
    }

    // As many chapters as the tags can count are all written, and counted right; one more is
    // refused before anything runs, the older file left as it was.
    void many_chapters() {
        QFETCH(QString, format);
        QFETCH(int, count);
        QFETCH(bool, written);
        QFETCH(QString, counted);
        const QString folder = scratch_.fresh_folder();
        Studio studio(folder);
        studio.add_clip(sine(RATE, 2, 440, RATE, 0.3));
        ExportOptions options(2, RATE);
        options.measure = false;
        // Chapters of one millisecond each, from i to i + 1, fit up to a thousand of them into the
        // one-second clip. The last is then stretched to the end, so with 255 it runs from 254 to
        // 1000.
        for (int i = 0; i < count; ++i)
            options.chapters.push_back({i, i + 1, QStringLiteral("C%1").arg(i + 1)});
        options.chapters.back().end = 1000;
        const QString destination = folder + QStringLiteral("/capitulos.") + format;
        // The older file serves both outcomes: a refusal must leave it exactly as it was, and an
        // accepted export must replace it with a file whose chapters can be read.
        write_file(destination, "antigo");
        const FileSnapshot before = FileSnapshot::of(destination);
        const std::atomic<bool> cancel{false};
        // The spy has to exist before the export, since the refusal is judged by the number of
        // runs it recorded.
        FfmpegSpy spy(folder);
        if (!written) {
            try {
                export_audio(studio.path, studio.state(), destination, 0, RATE, options, cancel,
                             {});
                // Reached only when nothing was thrown. Any exception other than ValidationError
                // also escapes the catch and fails the test.
                QFAIL("too many chapters were exported");
            } catch (const ValidationError& e) {
                QCOMPARE(e.message(),
                         QString::fromUtf8("Este %1 teria %2 capítulos, mas o formato guarda no "
                                           "máximo %3: remova alguns marcadores ou desmarque "
                                           "“Capítulos dos marcadores”.")
                             .arg(format.toUpper(), counted)
                             .arg(format == QLatin1String("mp3") ? 255 : 999));
            }
            QCOMPARE(spy.runs().size(), 0);
            QCOMPARE(FileSnapshot::of(destination), before);
            return;
        }
        export_audio(studio.path, studio.state(), destination, 0, RATE, options, cancel, {});
        const Json chapters = chapters_of(destination);
        QCOMPARE(chapters.size(), std::size_t(count));
        // The last title shows that the list was not cut short or shifted: with 255 chapters it
        // must be C255.
        QCOMPARE(QString::fromStdString(
                     chapters.back().value("tags", Json::object()).value("title", std::string())),
                 QStringLiteral("C%1").arg(count));
        if (format == QLatin1String("mp3")) {
            QFile file(destination);
            QVERIFY(file.open(QIODevice::ReadOnly));
            // In the CTOC body the flags follow the NUL of the id and the count comes next, hence
            // the offset of 2. The cast keeps 255 from reading as -1.
            for (const auto& [id, body] : id3_frames(file.read(1 << 20)))
                if (id == "CTOC")
                    QCOMPARE(int(quint8(body[body.indexOf('\0') + 2])), count);
        }
    }

    void lame_tag_data() {
        QTest::addColumn<int>("channels");
        QTest::addColumn<QString>("bitrate");
        QTest::addColumn<bool>("extras"); // chapters and a cover, in a large ID3 tag before it
        QTest::newRow("stereo 192k") << 2 << "192k" << false;
        QTest::newRow("mono 128k") << 1 << "128k" << false;
        QTest::newRow("stereo with chapters and a cover") << 2 << "320k" << true;
    }

    // The Info frame names the LAME encoder, as readers of its delay and padding ask, with a
    // check sum that holds, and the file still decodes to exactly its frames.
    void lame_tag() {
        QFETCH(int, channels);
        QFETCH(QString, bitrate);
        QFETCH(bool, extras);
        const QString folder = scratch_.fresh_folder();
        Studio studio(folder);
        studio.add_clip(sine(2 * RATE, 2, 440, RATE, 0.3));
        ExportOptions options(channels, RATE);
        options.bitrate = bitrate;
        if (extras) {
            options.chapters = {{0, 1000, QStringLiteral("Um")},
                                {1000, 2000, QStringLiteral("Dois")}};
            options.cover = check_cover(write_cover(folder, QStringLiteral("capa.png"), 300, 300),
                                        std::atomic<bool>{false});
        }
        const QString file = folder + QStringLiteral("/a.mp3");
        const std::atomic<bool> cancel{false};
        export_audio(studio.path, studio.state(), file, 0, 2 * RATE, options, cancel, {});
        QFile in(file);
        QVERIFY(in.open(QIODevice::ReadOnly));
        const QByteArray bytes = in.readAll();
        // The first MPEG frame starts at 0, or right after an ID3 tag: ten header bytes plus the
        // seven-bit size, as in id3_frames.
        qsizetype frame = 0;
        if (bytes.startsWith("ID3"))
            frame = 10 + ((bytes[6] & 0x7f) << 21 | (bytes[7] & 0x7f) << 14 |
                          (bytes[8] & 0x7f) << 7 | (bytes[9] & 0x7f));
        const qsizetype info = bytes.indexOf("Info", frame);
        // The marker follows the four-byte frame header and the side information, which takes 32
        // bytes in stereo and 17 in mono. It is expected at 36 or 21 bytes into the frame, both
        // under 40. Searching from the frame start keeps tag text from matching.
        QVERIFY(info > frame && info < frame + 40);
        // The distance is 4 bytes for "Info", 4 for the flags, 4 for the frame count, 4 for the
        // byte count, 100 for the seek table and 4 for the quality: 120 in all.
        const qsizetype lame = info + 120; // after the frames, bytes, table and quality fields
        QCOMPARE(bytes.mid(lame, 9), QByteArray("LAME3.100"));
        std::uint16_t crc = 0;
        // The sum starts at the frame header, not at "Info", and stops just before its own two
        // bytes. In stereo that is 36 + 120 + 34 = 190 bytes. Each byte goes in low bit first.
        for (qsizetype i = frame; i < lame + 34; ++i) {
            crc ^= quint8(bytes[i]);
            for (int b = 0; b < 8; ++b)
                crc = std::uint16_t(crc & 1 ? (crc >> 1) ^ 0xa001 : crc >> 1);
        }
        // The stored sum is big-endian, so the first byte is the high one.
        QCOMPARE(int(quint8(bytes[lame + 34]) << 8 | quint8(bytes[lame + 35])), int(crc));
        // Gapless: the delay and padding it records still trim the decoded audio.
        const QByteArray pcm =
            run(QStringLiteral("ffmpeg"),
                {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-i"), file,
                 QStringLiteral("-map"), QStringLiteral("0:a"), QStringLiteral("-f"),
                 QStringLiteral("s16le"), QStringLiteral("-")});
        // Two seconds of 16-bit samples are 96000 * 2 * 2 = 384000 bytes in stereo and half that
        // in mono. An MP3 frame holds 1152 samples and 96000 is not a multiple of that, so the
        // size is exact only if the decoder trims the ends.
        QCOMPARE(pcm.size(), qsizetype(2 * RATE) * channels * 2);
    }

    // A WAV carries neither: its audio and its streams are those of a plain export.
    void wav_ignores_chapters_and_cover() {
        const QString folder = scratch_.fresh_folder();
        Studio studio(folder);
        studio.add_clip(sine(RATE, 2, 440, RATE, 0.3));
        add_markers(studio, {{RATE / 2, "Meio"}});
        ExportOptions rich(2, RATE);
        // The marker at half a second gives two chapters, 0 to 500 and 500 to 1000 ms, so the
        // second export really does ask for something that the WAV leaves out.
        rich.chapters = export_chapters(doc(studio.state()).markers(), 0, RATE, RATE, "Aula");
        rich.cover = check_cover(write_cover(folder, QStringLiteral("capa.png"), 64, 64),
                                 std::atomic<bool>{false});
        const std::atomic<bool> cancel{false};
        export_audio(studio.path, studio.state(), folder + QStringLiteral("/a.wav"), 0, RATE,
                     ExportOptions(2, RATE), cancel, {});
        export_audio(studio.path, studio.state(), folder + QStringLiteral("/b.wav"), 0, RATE, rich,
                     cancel, {});
        // Whole files are compared, headers included, which is stricter than comparing the audio
        // packets alone.
        QCOMPARE(FileSnapshot::of(folder + QStringLiteral("/b.wav")).bytes,
                 FileSnapshot::of(folder + QStringLiteral("/a.wav")).bytes);
    }

    void measured_loudness_data() {
        QTest::addColumn<QString>("file");
        QTest::addColumn<int>("channels");
        QTest::addColumn<int>("rate");
        QTest::addColumn<QString>("codec");
        QTest::addColumn<QString>("filter");
        QTest::addColumn<bool>("selection");
        const QString finish = QStringLiteral("loudnorm=I=-16:TP=-1.5:LRA=11");
        // The meter reads what goes into the encoder: a 320k MP3 decodes to within a tenth of it,
        // while lower rates lose a few tenths of a decibel to the codec itself.
        QTest::newRow("MP3 stereo") << "a.mp3" << 2 << 48000 << ""
                                    << "" << false;
        QTest::newRow("MP3 mono 44100 finished") << "a.mp3" << 1 << 44100 << "" << finish << false;
        QTest::newRow("WAV 24-bit") << "a.wav" << 2 << 48000 << "pcm_s24le"
                                    << "" << false;
        // Integer formats fold to mono 3 dB lower than float ones do.
        QTest::newRow("WAV 16-bit mono 44100") << "a.wav" << 1 << 44100 << "pcm_s16le"
                                               << "" << false;
        QTest::newRow("WAV float mono finished")
            << "a.wav" << 1 << 96000 << "pcm_f32le" << finish << false;
        QTest::newRow("FLAC 96000") << "a.flac" << 2 << 96000 << ""
                                    << "" << false;
        QTest::newRow("FLAC mono 44100 finished")
            << "a.flac" << 1 << 44100 << "" << finish << false;
        QTest::newRow("MP3 selection") << "a.mp3" << 2 << 48000 << ""
                                       << "" << true;
        QTest::newRow("WAV selection") << "a.wav" << 2 << 48000 << "pcm_s24le"
                                       << "" << true;
    }

    // The figures of the export equal the meter's run on the written file, and the meter leaves
    // the audio as an export without it writes it.
    void measured_loudness() {
        QFETCH(QString, file);
        QFETCH(int, channels);
        QFETCH(int, rate);
        QFETCH(QString, codec);
        QFETCH(QString, filter);
        QFETCH(bool, selection);
        const QString folder = scratch_.fresh_folder();
        Studio studio(folder);
        // Loud tones, then a quiet stretch: a selection of the quiet one reads far lower.
        AudioBuffer loud = sine(3 * RATE, 2, 440, RATE, 0.5);
        // Scaling channel 1 takes its amplitude from 0.5 to 0.2.
        for (std::int64_t i = 0; i < loud.frames; ++i)
            loud.at(i, 1) *= 0.4f; // the channels differ, so a wrong fold shows
        studio.add_clip(loud);
        // The quiet clip begins exactly where the loud one ends, so a selection from 3 * RATE
        // holds none of the loud tone.
        studio.add_clip(sine(3 * RATE, 2, 1000, RATE, 0.03), 3 * RATE);
        const std::int64_t start = selection ? 3 * RATE : 0;
        const std::int64_t end = 6 * RATE;

        ExportOptions options(channels, rate);
        // An empty codec in a row leaves the default of ExportOptions in place.
        if (!codec.isEmpty())
            options.codec = codec;
        options.bitrate = QStringLiteral("320k");
        options.filter = filter;
        // Copied after every setting is made, so the two exports differ only in whether the
        // loudness is measured.
        ExportOptions quiet = options;
        quiet.measure = false;
        const std::atomic<bool> cancel{false};
        const QString measured = folder + QStringLiteral("/medido-") + file;
        const QString plain = folder + QStringLiteral("/simples-") + file;
        const std::optional<Loudness> figures =
            export_audio(studio.path, studio.state(), measured, start, end, options, cancel, {});
        // An export that does not measure must return no figures at all, not zeros.
        QVERIFY(!export_audio(studio.path, studio.state(), plain, start, end, quiet, cancel, {}));
        QVERIFY(figures);
        QVERIFY(!figures->silent);
        // Equal digests show that the meter only listens: the encoder received the same samples
        // with and without it.
        QCOMPARE(audio_digest(measured), audio_digest(plain));

        // This second measurement decodes the finished file, so it includes what the codec
        // changed. The tolerance of 0.2 below leaves room for that.
        const std::optional<Loudness> alone = measured_alone(measured);
        QVERIFY(alone);
        const QString seen = QStringLiteral("export %1 LUFS %2 dBTP, file %3 LUFS %4 dBTP")
                                 .arg(figures->integrated)
                                 .arg(figures->true_peak)
                                 .arg(alone->integrated)
                                 .arg(alone->true_peak);
        QVERIFY2(std::fabs(figures->integrated - alone->integrated) <= 0.2, qPrintable(seen));
        QVERIFY2(std::fabs(figures->true_peak - alone->true_peak) <= 0.2, qPrintable(seen));
        // The limit of -25 LUFS lies between the two parts. A tone of amplitude 0.03 peaks near
        // -30 dB, while the loud part reads far above -25 and the meter's gate drops the quiet
        // stretch from the whole. Measuring the wrong range would therefore land on the wrong
        // side.
        if (selection)
            QVERIFY2(figures->integrated < -25, qPrintable(seen));
        else
            QVERIFY2(figures->integrated > -25, qPrintable(seen));
    }
};

// The guiless main creates a QCoreApplication, enough for QProcess, and needs no display. The moc
// include after it is required because the Q_OBJECT class is declared in a source file and not in
// a header.
QTEST_GUILESS_MAIN(TestFfmpegPublish)
#include "test_ffmpeg_publish.moc"
