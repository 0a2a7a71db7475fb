// Records from the JACK server's "system" device into the project at argv[1] until it is killed,
// printing "frames F queued Q" every 20 ms; the crash test kills it with SIGKILL mid-take.

#include "audio/recorder.h"

#include <QCoreApplication>

#include <cstdio>
#include <thread>

using namespace vesk;

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: engine_record PROJECT\n");
        return 2;
    }
    try {
        Project project(QString::fromLocal8Bit(argv[1]));
        const AudioBackend& backend = AudioBackend::instance();
        int device = -1;
        const auto devices = backend.devices();
        for (std::size_t i = 0; i < devices.size(); ++i)
            if (devices[i].name == "system" && devices[i].max_input_channels > 0)
                device = int(i);
        if (device < 0) {
            std::fprintf(stderr, "no JACK device: %s\n",
                         qPrintable(backend.error().value_or("listed none")));
            return 1;
        }
        Recorder rec(AudioBackend::instance(), project, device, 1,
                     project.state()["tracks"][0]["id"].get<std::string>());
        // Bounded, should nobody kill it.
        for (int i = 0; i < 1500 && !rec.failed(); ++i) {
            std::printf("frames %lld queued %zu\n", (long long)rec.frames(), rec.queued());
            std::fflush(stdout);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        rec.stop();
        project.finish_source(rec.source());
        project.close();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
