// How the mix reaches ffmpeg and how a failed run reads: the mix goes through a pipe, never as a
// copy in the temporary folder, and gives the same files as a rendered copy did; a failure says
// in Portuguese whether ffmpeg was stopped from outside, a disk is full or what else went wrong,
// in a sentence and a short detail, against the real ffmpeg.

#include "test_ffmpeg_fixtures.h"

#include "audio/ffmpeg.h"
#include "project/files.h"
#include "audio/segments.h"
#include "support/file_system.h"
#include "audio/treatment.h"

#include <QDirIterator>

#include <csignal>

using namespace vesk;
using namespace vesk::test;

namespace {

constexpr int RATE = 48000;
// Two channels of four-byte floats make 8 bytes a frame, so a mix of 20 seconds, 960,000 frames,
// is 7,680,000 bytes.
constexpr std::int64_t FRAME_BYTES = 2 * sizeof(float);
// A failure's message, in characters: a sentence and a short detail, far from a log's 2,500.
constexpr qsizetype LONGEST_MESSAGE = 600;

// The bytes of every file under `folder`.
qint64 folder_bytes(const QString& folder) {
    // The walk may run while ffmpeg and the program create and delete files. A file gone before
    // its size is read counts as 0, and so does a folder that does not exist.
    qint64 total = 0;
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        total += it.fileInfo().size();
    }
    return total;
}

// The largest the folder grew while it lived, looked at every millisecond.
class PeakWatch {
public:
    // The thread starts inside the constructor, so it takes the folder by copy: the caller's
    // string need not outlive the call.
    explicit PeakWatch(const QString& folder)
        : thread_([this, folder] {
              while (!stop_.load()) {
                  // Only this thread writes the peak, so a load followed by a store loses no
                  // update.
                  peak_ = std::max(peak_.load(), folder_bytes(folder));
                  std::this_thread::sleep_for(std::chrono::milliseconds(1));
              }
          }) {}
    // A test that returns early on a failed check still ends the thread here; destroying a
    // std::thread that is still joinable would terminate the program.
    ~PeakWatch() { finish(); }
    qint64 finish() {
        // The flag must be set before the join, or the loop would never end. The peak is read
        // after the join, when no more samples can arrive. A second call, such as the destructor's
        // after an explicit one, finds nothing to join and returns the same figure.
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        return peak_.load();
    }

private:
    std::atomic<bool> stop_{false};
    std::atomic<qint64> peak_{0};
    // Declared last because members are built in this order: the loop reads both atomics as soon
    // as the thread starts.
    std::thread thread_;
};

// The audio of any file ffmpeg reads, decoded to stereo floats at 48 kHz.
QByteArray decoded(const QString& file) {
    QProcess p;
    // No rate or channel option is given, so the samples keep those of the file itself. Quiet
    // logging goes to the error channel and does not mix with the audio on standard output. A run
    // that fails to start gives an empty array, which the caller has to check for.
    p.start(real_ffmpeg(), {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-i"),
                            file, QStringLiteral("-c:a"), QStringLiteral("pcm_f32le"),
                            QStringLiteral("-f"), QStringLiteral("f32le"), QStringLiteral("-")});
    p.waitForFinished(60000);
    return p.readAllStandardOutput();
}

void run_ffmpeg(const QStringList& args) {
    QProcess p;
    p.start(real_ffmpeg(),
            QStringList{QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-y")} +
                args);
    // A failed check here marks the test as failed but returns only from this helper; the calling
    // test goes on, and has to notice by itself that the output is missing.
    QVERIFY(p.waitForFinished(60000));
    QVERIFY2(p.exitCode() == 0, p.readAllStandardError().constData());
}

// What a run raised: the text of an Error, "cancelled", or "" when it succeeded.
template <class Job> QString outcome(Job job, bool* os_error = nullptr) {
    // Handlers are tried in order, so the one for Error comes last: placed earlier, it would also
    // take any type derived from it. The flag is only ever set to true, so the caller starts it at
    // false. Other exception types pass through.
    try {
        job();
    } catch (const Cancelled&) {
        return QStringLiteral("cancelled");
    } catch (const OsError& e) {
        if (os_error)
            *os_error = true;
        return e.message();
    } catch (const Error& e) {
        return e.message();
    }
    return QString();
}

// A stand-in for ffmpeg that writes `log` to its diagnostics and ends with `ending`.
QString stand_in(const QString& folder, const QByteArray& log, const QString& ending) {
    // The log goes through a file and cat, so invalid UTF-8, quotes and line ends reach the error
    // channel byte for byte, with no shell quoting or text conversion in between.
    QFile content(folder + QStringLiteral("/log"));
    content.open(QIODevice::WriteOnly);
    content.write(log);
    content.close();
    const QString script = folder + QStringLiteral("/falha");
    QFile f(script);
    f.open(QIODevice::WriteOnly);
    // The ending is the script's last line, so "exit 3" becomes the exit code and "kill -KILL $$"
    // ends the shell that the program started, as a signal would end ffmpeg. Both values go in
    // with one arg call, so a percent sign in the path is not taken for a placeholder.
    f.write(
        QStringLiteral("#!/bin/sh\ncat '%1' >&2\n%2\n").arg(content.fileName(), ending).toUtf8());
    // Linux refuses to execute a file that is still open for writing, so the script is closed
    // before anyone runs it.
    f.close();
    f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    return script;
}

} // namespace

class TestFfmpegIo final : public QObject {
    Q_OBJECT

    Scratch scratch_;
    const QString& tmp_ = scratch_.tmp;

private slots:
    void initTestCase() {
        // When this check fails, Qt Test runs none of the test functions.
        const QString missing = scratch_.prepare_for_ffmpeg();
        QVERIFY2(missing.isEmpty(), qPrintable(missing));
    }

    // Runs after every data row, failed or not. The environment goes back first, so a VESK_FFMPEG
    // or TMPDIR set by one row does not reach the next; then anything reported as left behind
    // fails the row.
    void cleanup() {
        scratch_.reset_environment();
        QCOMPARE(scratch_.take_leftovers(), QStringList());
    }

    void logged_failures_data() {
        QTest::addColumn<QByteArray>("log");
        QTest::addColumn<QString>("ending");
        QTest::addColumn<QString>("expected"); // a pattern for the whole message

        // The fixed sentences are escaped because the expected column is a regular expression,
        // where their full stops and brackets would have a meaning of their own.
        const QString failed = QRegularExpression::escape(
            QString::fromUtf8("O FFmpeg não conseguiu concluir a conversão; confira o arquivo e "
                              "as opções e tente de novo. Detalhe: "));
        // The expected detail drops the stream line, the closing "Conversion failed!" and the
        // bracketed prefix with its address. What remains is joined by a dash, and the 3,000
        // letters are cut from the left behind an ellipsis.
        QTest::newRow("ffmpeg's last words, short and without addresses")
            << (QByteArray(3000, 'x') + "\n  Stream #0:0: Audio: pcm_f32le\n"
                                        "[mp3 @ 0x55d0c0ffee00] erro final\nConversion failed!\n")
            << "exit 1" << failed + QString::fromUtf8("…x+ — erro final");
        QTest::newRow("invalid bytes replaced")
            << QByteArray("erro \xff\xfe fim\n") << "exit 1"
            << failed + QString::fromUtf8("erro \uFFFD\uFFFD fim");
        // Each face takes four bytes in UTF-8 and two units in UTF-16. The expected detail is 400
        // characters, the ellipsis and 399 whole faces; a cut inside a pair would leave half a
        // character that the pattern does not match.
        const QString faces = QString::fromUtf8("😀").repeated(2500);
        QTest::newRow("a long line cut between characters, not inside one")
            << (QByteArray("início ") + faces.toUtf8()) << "exit 2"
            << failed + QString::fromUtf8("…(😀){399}");
        QTest::newRow("a silent failure still says what happened")
            << QByteArray() << "exit 3"
            << QRegularExpression::escape(QString::fromUtf8(
                   "O FFmpeg terminou com o código 3 sem dizer por quê; tente de novo."));
        const QString stopped = QRegularExpression::escape(
            QString::fromUtf8("A conversão foi interrompida de fora do programa (o FFmpeg foi "
                              "encerrado antes de terminar); tente de novo."));
        // Here the process ends by itself with a code, so only the log line tells of the signal.
        // The next row is the reverse: the log says nothing and the way the process ended tells
        // it.
        QTest::newRow("ended by a signal it caught")
            << QByteArray("size=  1kB\nExiting normally, received signal 15.\n") << "exit 255"
            << stopped;
        QTest::newRow("killed") << QByteArray("size=  1kB\n") << "kill -KILL $$" << stopped;
        // An abort is also a death by signal, but one the process raises on itself, so it has to
        // read differently from a kill.
        QTest::newRow("its own crash is no outside stop")
            << QByteArray("psymodel.c: Assertion failed\n") << "kill -ABRT $$"
            << QRegularExpression::escape(QString::fromUtf8(
                   "O FFmpeg falhou de forma inesperada; tente de novo (psymodel.c: Assertion "
                   "failed)."));
    }

    // A stand-in fixes what ffmpeg's log holds and how it ends; the message is one Portuguese
    // sentence with at most a short detail of the log.
    void logged_failures() {
        QFETCH(QByteArray, log);
        QFETCH(QString, ending);
        QFETCH(QString, expected);
        qputenv("VESK_FFMPEG", QFile::encodeName(stand_in(scratch_.fresh_folder(), log, ending)));
        const QString message = outcome([] { ffmpeg({QStringLiteral("-version")}); });
        // The pattern is anchored at both ends, so text before or after the expected message fails
        // the row too.
        QVERIFY2(QRegularExpression(QRegularExpression::anchoredPattern(expected))
                     .match(message)
                     .hasMatch(),
                 qPrintable(message));
        // Counted in code points, not UTF-16 units: the 399 faces alone would take 798 units and
        // go past the limit of 600.
        QVERIFY(message.toUcs4().size() <= LONGEST_MESSAGE);
    }

    void real_failures_data() {
        QTest::addColumn<QString>("kind");
        // Unlike in logged_failures, this is plain text to be found somewhere in the message, not
        // a pattern for the whole of it.
        QTest::addColumn<QString>("expected");
        QTest::addColumn<bool>("os_error");
        QTest::newRow("killed from outside mid-run")
            << "kill" << QString::fromUtf8("interrompida de fora do programa") << false;
        QTest::newRow("a full temporary folder")
            << "full" << QString::fromUtf8("está cheio; libere espaço nele") << true;
        QTest::newRow("an ordinary failure")
            << "filter" << QString::fromUtf8("Detalhe: No such filter: 'semfiltro'") << false;
    }

    // The real ffmpeg, stopped with SIGKILL while it works, writing into a full temporary folder,
    // or refusing a filter.
    void real_failures() {
        QFETCH(QString, kind);
        QFETCH(QString, expected);
        QFETCH(bool, os_error);
        const QString folder = scratch_.fresh_folder();
        std::unique_ptr<SmallVolume> disk;
        QString output = folder + QStringLiteral("/saida.wav");
        if (kind == QLatin1String("full")) {
            disk = std::make_unique<SmallVolume>(folder + QStringLiteral("/tmp"),
                                                 QStringLiteral("1m"));
            // A machine that cannot provide the small volume skips the row instead of failing it.
            if (!disk->refusal().isEmpty())
                QSKIP(qPrintable(disk->refusal()));
            qputenv("TMPDIR", QFile::encodeName(folder + QStringLiteral("/tmp")));
            output = folder + QStringLiteral("/tmp/saida.wav");
        }
        // The spy's script and records stay in the outer folder, off the small volume, so they can
        // be written when that one is full. With "-re" the 20 seconds of sine take about 20
        // seconds to convert, which leaves time for the kill.
        const FfmpegSpy spy(folder,
                            kind == QLatin1String("kill") ? QStringLiteral("-re") : QString());
        // ffmpeg's sine source is mono at 44,100 Hz by default, so 20 seconds of floats come to
        // about 3.5 MB, more than the 1m volume holds.
        const QStringList args{QStringLiteral("-f"),
                               QStringLiteral("lavfi"),
                               QStringLiteral("-i"),
                               QStringLiteral("sine=duration=20"),
                               QStringLiteral("-af"),
                               kind == QLatin1String("filter") ? QStringLiteral("semfiltro=1")
                                                               : QStringLiteral("anull"),
                               QStringLiteral("-c:a"),
                               QStringLiteral("pcm_f32le"),
                               output};
        const std::atomic<bool> cancel{false};
        bool os = false;
        QString message;
        {
            // The job blocks its own thread while this one waits for the process and kills it.
            // Leaving the block joins the thread, even after a failed check, so message and os are
            // complete before they are read and outlive the job that refers to them.
            Background job([&] { message = outcome([&] { ffmpeg(args, cancel); }, &os); });
            if (kind == QLatin1String("kill")) {
                // The script records its process id before exec, which keeps the id, so the number
                // read here is that of ffmpeg itself. The short wait lets it get to work first.
                QTRY_VERIFY_WITH_TIMEOUT(!spy.pids().isEmpty(), 20000);
                QTest::qWait(300);
                QCOMPARE(::kill(pid_t(spy.pids().first()), SIGKILL), 0);
            }
        }
        QVERIFY2(message.contains(expected), qPrintable(message));
        QCOMPARE(os, os_error);
        if (kind == QLatin1String("full"))
            QVERIFY2(message.contains(folder + QStringLiteral("/tmp")), qPrintable(message));
        QVERIFY(message.toUcs4().size() <= LONGEST_MESSAGE);
        QFile::remove(output);
    }

    // A treatment whose parts cannot fit in the temporary folder is refused before it starts,
    // naming the folder, and leaves nothing there or in the project.
    void treatment_with_a_full_temporary_folder() {
        const QString folder = scratch_.fresh_folder();
        SmallVolume disk(folder + QStringLiteral("/tmp"), QStringLiteral("4m"));
        if (!disk.refusal().isEmpty())
            QSKIP(qPrintable(disk.refusal()));
        Studio studio(folder);
        // As floats these 20 seconds are 7,680,000 bytes, which a 4m volume cannot hold.
        studio.add_clip(sine(20 * RATE, 2, 440, RATE, 0.3));
        // Counted after the clip is added, since the clip's own audio is stored in the project;
        // the later comparison then shows only what the treatment left.
        const std::int64_t sources = studio.count("sources");
        qputenv("TMPDIR", QFile::encodeName(folder + QStringLiteral("/tmp")));
        const std::atomic<bool> cancel{false};
        bool os = false;
        const QString message = outcome(
            [&] {
                process_audio(studio.path, studio.state(), 0, 20 * RATE, studio.track(),
                              QStringLiteral("highpass=f=80"), cancel, {}, {5, 1, 2});
            },
            &os);
        QVERIFY(os);
        QVERIFY2(message.contains(QString::fromUtf8("pasta temporária (%1/tmp); libere pelo "
                                                    "menos")
                                      .arg(folder)),
                 qPrintable(message));
        QCOMPARE(entries(folder + QStringLiteral("/tmp")), QStringList());
        QCOMPARE(studio.count("sources"), sources);
    }

    void no_copy_of_the_mix_data() {
        QTest::addColumn<QString>("job");
        QTest::addColumn<QString>("chain");
        // A fraction of the 7,680,000 bytes of the mix: 0.05 allows 384,000 bytes, far less than a
        // copy, and 1.1 allows 8,448,000, one copy and a little more but not two.
        QTest::addColumn<double>("largest"); // the temporary folder's peak, in mixes
        QTest::newRow("MP3 export") << "saida.mp3"
                                    << "" << 0.05;
        QTest::newRow("FLAC export with a title and chapters") << "saida.flac"
                                                               << "" << 0.05;
        QTest::newRow("WAV export, filtered and mono") << "saida.wav"
                                                       << "volume=0.5" << 0.05;
        QTest::newRow("treatment in one pass") << ""
                                               << "highpass=f=80,volume=0.5" << 0.05;
        // The gain needs the whole first pass, which is kept, but not the render before it.
        QTest::newRow("treatment with a normalisation") << ""
                                                        << "highpass=f=80,VESK_NORMALIZE" << 1.1;
        QTest::newRow("treatment in segments") << "segments"
                                               << "highpass=f=80" << 1.1;
    }

    // The mix reaches ffmpeg through a pipe: the temporary folder never holds a copy of it.
    void no_copy_of_the_mix() {
        QFETCH(QString, job);
        QFETCH(QString, chain);
        QFETCH(double, largest);
        const QString folder = scratch_.fresh_folder();
        Studio studio(folder);
        const std::int64_t frames = 20 * RATE;
        studio.add_clip(sine(frames, 2, 440, RATE, 0.3));
        const std::atomic<bool> cancel{false};
        const SegmentTuning tuning =
            job == QLatin1String("segments") ? SegmentTuning{5, 1, 2} : SegmentTuning{};
        PeakWatch watch(tmp_);
        // An empty job or "segments" means a treatment; any other value is the name of the
        // exported file, whose extension picks the channels and tags.
        if (job.isEmpty() || job == QLatin1String("segments")) {
            process_audio(studio.path, studio.state(), 0, frames, studio.track(), chain, cancel, {},
                          tuning);
        } else {
            ExportOptions options(job.endsWith(QLatin1String(".wav")) ? 1 : 2, RATE);
            options.filter = chain;
            if (job.endsWith(QLatin1String(".flac"))) {
                options.title = QStringLiteral("Aula");
                options.chapters = {{0, 10000, QStringLiteral("Um")},
                                    {10000, 20000, QStringLiteral("Dois")}};
            }
            export_audio(studio.path, studio.state(), folder + QLatin1Char('/') + job, 0, frames,
                         options, cancel, {});
        }
        // The watch is stopped before the check so that the peak covers the whole job, including
        // its last moments.
        const qint64 peak = watch.finish();
        QVERIFY2(double(peak) <= largest * double(frames * FRAME_BYTES),
                 qPrintable(QString::number(peak)));
    }

    void same_as_a_rendered_copy_data() {
        QTest::addColumn<QString>("file");
        // These options build the reference only. The export is called with default options and
        // has to arrive at the same encoding; for the treatment, the last entry is also the filter
        // chain given to process_audio.
        QTest::addColumn<QStringList>("encoding");
        QTest::newRow("WAV") << "a.wav" << QStringList{"-c:a", "pcm_s24le"};
        QTest::newRow("MP3") << "a.mp3" << QStringList{"-c:a", "libmp3lame", "-b:a", "192k"};
        QTest::newRow("FLAC") << "a.flac" << QStringList{"-c:a", "flac", "-sample_fmt", "s32"};
        QTest::newRow("treatment") << "" << QStringList{"-af", "lowpass=f=3000,volume=0.5"};
    }

    // The audio is what ffmpeg made of a rendered WAV of the same mix, sample for sample.
    void same_as_a_rendered_copy() {
        QFETCH(QString, file);
        QFETCH(QStringList, encoding);
        const QString folder = scratch_.fresh_folder();
        Studio studio(folder);
        const std::string music = studio.add_track(QString::fromUtf8("Música"));
        studio.add_clip(sine(3 * RATE, 2, 440, RATE, 0.4));
        studio.add_clip(sine(2 * RATE, 2, 660, RATE, 0.3), RATE / 3, music);
        // The range starts at frame 6,857 and ends at 143,989, both away from the 4,800-frame
        // block edges, so an offset rounded to a block would show. The second clip, from 16,000 to
        // 112,000, begins and ends inside it.
        const std::int64_t start = RATE / 7, end = 3 * RATE - 11;
        const std::atomic<bool> cancel{false};
        const QString mix = folder + QStringLiteral("/mix.wav");
        const bool treatment = file.isEmpty();
        if (treatment)
            render(studio.path, studio.state(), mix, start, end, cancel, {}, studio.track());
        else
            render(studio.path, studio.state(), mix, start, end, cancel, {});
        const QString reference =
            folder + QStringLiteral("/ref.") + (treatment ? QStringLiteral("wav") : file.mid(2));
        // The treatment's reference is stored as floats because ffmpeg would otherwise write a WAV
        // in 16 bits, and the rounding would break the exact comparison.
        run_ffmpeg(QStringList{QStringLiteral("-i"), mix} + encoding +
                   (treatment ? QStringList{QStringLiteral("-c:a"), QStringLiteral("pcm_f32le")}
                              : QStringList()) +
                   QStringList{reference});
        const QByteArray expected = decoded(reference);
        // Without this, two failed decodes would both be empty and compare as equal.
        QVERIFY(expected.size() > 0);

        if (treatment) {
            const auto [source, length] =
                process_audio(studio.path, studio.state(), start, end, studio.track(),
                              encoding.last(), cancel, {});
            const AudioBuffer got = studio.project.read_source(source, 0, length);
            // The treatment's samples are compared as raw memory with ffmpeg's little-endian
            // floats, so a difference in a single bit fails.
            QCOMPARE(QByteArray(reinterpret_cast<const char*>(got.samples.data()),
                                qsizetype(got.samples.size() * sizeof(float))),
                     expected);
        } else {
            const QString exported = folder + QLatin1Char('/') + file;
            export_audio(studio.path, studio.state(), exported, start, end, ExportOptions(2, RATE),
                         cancel, {});
            // Both files are decoded first, so headers and tags may differ while the audio must
            // not.
            QCOMPARE(decoded(exported), expected);
        }
    }
};

QTEST_GUILESS_MAIN(TestFfmpegIo)
#include "test_ffmpeg_io.moc"
