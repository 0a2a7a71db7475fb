// Export of an hour of speech against ffmpeg doing the codec work alone, the peak memory of an
// export of an hour against one of a minute, and an MP3 export with chapters, a cover and its
// loudness against the same export without them, idle and under load, and the loudness line
// alone against an export without it. The import has a benchmark of its own.
//
// Usage: bench_ffmpeg <scratch folder>
// The MP3 export runs in parts on several processes: its row prints their number, and the
// figures of its seams against ffmpeg's one-pass file follow it.
// VESK_BENCH_ONLY=<comma list of mp3, flac, wav, loudness, memory, publishing> runs only those
// figures.

#include "bench_ffmpeg_speech.h"

#include "audio/ffmpeg.h"
#include "audio/ffmpeg_files.h"
#include "audio/mp3_parts.h"
#include "project/files.h"

#include <QFile>
#include <QProcess>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

using namespace vesk;
using namespace vesk::bench;

namespace {

// The flag that the export, the encoder in parts and the cover check take; it is const and false,
// so one object can serve every call and no run here is cut short by it.
const std::atomic<bool> NEVER{false};

// `--peak export <project> <frames> <destination>`: one export, then the peak memory.
int peak_main(const QStringList& args) {
    // The `--peak` flag is already stripped by speech_main. Status 2 makes peak_of_child return -1
    // for both figures instead of reading output.
    if (args.size() != 4 || args[0] != QLatin1String("export"))
        return 2;
    // Created before the project is opened, so opening it and holding its state count towards the
    // peak as well as the export.
    AnonymousPeak anonymous;
    Project project(args[1]);
    const ProjectState state = project.state();
    project.close();
    // The third argument counts frames, not seconds: one minute is 2,880,000. The options are the
    // same for the WAV and MP3 callers, which differ only in the destination's suffix.
    export_audio(args[1], state, args[3], 0, args[2].toLongLong(), ExportOptions(2, RATE), NEVER,
                 {});
    // peak_of_child splits this line at the space and needs exactly two fields, so nothing else
    // may go to stdout in this mode.
    std::printf("%lld %lld\n", anonymous.bytes(), AnonymousPeak::total());
    return 0;
}

// Per 50 ms window of a decoded file against the mix: the error's energy and the largest step
// from one sample to the next, of the file and of the mix.
struct Windows {
    // Counted to the sample, so a length that is off by less than a window still shows.
    std::int64_t frames = 0; // decoded
    // A sum of squared differences over both channels, not a mean; only files of about the same
    // length compare fairly.
    double error = 0;        // over the whole file
    // The three run in step: index i covers the frames from i * WINDOW on, and the last window may
    // be shorter.
    std::vector<double> errors, steps, mix_steps;
};

// 48000 / 20 = 2400 frames, which is 50 ms.
constexpr std::int64_t WINDOW = RATE / 20;

// Streams ffmpeg's decoded output and reads the mix beside it in equal pieces, so neither hour is
// held whole in memory. No time shift is searched for: frame n of the file is compared with frame
// n of the mix, and a delay would count as error.
Windows windows_of(const QString& file, const QString& mix) {
    QProcess decoder;
    decoder.start(QStringLiteral("ffmpeg"),
                  {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-i"), file,
                   QStringLiteral("-ac"), QStringLiteral("2"), QStringLiteral("-f"),
                   QStringLiteral("f32le"), QStringLiteral("-")});
    SoundFile in = SoundFile::open(mix);
    Windows w;
    // Pipe reads end anywhere, so bytes short of a full window wait here for the next read.
    QByteArray pending;
    AudioBuffer source;
    // Kept per channel across windows, so that a jump exactly on a window's border is still seen.
    // The first sample is measured from silence.
    float last[2] = {0, 0}, last_mix[2] = {0, 0};
    const auto take = [&](bool end) {
        // 2400 frames of two 4-byte floats make 19,200 bytes. With 50,000 bytes pending, two
        // windows are taken and 11,600 bytes stay for later.
        const qsizetype bytes = qsizetype(WINDOW * 2 * sizeof(float));
        // Before the end only full windows are taken, which keeps the indexes aligned between two
        // files; `end` lets the short tail through.
        while (pending.size() >= bytes || (end && !pending.isEmpty())) {
            const qsizetype n = std::min(bytes, pending.size()) / qsizetype(2 * sizeof(float));
            const auto* got = reinterpret_cast<const float*>(pending.constData());
            in.read(source, n);
            double error = 0, step = 0, mix_step = 0;
            for (qsizetype i = 0; i < n; ++i)
                for (int c = 0; c < 2; ++c) {
                    const float a = got[2 * i + c];
                    // Where the decoded file outlasts the mix, the mix counts as silence, so
                    // padding left at the end adds to the error.
                    const float b = i < source.frames ? source.samples[std::size_t(2 * i + c)] : 0;
                    error += double(a - b) * double(a - b);
                    step = std::max(step, double(std::fabs(a - last[c])));
                    mix_step = std::max(mix_step, double(std::fabs(b - last_mix[c])));
                    last[c] = a;
                    last_mix[c] = b;
                }
            w.frames += n;
            w.error += error;
            w.errors.push_back(error);
            w.steps.push_back(step);
            w.mix_steps.push_back(mix_step);
            pending.remove(0, n * qsizetype(2 * sizeof(float)));
        }
    };
    // The wait fails once ffmpeg has ended, while output may still be buffered; the second test
    // keeps the loop going until that is read.
    while (decoder.waitForReadyRead(-1) || decoder.bytesAvailable() > 0) {
        pending += decoder.readAllStandardOutput();
        take(false);
    }
    decoder.waitForFinished(-1);
    pending += decoder.readAllStandardOutput();
    take(true);
    return w;
}

// The frames libmpg123 decodes from `file`, gapless as it reads the Info frame.
std::int64_t mpg123_frames(const QString& file) {
    QProcess decoder;
    decoder.start(QStringLiteral("mpg123"),
                  {QStringLiteral("-q"), QStringLiteral("--skip-id3v2"), QStringLiteral("-e"),
                   QStringLiteral("f32"), QStringLiteral("-s"), file});
    // Only the size is kept: an hour of stereo floats is about 1.38 GB.
    std::int64_t bytes = 0;
    while (decoder.waitForReadyRead(-1) || decoder.bytesAvailable() > 0)
        bytes += decoder.readAllStandardOutput().size();
    decoder.waitForFinished(-1);
    bytes += decoder.readAllStandardOutput().size();
    // A stereo frame of 32-bit floats takes 8 bytes. A decoder that exits with an error gives -1,
    // which no real length can be.
    return decoder.exitCode() == 0 ? bytes / qint64(2 * sizeof(float)) : -1;
}

// The steady clock has no meaningful zero, so only the difference of two calls is of use; changes
// to the system time do not disturb it.
double seconds_now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The floor turns zero energy into -300 dB. Without it two perfect windows would give infinity
// minus infinity, and that NaN would spoil the median.
double db(double energy) {
    return 10 * std::log10(std::max(energy, 1e-30));
}

// The hour encoded in parts as the export does, against ffmpeg's one-pass file `serial`, both
// decoded against the mix: the lengths, the whole error, the seams and their steps, and mp3val.
void seams(const SpeechHour& speech, const QString& serial) {
    const QString joined = speech.work + QStringLiteral("/parts.mp3");
    // The codec and bit rate match the peer's in measure(), so the differences come from cutting
    // and joining rather than from other settings.
    const QStringList args = {QStringLiteral("-i"),   speech.mix,
                              QStringLiteral("-ac"),  QStringLiteral("2"),
                              QStringLiteral("-ar"),  QString::number(RATE),
                              QStringLiteral("-c:a"), QStringLiteral("libmp3lame"),
                              QStringLiteral("-b:a"), QStringLiteral("192k")};
    // The clock covers the encoding and the join only; rendering the mix came earlier and the
    // decoding below comes after.
    const double started = seconds_now();
    const Mp3PartsResult result = encode_mp3_in_parts(
        speech.mix, HOUR, RATE, 2, QStringLiteral("192k"), args, joined, NEVER, {});
    const double seconds = seconds_now() - started;
    const Windows ours = windows_of(joined, speech.mix);
    const Windows peer = windows_of(serial, speech.mix);
    std::printf(
        "MP3 of 1 h in parts: %d parts on %d processes, %d cuts moved for the reservoir, %.2f s "
        "for the parts and the join alone%s\n",
        result.parts, result.processes, result.moved_cuts, seconds,
        result.serial ? " (fell back to one part)" : "");
    std::printf("  decoded length: mix %lld, parts %lld (ffmpeg) %lld (libmpg123), one pass %lld "
                "(target: the mix's, to the sample)\n",
                (long long)HOUR, (long long)ours.frames, (long long)mpg123_frames(joined),
                (long long)peer.frames);
    std::printf("  error energy against the mix: parts %.3f dB, one pass %.3f dB, difference "
                "%.3f dB (target within 0.2)\n",
                db(ours.error), db(peer.error), db(ours.error) - db(peer.error));
    // Each window is set against the one pass's window at the same time, since the error of a
    // lossy codec varies with the audio. The shorter file sets the count.
    std::vector<double> excess;
    const std::size_t count = std::min(ours.errors.size(), peer.errors.size());
    for (std::size_t i = 0; i < count; ++i)
        excess.push_back(db(ours.errors[i]) - db(peer.errors[i]));
    // nth_element reorders what it is given, so it works on a copy: the seams below look up
    // `excess` by time.
    std::vector<double> sorted = excess;
    std::nth_element(sorted.begin(), sorted.begin() + std::ptrdiff_t(sorted.size() / 2),
                     sorted.end());
    const double middle = sorted[sorted.size() / 2];
    // Lower than any difference expected here, so the first seam replaces them. With no cuts they
    // are printed as they stand.
    double worst = -1000, worst_step = -1000, serial_step = -1000;
    for (const std::int64_t cut : result.cuts) {
        // Cuts are counted in MP3 frames. With frames of 1152 samples, cut 1000 gives 1,152,000 -
        // 576 = 1,151,424, and divided by 2400 that is window 479. The clamp keeps a cut at the
        // very start from going negative before the conversion to unsigned.
        const auto at =
            std::size_t(std::max<std::int64_t>(0, cut * MP3_FRAME_SAMPLES - 576) / WINDOW);
        // The following window is checked too, since a seam near a window's end can disturb the
        // next one: 479 and 480 in the example.
        for (std::size_t i = at; i < std::min(count, at + 2); ++i) {
            // The median is taken off so that a difference spread over the whole file is not
            // blamed on the seams: 2.1 dB at a seam with a median of 0.1 counts as 2.0.
            worst = std::max(worst, excess[i] - middle);
            // Speech has steep steps of its own; subtracting the one pass's step in the same
            // window leaves what the join added.
            worst_step = std::max(worst_step, ours.steps[i] - peer.steps[i]);
            serial_step = std::max(serial_step, peer.steps[i] - peer.mix_steps[i]);
        }
    }
    std::printf("  50 ms windows, error over the one pass's: median %.3f dB, worst seam %.3f dB "
                "above it (target at most 3)\n",
                middle, worst);
    std::printf("  largest sample-to-sample step at a seam past the one pass's there: %.4f "
                "(target at most 0.01; the one pass's own steps exceed the mix's by up to %.4f "
                "there)\n",
                worst_step, serial_step);
    QProcess check;
    check.start(QStringLiteral("mp3val"), {joined});
    check.waitForFinished(-1);
    const QString said = QString::fromUtf8(check.readAllStandardOutput());
    std::printf("  mp3val: %s\n",
                said.contains(QStringLiteral("WARNING")) || said.contains(QStringLiteral("ERROR"))
                    ? qPrintable(said.simplified())
                    : "no problem");
    std::fflush(stdout);
    // Only the joined file goes; `serial` belongs to the caller, which removes it later.
    QFile::remove(joined);
}

// Chapters every five minutes, a podcast-sized cover and the loudness line, against the same
// export with none of them.
void publishing(const SpeechHour& speech) {
    // A copy, so the markers reach neither the shared state nor the project file. Both exports
    // below get this same state, and only the options tell them apart.
    ProjectState state = speech.state;
    for (int minute = 0; minute < 60; minute += 5)
        state["markers"].push_back(make_marker(std::int64_t(minute + 1) * MINUTE,
                                               QStringLiteral("Parte %1").arg(minute / 5 + 1)));
    const QString cover = speech.work + QStringLiteral("/capa.jpg");
    // One 1400x1400 frame of ffmpeg's test pattern, so the benchmark needs no picture of its own.
    QProcess::execute(QStringLiteral("ffmpeg"),
                      {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-y"),
                       QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                       QStringLiteral("testsrc=size=1400x1400"), QStringLiteral("-frames:v"),
                       QStringLiteral("1"), cover});
    ExportOptions rich(2, RATE);
    rich.chapters = export_chapters(doc(state).markers(), 0, HOUR, RATE, QStringLiteral("Início"));
    rich.cover = check_cover(cover, NEVER);
    ExportOptions plain(2, RATE);
    // Measuring is on unless turned off, so the plain export has to opt out while the rich one
    // leaves it alone.
    plain.measure = false;
    const QString file = speech.work + QStringLiteral("/publicado.mp3");
    const auto once = [&](const ExportOptions& options) {
        const auto start = std::chrono::steady_clock::now();
        export_audio(speech.project, state, file, 0, HOUR, options, NEVER, {});
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    const auto figures = [&](const char* name) {
        alternate(
            name, 3, [&] { return once(rich); }, [&] { return once(plain); }, "at most 1.05");
    };
    figures("export 1 h to MP3 with chapters, cover and loudness vs without them");
    {
        // The load lives as long as this block, so it must not be moved outside it, where the idle
        // figures would feel it too.
        const Load load(speech.work);
        figures("export 1 h to MP3 with chapters, cover and loudness vs without, under load");
    }
    QFile::remove(file);
    QFile::remove(cover);
}

// The volume line of the completion box (an MP3's measured as it decodes) against the same
// export without it.
void loudness_line(const SpeechHour& speech, const char* suffix) {
    ExportOptions measured(2, RATE);
    ExportOptions plain(2, RATE);
    plain.measure = false;
    // The suffix picks the format, as both option sets are the same for MP3 and FLAC.
    const QString file = speech.work + QStringLiteral("/medido.") + QLatin1String(suffix);
    const auto once = [&](const ExportOptions& options) {
        const double start = seconds_now();
        export_audio(speech.project, speech.state, file, 0, HOUR, options, NEVER, {});
        return seconds_now() - start;
    };
    const std::string name =
        std::string("export 1 h to ") + suffix + " with the loudness line vs without";
    alternate(
        name.c_str(), 3, [&] { return once(measured); }, [&] { return once(plain); },
        "at most 1.05");
    QFile::remove(file);
}

// Runs the wanted figures one after the other. Missed targets are only printed: the status is 0
// either way.
int measure(const SpeechHour& speech) {
    // Skipping empty parts makes an unset variable an empty list, which means every figure. Names
    // are compared whole, so a space after a comma would keep a name from matching.
    const QStringList only =
        qEnvironmentVariable("VESK_BENCH_ONLY").split(QLatin1Char(','), Qt::SkipEmptyParts);
    const auto wanted = [&](const char* figure) {
        return only.isEmpty() || only.contains(QLatin1String(figure));
    };
    const QString& work = speech.work;
    const QString& project = speech.project;
    const ProjectState& state = speech.state;
    const QString& mix = speech.mix;

    struct Format {
        const char* name;
        const char* suffix;
        // Arguments for the ffmpeg peer alone; our export goes by the file's suffix, which is also
        // the name used in VESK_BENCH_ONLY.
        QStringList encoder;
        const char* target;
    };
    const Format formats[] = {
        {"export 1 h to MP3 192k vs ffmpeg encoding the WAV",
         "mp3",
         {"-c:a", "libmp3lame", "-b:a", "192k"},
         "at most 0.3"},
        {"export 1 h to FLAC vs ffmpeg encoding the WAV",
         "flac",
         {"-c:a", "flac", "-sample_fmt", "s32"},
         "at most 2"},
        {"export 1 h to WAV 24-bit vs ffmpeg converting the WAV",
         "wav",
         {"-c:a", "pcm_s24le"},
         "at most 2"},
    };
    for (const Format& f : formats) {
        if (!wanted(f.suffix))
            continue;
        const QString ours_file = work + QStringLiteral("/ours.") + QLatin1String(f.suffix);
        const QString peer_file = work + QStringLiteral("/peer.") + QLatin1String(f.suffix);
        // The export measures its loudness, as the window's export does.
        const auto ours = [&] {
            const auto start = std::chrono::steady_clock::now();
            export_audio(project, state, ours_file, 0, HOUR, ExportOptions(2, RATE), NEVER, {});
            return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        };
        // Its input is the mix already rendered, so ffmpeg does no mixing, while our time includes
        // rendering from the project.
        const auto peer = [&] {
            return command_seconds(QStringList{"ffmpeg", "-hide_banner", "-nostdin", "-y", "-i",
                                               mix, "-ac", "2", "-ar", QString::number(RATE)} +
                                       f.encoder + QStringList{peer_file},
                                   1);
        };
        if (QLatin1String(f.suffix) == QLatin1String("mp3")) {
            // Asked for the same rate and length as the export below, so the printed plan is the
            // one for the full hour.
            const Mp3PartFigures parts = mp3_part_figures(RATE, HOUR);
            std::printf(
                "(MP3 in %zu parts of %lld frames after a lead-in of %lld, on %d "
                "processes)\n",
                plan_mp3_parts(HOUR, parts.length, parts.lead_in, parts.lead_out, parts.processes)
                    .size(),
                (long long)parts.length, (long long)parts.lead_in, parts.processes);
        }
        alternate(f.name, 3, ours, peer, f.target);
        {
            const Load load(work);
            alternate((std::string(f.name) + ", under load").c_str(), 3, ours, peer, f.target);
        }
        // Has to follow the timed runs, because it reads the one-pass file that the peer left
        // behind.
        if (QLatin1String(f.suffix) == QLatin1String("mp3"))
            seams(speech, peer_file);
        QFile::remove(ours_file);
    }

    if (wanted("loudness"))
        for (const char* suffix : {"mp3", "flac"})
            loudness_line(speech, suffix);

    if (wanted("memory")) {
        const QString out = work + QStringLiteral("/peak.wav");
        const Peaks hour = peak_of_child({"export", project, QString::number(HOUR), out});
        // The minute is cut from the same one-hour project, so only the exported length differs
        // and not the size of the project.
        const Peaks minute = peak_of_child({"export", project, QString::number(MINUTE), out});
        report_memory("peak memory of an export, 1 h vs 1 min", hour, minute);
        // The destination lies outside this folder, so the finished file does not count as
        // temporary space.
        const QString tmp = work + QStringLiteral("/tmp-peak");
        report_space(
            "peak temporary space of an export, 1 h vs 1 min",
            temporary_peak_of_child(tmp, {"export", project, QString::number(HOUR), out}),
            temporary_peak_of_child(tmp, {"export", project, QString::number(MINUTE), out}));
        const QString mp3 = work + QStringLiteral("/peak.mp3");
        report_memory("peak memory of an MP3 export in parts, 1 h vs 1 min",
                      peak_of_child({"export", project, QString::number(HOUR), mp3}),
                      peak_of_child({"export", project, QString::number(MINUTE), mp3}));
    }

    // The peer files are kept until here because seams() needs the MP3 one. Removing a file that a
    // skipped figure never made does no harm.
    for (const char* name : {"/peer.mp3", "/peer.flac", "/peer.wav", "/peak.wav", "/peak.mp3"})
        QFile::remove(work + QLatin1String(name));
    if (wanted("publishing"))
        publishing(speech);
    return 0;
}

} // namespace

// The same program serves as parent and child: speech_main calls peak_main when started with
// `--peak`, and otherwise prepares the hour and calls measure.
int main(int argc, char** argv) {
    return speech_main(argc, argv, "bench_ffmpeg", peak_main, measure);
}
