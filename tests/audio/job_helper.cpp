// A copy of the program's job side, run by the kill tests and killed by them mid-job: it cleans
// up as the program's start-up does, then runs one job on a project.
//
//   job_helper DATA_DIR JOB PROJECT TARGET [PAUSE_AT]
//
// JOB is import (TARGET: the file to import), export-render or export-encode (TARGET: the MP3),
// compact (TARGET: the copy), treat or treat-segments (its first pass in segments of 4 s, three
// processes at a time, whatever the cores). With PAUSE_AT, the job's progress waits for ever once
// it reaches that percentage (a treatment climbs once over its passes, its last from 25 on),
// after printing "paused".
// export-encode encodes at the audio's own pace, so that ffmpeg is still busy when it is killed.

#include "project/compact.h"
#include "audio/ffmpeg.h"
#include "project/files.h"
#include "audio/segments.h"
#include "audio/treatment.h"

#include <QCoreApplication>

#include <chrono>
#include <cstdio>
#include <thread>

using namespace vesk;

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList a = app.arguments();
    if (a.size() < 5)
        return 2;
    const QString job = a[2], path = a[3], target = a[4];
    const int pause_at = a.size() > 5 ? a[5].toInt() : 101;
    const WriteRecords records(a[1]);
    records.remove_orphans();
    install_write_records(records);

    const std::atomic<bool> never{false};
    const Progress progress = [&](int percent) {
        if (percent < pause_at)
            return;
        std::puts("paused");
        std::fflush(stdout);
        for (;;)
            std::this_thread::sleep_for(std::chrono::seconds(1));
    };
    try {
        Project project(path);
        const ProjectState state = project.state();
        const std::string track = state["tracks"][0]["id"];
        const std::int64_t end = project.duration();
        project.close();
        std::puts("started");
        std::fflush(stdout);
        if (job == QLatin1String("import")) {
            import_audio(path, state, target, never, progress);
        } else if (job.startsWith(QLatin1String("export"))) {
            ExportOptions options(2, 48000);
            if (job == QLatin1String("export-encode"))
                // In frames of a tenth of a second: the mix comes in packets of several
                // seconds, which the pacing alone would let through at once.
                options.filter = QStringLiteral("asetnsamples=n=4800,arealtime");
            export_audio(path, state, target, 0, end, options, never, progress);
        } else if (job == QLatin1String("compact")) {
            compact_copy(path, state, target, never, progress);
        } else if (job == QLatin1String("treat")) {
            process_audio(path, state, 0, end, track, QStringLiteral("volume=0.5"), never,
                          progress);
        } else if (job == QLatin1String("treat-segments")) {
            process_audio(path, state, 0, end, track, QStringLiteral("highpass=f=80"), never,
                          progress, {4, 1, 3});
        } else {
            return 2;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    std::puts("done");
    return 0;
}
