// The volume check of an hour of speech against the meter alone on a WAV of the same mix (what
// mixing costs on top of measuring) and against ffmpeg's EBU R128 meter run on that WAV.
//
// Usage: bench_loudness <scratch folder>

#include "bench_ffmpeg_speech.h"

#include "audio/ffmpeg_files.h"
#include "audio/loudness.h"
#include "audio/meter.h"

#include <QElapsedTimer>

#include <cstdio>

using namespace vesk;
using namespace vesk::bench;

namespace {

const std::atomic<bool> NEVER{false};

int no_peak(const QStringList&) {
    return 2;
}

// The meter alone on the rendered mix, read from its WAV.
double meter_alone(const QString& mix) {
    QElapsedTimer t;
    t.start();
    SoundFile in = SoundFile::open(mix);
    LoudnessMeter meter(in.rate(), in.channels());
    AudioBuffer block;
    while (in.read(block, in.rate()) > 0)
        meter.add(block.samples);
    if (meter.finish().silent)
        std::printf("(the mix measured as silence)\n");
    return double(t.nsecsElapsed()) / 1e9;
}

int measure(const SpeechHour& speech) {
    std::vector<double> ours, alone, peer;
    for (int run = 0; run < 3; ++run) {
        QElapsedTimer t;
        t.start();
        const Loudness measured =
            measure_loudness(speech.project, speech.state, 0, HOUR, NEVER, {});
        ours.push_back(double(t.nsecsElapsed()) / 1e9);
        if (measured.silent)
            std::printf("(the hour measured as silence)\n");
        alone.push_back(meter_alone(speech.mix));
        peer.push_back(command_seconds({"ffmpeg", "-hide_banner", "-nostdin", "-y", "-nostats",
                                        "-i", speech.mix, "-af",
                                        "ebur128=peak=true:framelog=verbose", "-f", "null", "-"},
                                       1));
    }
    report_runs("volume check of 1 h vs the meter alone on its WAV", ours, alone, "at most 1.3");
    report_runs("volume check of 1 h vs ffmpeg's meter alone on its WAV", ours, peer,
                "at most 0.2");
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    return speech_main(argc, argv, "bench_loudness", no_peak, measure);
}
