// The FFmpeg runner, import and export against the real ffmpeg and ffprobe, on generated audio.

#include "test_ffmpeg_fixtures.h"

#include "audio/ffmpeg.h"
#include "audio/loudness.h"
#include "project/files.h"

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QtEndian>

#include <csignal>
#include <sys/stat.h>

using namespace vesk;
using namespace vesk::test;

namespace {

// A 32-bit float WAV written byte by byte, so that the input of an import owes nothing to the
// code under test.
void write_float_wav(const QString& path, const AudioBuffer& audio, int rate) {
    // The samples lie interleaved, so their number already counts the channels: five seconds of
    // stereo at 48000 Hz are 480000 floats, or 1920000 bytes. The length is held in 32 bits
    // because that is the width of the WAV size fields it fills.
    const quint32 data_bytes = quint32(audio.samples.size() * sizeof(float));
    QByteArray out;
    // The value is taken by copy, turned little-endian in place and appended as raw bytes, so the
    // header has the same byte order on any machine. The 16-bit twin below works the same way.
    auto u32 = [&out](quint32 v) {
        v = qToLittleEndian(v);
        out.append(reinterpret_cast<const char*>(&v), 4);
    };
    auto u16 = [&out](quint16 v) {
        v = qToLittleEndian(v);
        out.append(reinterpret_cast<const char*>(&v), 2);
    };
    out.append("RIFF");
    // The RIFF size leaves out its own tag and size field and counts the rest: 4 bytes of "WAVE",
    // 8 + 16 of the format chunk and 8 of the data chunk's header make 36, then come the samples.
    u32(36 + data_bytes);
    out.append("WAVEfmt ");
    // Length of the format chunk's body: the six fields below take 2 + 2 + 4 + 4 + 2 + 2 = 16
    // bytes. Adding a field means changing this and the 36 above.
    u32(16);
    u16(3); // IEEE float
    u16(quint16(audio.channels));
    u32(quint32(rate));
    // Bytes per second, then bytes per frame: stereo at 48000 Hz gives 384000 and 8. Both follow
    // from the 4 bytes of a float and must agree with the 32 bits written after them.
    u32(quint32(rate * audio.channels * 4));
    u16(quint16(audio.channels * 4));
    u16(32);
    out.append("data");
    u32(data_bytes);
    out.append(reinterpret_cast<const char*>(audio.samples.data()), data_bytes);
    QFile f(path);
    // A failed check in a helper returns from the helper only. The test is marked as failed, but
    // the caller goes on to its next line.
    QVERIFY(f.open(QIODevice::WriteOnly));
    QCOMPARE(f.write(out), out.size());
}

// Left 440 Hz at 0.5, right 660 Hz at 0.3: a channel swap or a shift shows.
AudioBuffer two_tones(std::int64_t frames, int rate) {
    // Each tone is made as a mono buffer, so it is read from channel 0 below and placed in its own
    // channel of the result. Different pitches and levels make the two sides impossible to
    // confuse.
    const AudioBuffer left = sine(frames, 1, 440, rate, 0.5);
    const AudioBuffer right = sine(frames, 1, 660, rate, 0.3);
    AudioBuffer out(frames, 2);
    for (std::int64_t i = 0; i < frames; ++i) {
        out.at(i, 0) = left.at(i, 0);
        out.at(i, 1) = right.at(i, 0);
    }
    return out;
}

// Compares sample by sample over the shorter of the two buffers, so a difference in length does
// not show in the result and has to be checked apart, as round_trip does first. An empty buffer
// gives 0, and a NaN difference leaves the result as it was, because it compares as not greater.
float largest_difference(const AudioBuffer& a, const AudioBuffer& b) {
    float worst = 0;
    for (std::size_t i = 0; i < std::min(a.samples.size(), b.samples.size()); ++i)
        worst = std::max(worst, std::fabs(a.samples[i] - b.samples[i]));
    return worst;
}

// Matches the first 14 characters of a partial file's name, 6 of fixed prefix and 8 varying ones.
// The pattern has no end anchor because the suffix follows; export_formats checks the total length
// and the suffix itself.
const QRegularExpression PARTIAL_NAME(QStringLiteral("^\\.vesk-[a-z0-9_]{8}"));

} // namespace

// Qt Test runs initTestCase once, then each test slot once per row of its "_data" slot, with
// cleanup after each row. The tests share only scratch_ and the process's environment and working
// folder, so a test that changes either of the last two must put it back before a check can return
// early.
class TestFfmpeg final : public QObject {
    Q_OBJECT

    Scratch scratch_;
    const QString& tmp_ = scratch_.tmp; // the system temporary folder of the code under test

    // The default name serves for the project's own folder. A test that also looks at what an
    // export leaves behind asks for a second folder, such as "destino", so that the project's
    // files do not appear in its listing.
    QString fresh_folder(const QString& name = QStringLiteral("caso")) {
        return scratch_.fresh_folder(name);
    }

private slots:
    // An empty string means that everything needed is ready; otherwise the text is what is missing
    // and becomes the failure message. When this slot fails, Qt Test runs none of the tests.
    void initTestCase() {
        const QString missing = scratch_.prepare_for_ffmpeg(true);
        QVERIFY2(missing.isEmpty(), qPrintable(missing));
    }

    // No job may leave a work folder, a log or anything else in the temporary folder.
    void cleanup() { QCOMPARE(scratch_.take_leftovers(), QStringList()); }

    // The first seven columns are what goes into the export and the last three what ffprobe must
    // report. An empty codec or bitrate leaves the default of ExportOptions in place, and an empty
    // sample_fmt or bit_rate is not checked. An empty title is checked: the file must then carry
    // none.
    void export_formats_data() {
        QTest::addColumn<QString>("file");
        QTest::addColumn<int>("channels");
        QTest::addColumn<int>("rate");
        QTest::addColumn<QString>("codec");
        QTest::addColumn<QString>("bitrate");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("filter");
        QTest::addColumn<QString>("codec_name");
        QTest::addColumn<QString>("sample_fmt");
        QTest::addColumn<QString>("bit_rate");

        // Shared by the two rows with a filter. It has to move the level of the test tone clearly,
        // since export_formats expects the peak to change by more than 0.05.
        const QString loudness = QStringLiteral("loudnorm=I=-16:TP=-1.5:LRA=11");
        // ffprobe names the format that the decoder delivers, and FFmpeg has no packed 24-bit one:
        // 24-bit PCM comes out as s32. The codec name is what tells it from 32-bit audio.
        QTest::newRow("wav defaults to 24-bit") << "saida.wav" << 2 << 48000 << ""
                                                << ""
                                                << ""
                                                << ""
                                                << "pcm_s24le"
                                                << "s32"
                                                << "";
        // The suffix in capitals must choose the format just as a lower-case one does, and the
        // file must keep its name as typed.
        QTest::newRow("WAV 16-bit mono 44100") << "SAIDA.WAV" << 1 << 44100 << "pcm_s16le"
                                               << ""
                                               << ""
                                               << ""
                                               << "pcm_s16le"
                                               << "s16"
                                               << "";
        QTest::newRow("wav float with a title") << "saida.wav" << 2 << 48000 << "pcm_f32le"
                                                << "" << QString::fromUtf8("Aula 1 – revisão") << ""
                                                << "pcm_f32le"
                                                << "flt"
                                                << "";
        // A PCM codec is set here although the file is an MP3: the suffix decides, and the codec
        // option must not reach this format.
        QTest::newRow("mp3 defaults to 192k") << "saida.mp3" << 2 << 48000 << "pcm_s16le"
                                              << ""
                                              << ""
                                              << ""
                                              << "mp3"
                                              << ""
                                              << "192000";
        QTest::newRow("mp3 128k mono with loudness") << "saida.mp3" << 1 << 44100 << ""
                                                     << "128k"
                                                     << "Podcast" << loudness << "mp3"
                                                     << ""
                                                     << "128000";
        QTest::newRow("flac 32-bit") << "saida.flac" << 2 << 48000 << ""
                                     << ""
                                     << ""
                                     << ""
                                     << "flac"
                                     << "s32"
                                     << "";
        // The bitrate is set although FLAC is lossless; the row expects a normal FLAC file all the
        // same. It also covers a rate above the project's 48000 Hz together with a filter and a
        // title.
        QTest::newRow("FLAC 96000 with title and loudness") << "SAIDA.FLAC" << 2 << 96000 << ""
                                                            << "320k"
                                                            << "Entrevista" << loudness << "flac"
                                                            << "s32"
                                                            << "";
    }

    // Checks one export from three sides: the command lines that the spy recorded, the finished
    // file as ffprobe describes it, and the sound after importing the file again into the same
    // project.
    void export_formats() {
        QFETCH(QString, file);
        QFETCH(int, channels);
        QFETCH(int, rate);
        QFETCH(QString, codec);
        QFETCH(QString, bitrate);
        QFETCH(QString, title);
        QFETCH(QString, filter);
        QFETCH(QString, codec_name);
        QFETCH(QString, sample_fmt);
        QFETCH(QString, bit_rate);

        const QString folder = fresh_folder();
        Studio studio(folder);
        // Half a second of mono at the project's rate, which is exactly the range 0 to 24000
        // exported below, so no silence is mixed in at the end.
        studio.add_clip(sine(24000, 1, 440, 48000));
        const QString out_folder = fresh_folder(QStringLiteral("destino"));
        const QString destination = out_folder + QLatin1Char('/') + file;
        ExportOptions options(channels, rate);
        if (!codec.isEmpty())
            options.codec = codec;
        if (!bitrate.isEmpty())
            options.bitrate = bitrate;
        options.title = title;
        options.filter = filter;
        const std::atomic<bool> cancel{false};
        // The spy has to exist before the export starts ffmpeg. The import at the end of this test
        // starts ffmpeg too, which is why the runs are fetched right after the export and not
        // later.
        FfmpegSpy spy(folder);
        export_audio(studio.path, studio.state(), destination, 0, 24000, options, cancel, {});

        // One encode, from a mix in an export folder of its own into a hidden partial file
        // beside the destination; with a copy for the meter on its standard output only when
        // ffmpeg changes the mix on the way (the meter takes the render's blocks otherwise).
        // An MP3 has a second run beside the encode, decoding what it writes for the meter.
        QList<QStringList> runs = spy.runs();
        const bool mp3 = file.endsWith(QStringLiteral(".mp3"), Qt::CaseInsensitive);
        QCOMPARE(runs.size(), mp3 ? 2 : 1);
        if (mp3) {
            // The encoder and the decoder run side by side, so the order in which they were
            // recorded is not fixed. The decoder is the one told to read MP3; if the first run is
            // not, the second is taken and the next check confirms it. With it removed, runs[0] is
            // the encode in every row.
            const qsizetype decoder =
                option_value(runs[0], QStringLiteral("-f")) == QStringLiteral("mp3") ? 0 : 1;
            QCOMPARE(option_value(runs[decoder], QStringLiteral("-f")), QStringLiteral("mp3"));
            QCOMPARE(runs[decoder].last(), QStringLiteral("pipe:1"));
            runs.removeAt(decoder);
        }
        const QStringList args = runs[0];
        // Whether ffmpeg's output differs from the mix it was given, which is stereo at 48000 Hz.
        // The mono 44100 Hz WAV gives true and the plain FLAC false; an MP3 is always false here,
        // because its second run does the work of the copy.
        const bool copied = !mp3 && (!filter.isEmpty() || channels != 2 || rate != 48000);
        QCOMPARE(args.last() == QStringLiteral("pipe:1"), copied);
        // The mix comes on ffmpeg's standard input, rendered as ffmpeg reads it.
        QCOMPARE(option_value(args, QStringLiteral("-i")), QStringLiteral("pipe:0"));
        // With a copy for the meter, the last "-map" opens that second output, so the argument
        // just before it is the path that ends the first output. Without a copy the path is simply
        // the last argument.
        const QString partial =
            copied ? args[args.lastIndexOf(QStringLiteral("-map")) - 1] : args.last();
        const QFileInfo partial_info(partial);
        // The partial file has to be in the destination's own folder: a rename replaces a file in
        // one step only within one file system.
        QCOMPARE(partial_info.absolutePath(), out_folder);
        QVERIFY2(PARTIAL_NAME.match(partial_info.fileName()).hasMatch(), qPrintable(partial));
        // The 14 characters of prefix, a dot and the suffix: 18 for "saida.mp3", 19 for
        // "saida.flac". The next check compares the suffix with its case, so "SAIDA.WAV" needs a
        // partial file ending in ".WAV".
        QCOMPARE(partial_info.fileName().size(), 14 + QFileInfo(file).suffix().size() + 1);
        QVERIFY(partial.endsWith(QLatin1Char('.') + QFileInfo(file).suffix()));

        // What ffmpeg made of them.
        QCOMPARE(entries(out_folder), QStringList{file});
        const Json probe = test::ffprobe(destination);
        QVERIFY(probe.is_object());
        const Json& stream = probe["streams"][0];
        QCOMPARE(QString::fromStdString(stream["codec_name"].get<std::string>()), codec_name);
        QCOMPARE(stream["channels"].get<int>(), channels);
        QCOMPARE(QString::fromStdString(stream["sample_rate"].get<std::string>()),
                 QString::number(rate));
        if (!sample_fmt.isEmpty())
            QCOMPARE(QString::fromStdString(stream["sample_fmt"].get<std::string>()), sample_fmt);
        if (!bit_rate.isEmpty())
            QCOMPARE(QString::fromStdString(stream["bit_rate"].get<std::string>()), bit_rate);
        // A file without any tag may have no "tags" object at all, so both lookups fall back to
        // something empty, which then equals the empty title of most rows.
        const Json tags = probe["format"].value("tags", Json::object());
        QCOMPARE(QString::fromStdString(tags.value("title", std::string())), title);
        QCOMPARE(mode_of(destination), user_mode());

        // The sound itself: the mix as it was, or changed by the filter.
        const auto [back, length] =
            import_audio(studio.path, studio.state(), destination, cancel, {});
        QVERIFY(length > 0);
        // The peak is taken over the whole imported source, whose length may differ from 24000
        // frames when the export was at another rate.
        const float exported = largest(studio.project.read_source(back, 0, length));
        // A mono file holds the centred mix at its level, and the import keeps it.
        const float mixed = largest(studio.project.mix(0, 24000));
        // One margin serves both ways: 0.05 is wide enough for what a lossy codec does to the
        // peak, and a filter has to move the peak further than that, or it cannot be told from no
        // filter.
        if (filter.isEmpty())
            QVERIFY2(std::fabs(exported - mixed) < 0.05f, qPrintable(QString::number(exported)));
        else
            QVERIFY2(std::fabs(exported - mixed) > 0.05f, qPrintable(QString::number(exported)));
    }

    // The last row starts at 12000 while the end stays at 24000, so it exports the second half of
    // the clip, as a segment between markers does. Only the MP3 row puts an older file at the
    // destination first.
    void export_steps_data() {
        QTest::addColumn<QString>("file");
        QTest::addColumn<bool>("replaces");
        QTest::addColumn<std::int64_t>("start");
        QTest::newRow("wav") << "fala.wav" << false << std::int64_t(0);
        QTest::newRow("mp3 over an older one") << "fala.mp3" << true << std::int64_t(0);
        QTest::newRow("flac") << "fala.flac" << false << std::int64_t(0);
        QTest::newRow("a segment between markers") << "002.wav" << false << std::int64_t(12000);
    }

    // The encoded file is whole before it is synced, reaches its name only by the rename (an
    // older file keeps its bytes until then), and the folder is synced after it.
    void export_steps() {
        QFETCH(QString, file);
        QFETCH(bool, replaces);
        QFETCH(std::int64_t, start);
        const QString folder = fresh_folder();
        Studio studio(folder);
        studio.add_clip(sine(24000, 1, 440, 48000));
        const QString out = fresh_folder(QStringLiteral("destino"));
        const QString destination = out + QLatin1Char('/') + file;
        if (replaces)
            write_file(destination, QByteArrayLiteral("antiga"));

        // These outlive the block below on purpose: the trace covers the export alone and is gone
        // by the time the sizes are checked, so its findings are copied out first.
        std::vector<StepTrace::Seen> seen;
        QString hidden;
        bool in_order = false;
        {
            StepTrace trace(destination);
            const std::atomic<bool> cancel{false};
            export_audio(studio.path, studio.state(), destination, start, 24000,
                         ExportOptions(2, 48000), cancel, {});
            seen = trace.seen;
            hidden = trace.hidden;
            in_order = trace.in_order();
        }
        QVERIFY(in_order);
        QCOMPARE(QFileInfo(hidden).absolutePath(), out);
        const qint64 final_size = QFileInfo(destination).size();
        // The older file, "antiga", has 6 bytes. A larger result makes sure that the sizes below
        // can tell the new file from the old one.
        QVERIFY(final_size > 6);
        // A size of -1 stands for no file under that name. At the second recorded step the hidden
        // file already has its final size, while the target is still the old 6 bytes or absent; at
        // the third the hidden name is gone and the target has the whole size.
        QCOMPARE(seen[1].hidden, final_size);
        QCOMPARE(seen[1].target, replaces ? qint64(6) : qint64(-1));
        QCOMPARE(seen[2].hidden, qint64(-1));
        QCOMPARE(seen[2].target, final_size);
        // Hidden files are listed too, because a partial file left behind would start with a dot.
        QCOMPARE(QDir(out).entryList(QDir::Files | QDir::Hidden), QStringList{file});
    }

    // Only the last suffix counts, so "saida.wav.bak" is as unsupported as a name with no suffix.
    void unsupported_suffix_data() {
        QTest::addColumn<QString>("file");
        QTest::newRow("ogg") << "saida.ogg";
        QTest::newRow("no suffix") << "saida";
        QTest::newRow("wav not last") << "saida.wav.bak";
    }

    // Refused with the user's message; the file already there stays as it was.
    void unsupported_suffix() {
        QFETCH(QString, file);
        const QString folder = fresh_folder();
        Studio studio(folder);
        studio.add_clip(sine(4800, 1, 440, 48000));
        const QString out_folder = fresh_folder(QStringLiteral("destino"));
        const QString destination = out_folder + QLatin1Char('/') + file;
        {
            // The block closes the file at its end, so the bytes are written out before the
            // snapshot that the result is compared with.
            QFile old(destination);
            QVERIFY(old.open(QIODevice::WriteOnly));
            old.write("antigo");
        }
        const FileSnapshot before = FileSnapshot::of(destination);
        const std::atomic<bool> cancel{false};
        FfmpegSpy spy(folder);
        try {
            export_audio(studio.path, studio.state(), destination, 0, 4800, ExportOptions(2, 48000),
                         cancel, {});
            QFAIL("an unsupported format was exported");
        } catch (const ValidationError& e) {
            QCOMPARE(e.message(),
                     QString::fromUtf8("Formato não suportado. Use WAV, MP3 ou FLAC."));
        }
        // No run at all: the suffix has to be refused before ffmpeg is started, and so before any
        // rendering into it.
        QCOMPARE(spy.runs().size(), 0);
        QCOMPARE(FileSnapshot::of(destination), before);
        QCOMPARE(entries(out_folder), QStringList{file});
    }

    // The first row gives ffmpeg a filter it does not know, and the name of that filter in the
    // message shows that ffmpeg's own text came through. The second leaves folder_name empty,
    // which export_failures takes as a folder that was never created, and expects an OsError
    // instead of a plain Error.
    void export_failures_data() {
        QTest::addColumn<QString>("folder_name");
        QTest::addColumn<QString>("filter");
        QTest::addColumn<bool>("os_error");
        QTest::addColumn<QString>("fragment");
        QTest::newRow("the encode fails") << "destino"
                                          << "semfiltro=1" << false << "semfiltro";
        QTest::newRow("the folder is missing") << ""
                                               << "" << true << "inexistente";
    }

    void export_failures() {
        QFETCH(QString, folder_name);
        QFETCH(QString, filter);
        QFETCH(bool, os_error);
        QFETCH(QString, fragment);
        const QString folder = fresh_folder();
        Studio studio(folder);
        studio.add_clip(sine(4800, 1, 440, 48000));
        const QString out_folder = folder_name.isEmpty() ? folder + QStringLiteral("/inexistente")
                                                         : fresh_folder(folder_name);
        const QString destination = out_folder + QStringLiteral("/saida.mp3");
        if (!folder_name.isEmpty()) {
            QFile old(destination);
            QVERIFY(old.open(QIODevice::WriteOnly));
            old.write("antigo");
        }
        const FileSnapshot before = FileSnapshot::of(destination);
        ExportOptions options(2, 48000);
        options.filter = filter;
        const std::atomic<bool> cancel{false};
        // Handlers are tried in the order they are written, so the general Error stays last; ahead
        // of the others it would take whichever of them derive from it, and the kind of failure
        // could no longer be told.
        try {
            export_audio(studio.path, studio.state(), destination, 0, 4800, options, cancel, {});
            QFAIL("a failed export returned");
        } catch (const Cancelled&) {
            QFAIL("a failure was reported as cancelled");
        } catch (const OsError& e) {
            QVERIFY2(os_error, qPrintable(e.message()));
            QVERIFY2(e.message().contains(fragment), qPrintable(e.message()));
        } catch (const Error& e) {
            QVERIFY2(!os_error, qPrintable(e.message()));
            QVERIFY2(e.message().contains(fragment), qPrintable(e.message()));
            // ffmpeg can print a great deal, so the message built from its output must stay within
            // a length that can be shown to the user.
            QVERIFY(e.message().size() <= 2500);
        }
        QCOMPARE(FileSnapshot::of(destination), before);
        if (!folder_name.isEmpty())
            QCOMPARE(entries(out_folder), QStringList{QStringLiteral("saida.mp3")});
    }

    // An export climbs below 100 as the mix is rendered into ffmpeg and reaches 100 once the file
    // is in place; an import climbs to 100 while it stores.
    void progress() {
        const QString folder = fresh_folder();
        Studio studio(folder);
        studio.add_clip(sine(3 * 48000 + 100, 1, 440, 48000));
        const QString destination = folder + QStringLiteral("/saida.wav");
        const std::atomic<bool> cancel{false};
        QList<int> seen;
        const auto record = [&seen](int p) { seen.append(p); };

        export_audio(studio.path, studio.state(), destination, 0, 3 * 48000 + 100,
                     ExportOptions(2, 48000), cancel, record);
        // The mix is 144100 frames long, three seconds and a little more. The middle values match
        // 99 × done / 144100 rounded down after each whole second: 48000 frames give 32, 96000
        // give 65 and 144000 give 98. 100 comes only at the end. A change to the render's step or
        // to the scale changes this list.
        QCOMPARE(seen, (QList<int>{0, 32, 65, 98, 100}));

        seen.clear();
        import_audio(studio.path, studio.state(), destination, cancel, record);
        // Storage takes ten blocks for each second, so 144100 frames make 31 of them. At least 30
        // reports means that progress moves with nearly every block and not just at a few stages.
        QVERIFY(seen.size() >= 30);
        QVERIFY(std::is_sorted(seen.begin(), seen.end()));
        QCOMPARE(seen.last(), 100);
    }

    // A long import moves from near nothing through the middle to its end: a length that ffmpeg
    // reports late must not make it read as done from the start.
    void long_import_progress() {
        const QString folder = fresh_folder();
        Studio studio(folder);
        const QString lesson = folder + QStringLiteral("/aula.mp3");
        QProcess make;
        make.start(ffmpeg_program(), {QStringLiteral("-v"), QStringLiteral("error"),
                                      QStringLiteral("-f"), QStringLiteral("lavfi"),
                                      QStringLiteral("-i"),
                                      QStringLiteral("sine=frequency=220:duration=600"),
                                      QStringLiteral("-b:a"), QStringLiteral("48k"), lesson});
        // Ten minutes of audio are encoded here before the part under test begins, hence the wait
        // of up to two minutes.
        QVERIFY(make.waitForFinished(120000) && make.exitCode() == 0);
        const std::atomic<bool> cancel{false};
        QList<int> seen;
        import_audio(studio.path, studio.state(), lesson, cancel,
                     [&seen](int p) { seen.append(p); });
        QVERIFY(!seen.isEmpty());
        QVERIFY2(seen.first() <= 5, qPrintable(QString::number(seen.first())));
        QVERIFY(std::is_sorted(seen.begin(), seen.end()));
        // A jump straight from 0 to 100 would also be sorted and end at 100, so a value from the
        // middle is asked for as well.
        QVERIFY(std::any_of(seen.begin(), seen.end(), [](int p) { return p >= 10 && p <= 90; }));
        QCOMPARE(seen.last(), 100);
    }

    void long_export_progress_data() {
        QTest::addColumn<QString>("file"); // empty for "Medir volume"
        QTest::addColumn<int>("rate");
        QTest::newRow("MP3 in parts") << "aula.mp3" << 48000;
        // Resampled, the MP3 is encoded in one pass.
        QTest::newRow("MP3 in one pass") << "aula.mp3" << 44100;
        QTest::newRow("FLAC") << "aula.flac" << 48000;
        QTest::newRow("WAV") << "aula.wav" << 48000;
        QTest::newRow("Medir volume") << "" << 48000;
    }

    // Over a 10-minute mix the bar moves from the start to the end: no value stays longer than a
    // tenth of the job, whatever stage runs (the render, the encoders, the joining, the meter).
    void long_export_progress() {
        QFETCH(QString, file);
        QFETCH(int, rate);
        const QString folder = fresh_folder();
        Studio studio(folder);
        const std::int64_t minute = 60 * 48000;
        const AudioBuffer audio = two_tones(minute, 48000);
        // The same one-minute buffer is laid end to end ten times. This gives 28800000 frames of
        // mix without holding ten minutes of audio in the test.
        for (int i = 0; i < 10; ++i)
            studio.add_clip(audio, i * minute);
        const std::atomic<bool> cancel{false};
        QElapsedTimer clock;
        QList<std::pair<qint64, int>> seen;
        const auto record = [&](int p) { seen.append({clock.elapsed(), p}); };
        // The clock starts only once the project is built, so both the reports and the total time
        // cover the job alone.
        clock.start();
        if (file.isEmpty())
            measure_loudness(studio.path, studio.state(), 0, 10 * minute, cancel, record);
        else
            export_audio(studio.path, studio.state(), folder + QLatin1Char('/') + file, 0,
                         10 * minute, ExportOptions(2, rate), cancel, record);
        const qint64 wall = clock.elapsed();

        QVERIFY(!seen.isEmpty());
        QCOMPARE(seen.last().second, 100);
        // Finds the value that stood longest. With reports of 0 at 0 ms, 5 at 200, 5 at 500 and 7
        // at 900, the value 0 is held for 200 ms and 5 for 700, since a repeated value does not
        // restart the count. A late first report counts too, because the search starts from 0 at 0
        // ms. The time after the last change is left out: the bar then stands at 100.
        qint64 since = 0;
        int value = 0;
        qint64 longest = 0;
        QString held;
        for (const auto& [at, p] : seen) {
            QVERIFY2(p >= value, qPrintable(QStringLiteral("%1 after %2").arg(p).arg(value)));
            if (p == value)
                continue;
            if (at - since > longest) {
                longest = at - since;
                held = QStringLiteral("%1 % from %2 to %3 ms").arg(value).arg(since).arg(at);
            }
            since = at;
            value = p;
        }
        qInfo("%s of %lld ms, %lld reports", qPrintable(held), wall, qint64(seen.size()));
        // The limit is a share of the measured time and not a fixed number of milliseconds, so it
        // holds alike on a slow and on a fast machine.
        QVERIFY2(longest <= wall / 10,
                 qPrintable(QStringLiteral("%1 of a job of %2 ms").arg(held).arg(wall)));
    }

    // The tolerances follow the size of one step: 1/32768 is about 3.1e-5 for 16 bits, and
    // 1/8388608 about 1.2e-7 for 24 bits. 4e-5 and 2e-7 therefore allow an error of one step but
    // not of two. MP3 is lossy and gets a far wider margin.
    void round_trip_data() {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("codec");
        QTest::addColumn<double>("tolerance");
        QTest::newRow("wav float") << "ida.wav"
                                   << "pcm_f32le" << 1e-7;
        QTest::newRow("wav 24-bit") << "ida.wav"
                                    << "" << 2e-7;
        QTest::newRow("wav 16-bit") << "ida.wav"
                                    << "pcm_s16le" << 4e-5;
        QTest::newRow("flac") << "ida.flac"
                              << "" << 2e-7;
        QTest::newRow("mp3") << "ida.mp3"
                             << "" << 0.02;
    }

    // Export a stretch that begins in silence and ends inside the clip, import it back: the
    // same frames, in the same channels, within what the codec loses.
    void round_trip() {
        QFETCH(QString, file);
        QFETCH(QString, codec);
        QFETCH(double, tolerance);
        const QString folder = fresh_folder();
        Studio studio(folder);
        studio.add_clip(two_tones(48000, 48000), 12000);
        // The clip lies from 12000 to 60000. The range exported is 36000 frames: 6000 of silence
        // before the clip, then its first 30000, with the end falling inside the sound.
        const std::int64_t start = 6000;
        const std::int64_t end = 42000;
        const QString destination = folder + QLatin1Char('/') + file;
        ExportOptions options(2, 48000);
        if (!codec.isEmpty())
            options.codec = codec;
        const std::atomic<bool> cancel{false};
        export_audio(studio.path, studio.state(), destination, start, end, options, cancel, {});
        const auto [source, length] =
            import_audio(studio.path, studio.state(), destination, cancel, {});

        // Exact for MP3 as well, although its encoder adds padding at both ends: unless that is
        // trimmed on the way back, the length is wrong and the samples below are compared out of
        // step. It also has to come before largest_difference, which ignores a difference in
        // length.
        QCOMPARE(length, end - start);
        const AudioBuffer back = studio.project.read_source(source, 0, length);
        const AudioBuffer expected = studio.project.mix(start, end - start);
        QCOMPARE(back.channels, 2);
        const float worst = largest_difference(back, expected);
        QVERIFY2(worst <= tolerance, qPrintable(QString::number(worst)));
    }

    // An import longer than the log's working size reuses the log while it runs and leaves it
    // cut back afterwards: every frame arrives, in whole blocks but the last, and the -wal beside
    // the project is no larger than its limit.
    void long_import_leaves_a_small_log() {
        const QString folder = fresh_folder();
        Studio studio(folder);
        const QString input = folder + QStringLiteral("/longa.flac");
        const int seconds = 400; // 154 MB of stereo floats: past the 64 MiB limit
        QCOMPARE(QProcess::execute(real_ffmpeg(),
                                   {"-v", "error", "-nostdin", "-f", "lavfi", "-i",
                                    QStringLiteral("anoisesrc=d=%1:r=48000:a=0.2").arg(seconds),
                                    "-ac", "2", "-y", input}),
                 0);
        const std::atomic<bool> cancel{false};
        const auto [source, length] = import_audio(studio.path, studio.state(), input, cancel, {});
        QCOMPARE(length, std::int64_t(seconds) * 48000);
        // Ten blocks of 4800 frames for each second make 4000 here. The count would be higher if
        // blocks were cut short wherever a read from the pipe happened to end.
        QCOMPARE(studio.count("blocks"), std::int64_t(seconds) * 10);
        // The shift binds tighter than the comparison, so the limit is 64 × 1048576 = 67108864
        // bytes, well under the 153600000 that the samples take.
        QVERIFY2(QFileInfo(studio.path + QStringLiteral("-wal")).size() <= 64 << 20,
                 qPrintable(QString::number(QFileInfo(studio.path + "-wal").size())));
        const AudioBuffer tail = studio.project.read_source(source, length - 4800, 4800);
        QVERIFY(largest_difference(tail, AudioBuffer(4800, 2)) > 0); // noise, not padding
    }

    // The "ffmpeg" rows are cancelled from the test itself once the processes are seen to run. The
    // "render" and "store" rows are cancelled by the job's own first progress report, which places
    // the request inside that stage.
    void cancellation_data() {
        QTest::addColumn<QString>("operation");
        QTest::addColumn<QString>("stage");
        QTest::newRow("export while rendering") << "export"
                                                << "render";
        QTest::newRow("export while ffmpeg encodes") << "export"
                                                     << "ffmpeg";
        QTest::newRow("import while ffmpeg converts") << "import"
                                                      << "ffmpeg";
        QTest::newRow("import while blocks are stored") << "import"
                                                        << "store";
    }

    // Cancelled at any stage: Cancelled, ffmpeg gone, and nothing new in the project or beside
    // the destination.
    void cancellation() {
        QFETCH(QString, operation);
        QFETCH(QString, stage);
        const std::int64_t frames = 5 * 48000;
        const QString folder = fresh_folder();
        Studio studio(folder);
        studio.add_clip(sine(frames, 1, 440, 48000));
        const QString input = folder + QStringLiteral("/entrada.wav");
        write_float_wav(input, two_tones(frames, 48000), 48000);
        const QString out_folder = fresh_folder(QStringLiteral("destino"));
        const QString destination = out_folder + QStringLiteral("/saida.mp3");
        {
            QFile old(destination);
            QVERIFY(old.open(QIODevice::WriteOnly));
            old.write("antigo");
        }
        const FileSnapshot before = FileSnapshot::of(destination);
        // Counted after the clip was added, so the clip's own source and blocks belong to the
        // figures that must not change.
        const std::int64_t sources = studio.count("sources");
        const std::int64_t blocks = studio.count("blocks");

        // "-re" makes ffmpeg take as long as the audio lasts, so that it is surely running.
        FfmpegSpy spy(folder, stage == QLatin1String("ffmpeg") ? QStringLiteral("-re") : QString());
        std::atomic<bool> cancel{false};
        const auto progress = [&](int) {
            if (stage != QLatin1String("ffmpeg"))
                cancel = true;
        };
        // The job runs while this function goes on, so it gets its own copies of the path and the
        // state. It takes the rest by reference, cancel among them, so those variables must live
        // until finish() has returned.
        const QString path = studio.path;
        const ProjectState state = studio.state();
        Background job([&, path, state] {
            if (operation == QLatin1String("export"))
                export_audio(path, state, destination, 0, frames, ExportOptions(2, 48000), cancel,
                             progress);
            else
                import_audio(path, state, input, cancel, progress);
        });
        // The render feeds the encoding ffmpeg at every stage, and an MP3 export's meter reads a
        // second ffmpeg decoding what the first encodes.
        const int children = operation == QLatin1String("export") ? 2 : 1;
        QList<qint64> pids;
        QElapsedTimer since_cancel;
        if (stage == QLatin1String("ffmpeg")) {
            QTRY_COMPARE_WITH_TIMEOUT(spy.pids().size(), children, 20000);
            // The processes are noted while they run, since these same ids must be gone
            // afterwards. The timer starts just before the flag is set, so it covers all the time
            // taken to stop.
            pids = spy.pids();
            since_cancel.start();
            cancel = true;
        }
        // Waits for the job and hands over the exception that ended it. An empty one would mean
        // that the operation ran to its end in spite of the request.
        const std::exception_ptr failure = job.finish();
        QVERIFY(failure);
        try {
            std::rethrow_exception(failure);
        } catch (const Cancelled&) {
        } catch (const Error& e) {
            QFAIL(qPrintable(QStringLiteral("not a cancellation: ") + e.message()));
        }
        // Only the "ffmpeg" rows have ids and a running timer. With "-re" the five seconds of
        // audio keep ffmpeg busy for about as long, so ending within 3000 ms shows that it was
        // stopped and did not just finish.
        if (!pids.isEmpty())
            QVERIFY2(since_cancel.elapsed() < 3000, "ffmpeg was not stopped");
        for (const qint64 pid : pids) {
            // Signal 0 sends nothing and only asks whether the process exists. ESRCH also shows
            // that it was waited for, as a dead child that was not would still be found. The id
            // must be above zero because zero and negative numbers address groups of processes.
            QVERIFY(pid > 0);
            QCOMPARE(::kill(pid_t(pid), 0), -1);
            QCOMPARE(errno, ESRCH);
        }
        QCOMPARE(spy.runs().size(), children);
        QCOMPARE(FileSnapshot::of(destination), before);
        QCOMPARE(entries(out_folder), QStringList{QStringLiteral("saida.mp3")});
        QCOMPARE(studio.count("sources"), sources);
        QCOMPARE(studio.count("blocks"), blocks);
    }

    void import_failures_data() {
        QTest::addColumn<QString>("kind");
        QTest::newRow("missing file") << "missing";
        QTest::newRow("zero-byte file") << "empty";
        QTest::newRow("text named .mp3") << "text";
        QTest::newRow("truncated mp3") << "truncated";
        QTest::newRow("VESK_FFMPEG names nothing") << "no program";
        QTest::newRow("no ffmpeg on PATH") << "no path";
    }

    // Each failure carries ffmpeg's own words (or names the missing program) and the project
    // stays as it was.
    void import_failures() {
        QFETCH(QString, kind);
        const QString folder = fresh_folder();
        Studio studio(folder);
        studio.add_clip(sine(4800, 1, 440, 48000));
        const std::atomic<bool> cancel{false};
        QString input = folder + QStringLiteral("/entrada.mp3");
        // Holds for the empty, text and truncated files, where the message has to name the input.
        // The other kinds replace it with the name that their own failure must mention.
        QString fragment = QStringLiteral("entrada.mp3");
        const QByteArray path_before = qgetenv("PATH");
        if (kind == QLatin1String("missing")) {
            input = folder + QStringLiteral("/nao-existe.wav");
            fragment = QStringLiteral("nao-existe.wav");
        } else if (kind == QLatin1String("empty")) {
            // Opening for writing is enough: it creates the file, and nothing is put in it.
            QFile f(input);
            QVERIFY(f.open(QIODevice::WriteOnly));
        } else if (kind == QLatin1String("text")) {
            QFile f(input);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("Isto não é áudio.\n");
        } else {
            // The remaining kinds need a real MP3, and making it takes a working ffmpeg, so the
            // export has to come before VESK_FFMPEG or PATH is changed below.
            export_audio(studio.path, studio.state(), input, 0, 4800, ExportOptions(2, 48000),
                         cancel, {});
            if (kind == QLatin1String("truncated")) {
                QFile f(input);
                QVERIFY(f.resize(400));
            } else if (kind == QLatin1String("no program")) {
                qputenv("VESK_FFMPEG", QFile::encodeName(folder + "/sem-ffmpeg"));
                fragment = folder + QStringLiteral("/sem-ffmpeg");
            } else {
                qputenv("PATH", "");
                fragment = QStringLiteral("ffmpeg");
            }
        }
        const std::int64_t sources = studio.count("sources");
        const std::int64_t blocks = studio.count("blocks");
        QString message;
        bool cancelled = false;
        try {
            import_audio(studio.path, studio.state(), input, cancel, {});
        } catch (const Cancelled&) {
            cancelled = true;
        } catch (const Error& e) {
            message = e.message();
        }
        // Both variables are put back ahead of the first check. A failed QVERIFY returns at once,
        // and the tests that follow would then run without an ffmpeg.
        qputenv("PATH", path_before);
        qunsetenv("VESK_FFMPEG");
        QVERIFY(!cancelled);
        QVERIFY2(message.contains(fragment), qPrintable(message));
        QVERIFY(message.size() <= 2500);
        QCOMPARE(studio.count("sources"), sources);
        QCOMPARE(studio.count("blocks"), blocks);
    }

    void import_dies_midway_data() {
        QTest::addColumn<QString>("ending"); // how the stand-in ends once some audio is out
        QTest::addColumn<QString>("fragment");
        QTest::newRow("error status") << "echo 'falhou no meio' >&2; exit 1"
                                      << "falhou no meio";
        // In the script "$$" is the shell's own process, the very one that the import started, so
        // the import sees its child die from a signal and not exit with a status. The message must
        // then speak of an interruption from outside.
        QTest::newRow("killed") << "echo 'antes do fim' >&2; kill -KILL $$"
                                << "interrompida de fora do programa";
    }

    // ffmpeg ends badly after blocks of its output were stored: its own words come back and the
    // blocks stored so far go with the source.
    void import_dies_midway() {
        QFETCH(QString, ending);
        QFETCH(QString, fragment);
        const QString folder = fresh_folder();
        Studio studio(folder);
        studio.add_clip(sine(4800, 1, 440, 48000));
        const QString input = folder + QStringLiteral("/entrada.wav");
        write_float_wav(input, two_tones(5 * 48000, 48000), 48000);
        // A second of stereo floats reaches the pipe; the pause lets them be stored first.
        const QString script = folder + QStringLiteral("/meio");
        QFile f(script);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(QStringLiteral("#!/bin/sh\n'%1' \"$@\" | head -c 384000\nsleep 1\n%2\n")
                    .arg(real_ffmpeg(), ending)
                    .toUtf8());
        // Closing writes the script out and has to come before it is run: Linux refuses to execute
        // a file that is still open for writing.
        f.close();
        f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        const std::int64_t sources = studio.count("sources");
        const std::int64_t blocks = studio.count("blocks");
        qputenv("VESK_FFMPEG", QFile::encodeName(script));
        const std::atomic<bool> cancel{false};
        QList<int> seen;
        QString message;
        try {
            import_audio(studio.path, studio.state(), input, cancel,
                         [&seen](int p) { seen.append(p); });
        } catch (const Cancelled&) {
            // This text contains neither fragment, so a failure reported as a cancellation does
            // not pass the check below.
            message = QStringLiteral("cancelled");
        } catch (const Error& e) {
            message = e.message();
        }
        qunsetenv("VESK_FFMPEG");
        QVERIFY2(message.contains(fragment), qPrintable(message));
        // Unchanged counts prove a clean-up only if something had been stored, and a progress
        // report is the sign that it had.
        QVERIFY2(!seen.isEmpty(), "the failure came before any block was stored");
        QCOMPARE(studio.count("sources"), sources);
        QCOMPARE(studio.count("blocks"), blocks);
    }

    void paths_data() {
        QTest::addColumn<QString>("folder_name");
        QTest::addColumn<QString>("file");
        QTest::addColumn<bool>("relative");
        QTest::newRow("spaces") << "minha pasta"
                                << "take um.flac" << false;
        QTest::newRow("non-ASCII") << QString::fromUtf8("Áudios")
                                   << QString::fromUtf8("Minha narração – revisão.wav") << false;
        // The name is passed without its folder, so that the argument itself begins with a dash.
        // An absolute path would begin with a slash and test nothing.
        QTest::newRow("leading dash") << "pasta"
                                      << "-take.mp3" << true;
    }

    // Names reach ffmpeg as they are, never as options or through a shell.
    void paths() {
        QFETCH(QString, folder_name);
        QFETCH(QString, file);
        QFETCH(bool, relative);
        Studio studio(fresh_folder());
        studio.add_clip(sine(9600, 1, 440, 48000));
        const QString out_folder = fresh_folder(folder_name);
        const QString previous = QDir::currentPath();
        if (relative)
            QDir::setCurrent(out_folder);
        const QString destination = relative ? file : out_folder + QLatin1Char('/') + file;
        const std::atomic<bool> cancel{false};
        std::int64_t length = 0;
        try {
            export_audio(studio.path, studio.state(), destination, 0, 9600, ExportOptions(2, 48000),
                         cancel, {});
            length = import_audio(studio.path, studio.state(), destination, cancel, {}).second;
        } catch (const Error& e) {
            // The working folder belongs to the whole process, so it is restored on this path as
            // well as after the block, each time before a check that may return.
            QDir::setCurrent(previous);
            QFAIL(qPrintable(e.message()));
        }
        QDir::setCurrent(previous);
        QCOMPARE(entries(out_folder), QStringList{file});
        QCOMPARE(length, 9600);
    }

    // NaN and infinite samples, whether a float WAV brings them or a file of an older version
    // holds them: what reaches storage, the encoders and the meter is finite, and an MP3 export
    // of it (which ffmpeg's encoder aborts on) succeeds with a figure for its loudness.
    void non_finite_samples_data() {
        QTest::addColumn<bool>("imported"); // through the import, or stored as they are
        QTest::newRow("imported float WAV") << true;
        QTest::newRow("stored by an older version") << false;
    }
    void non_finite_samples() {
        QFETCH(bool, imported);
        const QString folder = fresh_folder();
        Studio studio(folder);
        AudioBuffer audio = two_tones(48000, 48000);
        const float nan = std::numeric_limits<float>::quiet_NaN();
        const float inf = std::numeric_limits<float>::infinity();
        // The index of a sample is 2 × frame + channel. So frame 100 has a NaN on the left, frame
        // 20000 an infinity on the right and frame 30000 a negative one on both sides: four
        // samples in all.
        const std::vector<std::pair<std::int64_t, float>> bad = {
            {2 * 100, nan}, {2 * 20000 + 1, inf}, {2 * 30000, -inf}, {2 * 30000 + 1, -inf}};
        for (const auto& [at, value] : bad)
            audio.samples[std::size_t(at)] = value;
        const std::atomic<bool> cancel{false};
        std::string source;
        if (imported) {
            const QString input = folder + QStringLiteral("/estragado.wav");
            write_float_wav(input, audio, 48000);
            // Starts at -1, which no count can be, so a call that never fills it in does not pass
            // for one that found nothing.
            std::int64_t replaced = -1;
            std::int64_t length = 0;
            std::tie(source, length) =
                import_audio(studio.path, studio.state(), input, cancel, {}, {}, {}, &replaced);
            QCOMPARE(length, 48000);
            QCOMPARE(replaced, std::int64_t(bad.size()));
            QCOMPARE(replaced_samples_text(replaced),
                     QString::fromUtf8("4 amostras inválidas foram substituídas por silêncio."));
            QCOMPARE(
                replaced_samples_text(12345),
                QString::fromUtf8("12.345 amostras inválidas foram substituídas por silêncio."));
            // The import gives back a source and its length. The clip that plays it is added here,
            // since without one the mix and the exports below would have nothing of it to play.
            studio.project.doc().clips().add(
                make_clip(source, studio.track(), 0, length, QStringLiteral("Estragado")));
            studio.project.save();
            // Storage itself holds silence where they were and the rest as it came.
            Statement q(connection_of(studio.project),
                        "SELECT data FROM blocks WHERE source=? ORDER BY start");
            q.bind(1, source);
            std::vector<float> stored;
            // Read in order of start, the blocks joined together are the whole interleaved stream
            // again. A blob's size in bytes divided by 4 gives the number of floats to take from
            // it.
            while (q.step()) {
                const auto* data = static_cast<const float*>(q.column_blob(0));
                stored.insert(stored.end(), data,
                              data + std::size_t(q.column_bytes(0)) / sizeof(float));
            }
            QCOMPARE(stored.size(), audio.samples.size());
            for (std::size_t i = 0; i < stored.size(); ++i)
                QCOMPARE(stored[i], std::isfinite(audio.samples[i]) ? audio.samples[i] : 0.0f);
        } else {
            source = studio.add_clip(audio)["source"].get<std::string>();
        }
        const QString out = fresh_folder(QStringLiteral("destino"));
        for (const QString& name : {QStringLiteral("saida.mp3"), QStringLiteral("saida.flac")}) {
            const std::optional<Loudness> loudness =
                export_audio(studio.path, studio.state(), out + u'/' + name, 0, 48000,
                             ExportOptions(2, 48000), cancel, {});
            // The louder tone peaks at 0.5, which is 20 × log10(0.5), about -6 dB, while a
            // full-scale sample would read about 0. The limit of -4 below lies between the two, so
            // an infinity clipped to full scale instead of silenced is caught.
            QVERIFY(loudness);
            QVERIFY(!loudness->silent);
            QVERIFY2(std::isfinite(loudness->integrated) && std::isfinite(loudness->true_peak),
                     qPrintable(QStringLiteral("%1 LUFS, %2 dBTP")
                                    .arg(loudness->integrated)
                                    .arg(loudness->true_peak)));
            // The tones at 0.5 and 0.3, not a full-scale sample in their place.
            QVERIFY2(loudness->true_peak < -4, qPrintable(QString::number(loudness->true_peak)));
        }
        // In the second row storage still holds the bad samples, so it is the mix itself that has
        // to deliver finite ones.
        const AudioBuffer heard = studio.project.mix(0, 48000);
        QVERIFY(std::all_of(heard.samples.begin(), heard.samples.end(),
                            [](float v) { return std::isfinite(v); }));
    }

    // Mono 44100 Hz becomes a mono source at the project's 48000 Hz: one float per frame on disk,
    // heard on both sides as a mono take is.
    void import_mono_44100() {
        const QString folder = fresh_folder();
        Studio studio(folder);
        const QString input = folder + QStringLiteral("/mono.wav");
        write_float_wav(input, sine(44100 * 4, 1, 440, 44100), 44100);
        const std::atomic<bool> cancel{false};
        // Taken after the project exists and before the import, so the difference is what the
        // import alone adds.
        const qint64 before = QFileInfo(studio.path).size();
        const auto [source, length] = import_audio(studio.path, studio.state(), input, cancel, {});
        QCOMPARE(length, 4 * 48000);
        // The file grows by what the samples take, not by a page for each tenth of a second.
        const double grown = double(QFileInfo(studio.path).size() - before);
        // The 192000 frames take 768000 bytes as mono floats, and the limit is half as much again,
        // 1152000. Storing them as stereo would need 1536000 and fail.
        QVERIFY2(grown < 1.5 * double(length) * sizeof(float), qPrintable(QString::number(grown)));
        Statement q(connection_of(studio.project),
                    "SELECT channels, frames FROM sources WHERE id=?");
        q.bind(1, source);
        QVERIFY(q.step());
        QCOMPARE(q.column_int64(0), 1);
        QCOMPARE(q.column_int64(1), length);
        // Adds up what the blocks hold, apart from what the source's own row says. As many frames
        // as the length and exactly four bytes for each mean that no second channel was stored.
        Statement bytes(connection_of(studio.project),
                        "SELECT sum(length(data)), sum(frames) FROM blocks WHERE source=?");
        bytes.bind(1, source);
        QVERIFY(bytes.step());
        QCOMPARE(bytes.column_int64(1), length);
        QCOMPARE(bytes.column_int64(0), length * std::int64_t(sizeof(float)));
        const AudioBuffer back = studio.project.read_source(source, 0, length);
        QCOMPARE(back.channels, 1);
        QVERIFY(largest(back) > 0.3f);
        studio.project.state()["clips"].push_back(
            make_clip(source, studio.track(), 0, length, QStringLiteral("mono")));
        studio.project.save();
        const AudioBuffer heard = studio.project.mix(0, length);
        for (std::int64_t i = 0; i < length; ++i) {
            // The one stored channel must reach both sides at its own level, with no loss from
            // centring it. QCOMPARE allows two floats a tiny relative difference, so this is not a
            // comparison of bits.
            QCOMPARE(heard.at(i, 0), back.at(i, 0));
            QCOMPARE(heard.at(i, 1), back.at(i, 0));
        }
    }

    void import_keeps_level_data() {
        QTest::addColumn<int>("channels");
        QTest::addColumn<QString>("suffix");
        // Two channel counts and three suffixes give six rows, each named after its pair, such as
        // "mono mp3".
        for (const int channels : {1, 2})
            for (const char* suffix : {"wav", "mp3", "flac"})
                QTest::addRow("%s %s", channels == 1 ? "mono" : "stereo", suffix)
                    << channels << QString::fromLatin1(suffix);
    }

    // Each channel of the stored source has the level of the file's channel it came from, within
    // 0.05 dB; a mono file's one channel is in both, as a mono take plays.
    void import_keeps_level() {
        QFETCH(int, channels);
        QFETCH(QString, suffix);
        const QString folder = fresh_folder();
        Studio studio(folder);
        const QString wav = folder + QStringLiteral("/tom.wav");
        write_float_wav(wav, channels == 1 ? sine(48000, 1, 1000, 48000) : two_tones(48000, 48000),
                        48000);
        QString input = wav;
        if (suffix != QLatin1String("wav")) {
            input = folder + QStringLiteral("/tom.") + suffix;
            QCOMPARE(
                QProcess::execute(real_ffmpeg(), {QStringLiteral("-v"), QStringLiteral("error"),
                                                  QStringLiteral("-i"), wav, input}),
                0);
        }
        // The file's own level: its channels as ffmpeg decodes them, without mixing them.
        QProcess decode;
        // No channel count or rate is asked for, so the raw floats come out in the file's own
        // layout and can serve as the reference. The wait has no time limit.
        decode.start(real_ffmpeg(),
                     {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-i"), input,
                      QStringLiteral("-f"), QStringLiteral("f32le"), QStringLiteral("-")});
        QVERIFY(decode.waitForFinished(-1));
        const QByteArray raw = decode.readAllStandardOutput();
        const auto* decoded = reinterpret_cast<const float*>(raw.constData());
        // Bytes to floats to frames: 384000 bytes of stereo are 96000 floats and 48000 frames. The
        // check that follows stops a failed decoding from being compared as if it were audio.
        const auto frames = std::int64_t(raw.size() / qsizetype(sizeof(float)) / channels);
        QVERIFY(frames > 40000);

        const std::atomic<bool> cancel{false};
        const auto [source, length] = import_audio(studio.path, studio.state(), input, cancel, {});
        QCOMPARE(length, frames);
        const AudioBuffer back = studio.project.read_source(source, 0, length);
        QCOMPARE(back.channels, channels);
        for (int c = 0; c < 2; ++c) {
            double file = 0, stored = 0;
            for (std::int64_t i = 0; i < frames; ++i) {
                // For a mono file the channel index is held at 0, so both rounds compare its only
                // channel; for stereo it is c itself. The same index is used on both sides, so
                // channels that were swapped show as a difference in level.
                const float f = decoded[i * channels + std::min(c, channels - 1)];
                const float kept = back.at(i, std::min(c, channels - 1));
                file += double(f) * f;
                stored += double(kept) * kept;
            }
            // Squares are summed, so the ratio is one of energy and takes a factor of 10 and not
            // 20. A level lowered to 0.707, as a centre pan might do, gives about -3 dB, and 0.05
            // dB allows the energy to differ by little more than one percent.
            const double difference = 10 * std::log10(stored / file);
            QVERIFY2(std::abs(difference) < 0.05,
                     qPrintable(QStringLiteral("canal %1: %2 dB").arg(c).arg(difference)));
        }
    }
};

// The main function it defines creates a QCoreApplication, so the tests need no display but still
// have the event loop that QProcess and the QTRY waits use. The moc output is included after the
// class because Q_OBJECT is used in a .cpp file and its generated code needs the full definition.
QTEST_GUILESS_MAIN(TestFfmpeg)
#include "project/store_access.h"
#include "test_ffmpeg.moc"
