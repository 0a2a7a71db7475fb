#pragma once
// The mix out of the project: rendered to a WAV for the other jobs, or exported for the user.

#include "ffmpeg_runner.h"
#include "project.h"

#include <QString>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

namespace vesk {

// What one export writes besides the format, which the destination's suffix chooses.
struct ExportOptions {
    ExportOptions(int channels_, int rate_) : channels(channels_), rate(rate_) {}

    int channels;
    int rate;
    QString codec = QStringLiteral("pcm_s24le"); // WAV only
    QString bitrate = QStringLiteral("192k");    // MP3 only
    QString title;                               // stored as metadata when not empty
    QString filter;                              // an audio filter chain, applied when not empty
};

// A view of the project at `path` with `state`, through a new connection of the calling thread.
Project read_project(const QString& path, ProjectState state);

// Writes frames [start, end) of the mix, or of `track` alone at its clip gains, as a stereo 32-bit
// float WAV at the project's rate. Progress runs from 0 to below 65.
void render(const QString& path, const ProjectState& state, const QString& destination,
            std::int64_t start, std::int64_t end, const std::atomic<bool>& cancel,
            const Progress& progress, const std::optional<std::string>& track = std::nullopt);

// Writes frames [start, end) of the mix to `destination` as WAV, MP3 or FLAC (by its suffix, any
// letter case). The file appears in one atomic step once ffmpeg succeeded; on every other path
// the destination is left as it was.
void export_audio(const QString& path, const ProjectState& state, const QString& destination,
                  std::int64_t start, std::int64_t end, const ExportOptions& options,
                  const std::atomic<bool>& cancel, const Progress& progress);

} // namespace vesk
