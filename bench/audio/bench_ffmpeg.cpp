// Export of an hour of speech against ffmpeg doing the codec work alone, the peak memory of an
// export of an hour against one of a minute, and an MP3 export with chapters, a cover and its
// loudness against the same export without them, idle and under load, and the loudness line
// alone against an export without it. The import has a benchmark of its own.
//
// Usage: bench_ffmpeg <scratch folder>
// VESK_BENCH_ONLY=<comma list of mp3, flac, wav, loudness, memory, publishing> runs only those
// figures.

#include "bench_ffmpeg_speech.h"

#include "audio/ffmpeg.h"

#include <QFile>
#include <QProcess>

#include <chrono>
#include <cstdio>
#include <string>

using namespace vesk;
using namespace vesk::bench;

namespace {

const std::atomic<bool> NEVER{false};

// `--peak export <project> <frames> <destination>`: one export, then the peak memory.
int peak_main(const QStringList& args) {
    if (args.size() != 4 || args[0] != QLatin1String("export"))
        return 2;
    AnonymousPeak anonymous;
    Project project(args[1]);
    const ProjectState state = project.state();
    project.close();
    export_audio(args[1], state, args[3], 0, args[2].toLongLong(), ExportOptions(2, RATE), NEVER,
                 {});
    std::printf("%lld %lld\n", anonymous.bytes(), AnonymousPeak::total());
    return 0;
}

// Chapters every five minutes, a podcast-sized cover and the loudness line, against the same
// export with none of them.
void publishing(const SpeechHour& speech) {
    ProjectState state = speech.state;
    for (int minute = 0; minute < 60; minute += 5)
        state["markers"].push_back(make_marker(std::int64_t(minute + 1) * MINUTE,
                                               QStringLiteral("Parte %1").arg(minute / 5 + 1)));
    const QString cover = speech.work + QStringLiteral("/capa.jpg");
    QProcess::execute(QStringLiteral("ffmpeg"),
                      {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-y"),
                       QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                       QStringLiteral("testsrc=size=1400x1400"), QStringLiteral("-frames:v"),
                       QStringLiteral("1"), cover});
    ExportOptions rich(2, RATE);
    rich.chapters = export_chapters(doc(state).markers(), 0, HOUR, RATE, QStringLiteral("Início"));
    rich.cover = check_cover(cover, NEVER);
    ExportOptions plain(2, RATE);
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
    const QString file = speech.work + QStringLiteral("/medido.") + QLatin1String(suffix);
    const auto once = [&](const ExportOptions& options) {
        const double start = monotonic_seconds();
        export_audio(speech.project, speech.state, file, 0, HOUR, options, NEVER, {});
        return monotonic_seconds() - start;
    };
    const std::string name =
        std::string("export 1 h to ") + suffix + " with the loudness line vs without";
    alternate(
        name.c_str(), 3, [&] { return once(measured); }, [&] { return once(plain); },
        "at most 1.05");
    QFile::remove(file);
}

int measure(const SpeechHour& speech) {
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
        QStringList encoder;
        const char* target;
    };
    const Format formats[] = {
        {"export 1 h to MP3 192k vs ffmpeg encoding the WAV",
         "mp3",
         {"-c:a", "libmp3lame", "-b:a", "192k"},
         "at most 1.2"},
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
        const auto peer = [&] {
            return command_seconds(QStringList{"ffmpeg", "-hide_banner", "-nostdin", "-y", "-i",
                                               mix, "-ac", "2", "-ar", QString::number(RATE)} +
                                       f.encoder + QStringList{peer_file},
                                   1);
        };
        alternate(f.name, 3, ours, peer, f.target);
        {
            const Load load(work);
            alternate((std::string(f.name) + ", under load").c_str(), 3, ours, peer, f.target);
        }
        QFile::remove(ours_file);
    }

    if (wanted("loudness"))
        for (const char* suffix : {"mp3", "flac"})
            loudness_line(speech, suffix);

    if (wanted("memory")) {
        const QString out = work + QStringLiteral("/peak.wav");
        const Peaks hour = peak_of_child({"export", project, QString::number(HOUR), out});
        const Peaks minute = peak_of_child({"export", project, QString::number(MINUTE), out});
        report_memory("peak memory of an export, 1 h vs 1 min", hour, minute);
        const QString tmp = work + QStringLiteral("/tmp-peak");
        report_space(
            "peak temporary space of an export, 1 h vs 1 min",
            temporary_peak_of_child(tmp, {"export", project, QString::number(HOUR), out}),
            temporary_peak_of_child(tmp, {"export", project, QString::number(MINUTE), out}));
    }

    for (const char* name : {"/peer.mp3", "/peer.flac", "/peer.wav", "/peak.wav"})
        QFile::remove(work + QLatin1String(name));
    if (wanted("publishing"))
        publishing(speech);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    return speech_main(argc, argv, "bench_ffmpeg", peak_main, measure);
}
