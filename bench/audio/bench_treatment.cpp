// The silence search over an hour of speech against ffmpeg's silencedetect on the rendered WAV,
// and the peak memory of a voice treatment of an hour against one of a minute.
//
// Usage: bench_treatment <scratch folder>

#include "bench_ffmpeg_speech.h"

#include "audio/treatment.h"

#include <QElapsedTimer>
#include <QFile>

#include <cstdio>

using namespace vesk;
using namespace vesk::bench;

namespace {

const std::atomic<bool> NEVER{false};
const QString CHAIN =
    QStringLiteral("highpass=f=80,VESK_NORMALIZE,alimiter=limit=0.891251:level=0:latency=1");

// `--peak process <project> <frames>`: one treatment, then the peak memory.
int peak_main(const QStringList& args) {
    if (args.size() != 3 || args[0] != QLatin1String("process"))
        return 2;
    AnonymousPeak anonymous;
    Project project(args[1]);
    const ProjectState state = project.state();
    const std::string track = doc(state).track(0).id();
    project.close();
    process_audio(args[1], state, 0, args[2].toLongLong(), track, CHAIN, NEVER, {});
    std::printf("%lld %lld\n", anonymous.bytes(), AnonymousPeak::total());
    return 0;
}

int measure(const SpeechHour& speech) {
    const std::string track = doc(speech.state).track(0).id();
    std::size_t found = 0;
    const double ours = best_seconds(
        [&] {
            found = find_silences(speech.project, speech.state, 0, HOUR, track, -40, 0.6, NEVER, {})
                        .size();
        },
        3);
    const double peer = command_seconds({"ffmpeg", "-hide_banner", "-nostdin", "-i", speech.mix,
                                         "-af", "silencedetect=n=-40dB:d=0.6", "-f", "null", "-"},
                                        3);
    report("find_silences over 1 h vs ffmpeg silencedetect", ours, peer, "at most 1");
    std::printf("%-58s %zu regions\n", "", found);
    QFile::remove(speech.mix); // room on the disk for the treatments

    // Every treatment adds a source to the project; a copy keeps the shared one as it was.
    const QString copy = speech.work + QStringLiteral("/treated.vesk");
    QFile::remove(copy);
    QFile::copy(speech.project, copy);
    QElapsedTimer t;
    t.start();
    const Peaks hour = peak_of_child({"process", copy, QString::number(HOUR)});
    const double hour_seconds = double(t.nsecsElapsed()) / 1e9;
    const Peaks minute = peak_of_child({"process", copy, QString::number(MINUTE)});
    report_memory("peak memory of process_audio, 1 h vs 1 min", hour, minute);
    const QString tmp = speech.work + QStringLiteral("/tmp-peak");
    report_space("peak temporary space of process_audio, 1 h vs 1 min",
                 temporary_peak_of_child(tmp, {"process", copy, QString::number(HOUR)}),
                 temporary_peak_of_child(tmp, {"process", copy, QString::number(MINUTE)}));
    std::printf("%-58s %.1f s for the hour (two ffmpeg passes and the import)\n", "", hour_seconds);
    remove_project(copy);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    return speech_main(argc, argv, "bench_treatment", peak_main, measure);
}
