// The volume check of an hour of speech against ffmpeg's EBU R128 meter run alone on a WAV of
// the same mix.
//
// Usage: bench_loudness <scratch folder>

#include "bench_ffmpeg_speech.h"

#include "loudness.h"

#include <QElapsedTimer>

#include <cstdio>

using namespace vesk;
using namespace vesk::bench;

namespace {

const std::atomic<bool> NEVER{false};

int no_peak(const QStringList&) {
    return 2;
}

int measure(const SpeechHour& speech) {
    std::vector<double> ours, peer;
    for (int run = 0; run < 3; ++run) {
        QElapsedTimer t;
        t.start();
        const Loudness measured =
            measure_loudness(speech.project, speech.state, 0, HOUR, NEVER, {});
        ours.push_back(double(t.nsecsElapsed()) / 1e9);
        if (measured.silent)
            std::printf("(the hour measured as silence)\n");
        peer.push_back(command_seconds({"ffmpeg", "-hide_banner", "-nostdin", "-y", "-nostats",
                                        "-i", speech.mix, "-af",
                                        "ebur128=peak=true:framelog=verbose", "-f", "null", "-"},
                                       1));
    }
    report_runs("volume check of 1 h vs ffmpeg's meter alone on its WAV", ours, peer,
                "at most 1.3");
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    return speech_main(argc, argv, "bench_loudness", no_peak, measure);
}
