// Writes the project the screen-reader check opens: five seconds of audio on the first track and a
// marker, so that the commands needing audio (export, treatment) open their dialogs.
#include "fixtures.h"
#include "project/project.h"

#include <QCoreApplication>
#include <QString>

#include <cstdio>
#include <exception>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc != 2) {
        std::fputs("uso: a11y_project arquivo.vesk\n", stderr);
        return 2;
    }
    try {
        vesk::Project project(QString::fromLocal8Bit(argv[1]), 48000);
        const std::string track = project.state()["tracks"][0]["id"].get<std::string>();
        vesk::test::add_source_clip(project, track, 0, 48000 * 5, 0.3f);
        // A marker, so that the export's chapters box is in use.
        project.state()["markers"].push_back(
            vesk::make_marker(48000 * 2, QStringLiteral("Abertura")));
        project.save();
        project.close();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
    return 0;
}
