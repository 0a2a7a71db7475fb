// Frees the space of a project in a process of its own, for the kill test: it cleans up as the
// program's start-up does, then puts the compact copy in the project's place.
//
//   compact_replacer DATA_DIR PROJECT [STEP]
//
// With STEP (created, synced, renamed or folder_synced), the copy's atomic file waits for ever
// once it has taken that step, after printing "paused".

#include "project/compact.h"
#include "project/files.h"
#include "project/project.h"

#include <QCoreApplication>
#include <QStringList>

#include <chrono>
#include <cstdio>
#include <thread>

using namespace vesk;

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList a = app.arguments();
    if (a.size() < 3)
        return 2;
    const WriteRecords records(a[1]);
    records.remove_orphans();
    install_write_records(records);
    const QString path = a[2];
    const QStringList steps{QStringLiteral("created"), QStringLiteral("synced"),
                            QStringLiteral("renamed"), QStringLiteral("folder_synced")};
    const int pause_at = a.size() > 3 ? int(steps.indexOf(a[3])) : -1;
    if (a.size() > 3 && pause_at < 0)
        return 2;
    set_file_trace([pause_at](FileStep step, const QString&) {
        if (int(step) != pause_at)
            return;
        std::puts("paused");
        std::fflush(stdout);
        for (;;)
            std::this_thread::sleep_for(std::chrono::seconds(1));
    });

    const std::atomic<bool> never{false};
    try {
        Project project(path);
        const ProjectState state = project.state();
        project.close();
        std::puts("started");
        std::fflush(stdout);
        replace_with_compact(path, state, never, {});
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    std::puts("done");
    return 0;
}
