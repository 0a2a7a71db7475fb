#pragma once
// Every decode, encode and filter is one run of the ffmpeg program. This file holds the runner and
// the job operations built on it that move audio between the project file and audio files.
//
// Job operations take the project path and a deep copy of its state, work on their own view of the
// project, poll `cancel` between steps (raising Cancelled) and report whole percentages.

#include "errors.h"
#include "project.h"

#include <QString>
#include <QStringList>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>

namespace vesk {

using Progress = std::function<void(int)>;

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

// The ffmpeg executable: $VESK_FFMPEG when set, else one beside this program, else one on PATH.
// Throws vesk::Error naming the program when none is found.
QString ffmpeg_program();

// Runs ffmpeg with "-hide_banner -nostdin -y" and `args`, each passed as one argument, no shell.
// Returns on exit status 0; otherwise throws vesk::Error with the tail of ffmpeg's log. With a
// flag, a set flag terminates ffmpeg, waits for it and throws Cancelled.
void ffmpeg(const QStringList& args);
void ffmpeg(const QStringList& args, const std::atomic<bool>& cancel);
// The same, returning the tail of ffmpeg's log of a successful run (for filters that report
// what they measured there).
QString ffmpeg_log(const QStringList& args, const std::atomic<bool>& cancel);

// Where ffmpeg's standard output goes as it comes, read straight into the target's own memory:
// `space` gives the bytes the next read may fill (never empty), with the path of the log ffmpeg
// writes its diagnostics to (readable while it runs); `filled` is told how many it did fill.
class OutputTarget {
public:
    virtual ~OutputTarget() = default;
    virtual std::span<char> space(const QString& log) = 0;
    virtual void filled(std::size_t bytes) = 0;
};

// Runs ffmpeg as above with its standard output on a pipe, read into `output` on the calling
// thread. When `output` throws, ffmpeg is terminated and waited for, and the error passes on
// unchanged.
void ffmpeg(const QStringList& args, const std::atomic<bool>& cancel, OutputTarget& output);

// A view of the project at `path` with `state`, through a new connection of the calling thread.
Project read_project(const QString& path, ProjectState state);

// Writes frames [start, end) of the mix, or of `track` alone at its clip gains, as a stereo 32-bit
// float WAV at the project's rate. Progress runs from 0 to below 65.
void render(const QString& path, const ProjectState& state, const QString& destination,
            std::int64_t start, std::int64_t end, const std::atomic<bool>& cancel,
            const Progress& progress, const std::optional<std::string>& track = std::nullopt);

// Stores any file ffmpeg can read as a new stereo source at the project's rate, through the
// ffmpeg filter chain `filters` when one is given. Returns the source's id and length in frames.
// On failure or cancellation the partial source is deleted.
std::pair<std::string, std::int64_t> import_audio(const QString& path, const ProjectState& state,
                                                  const QString& filename,
                                                  const std::atomic<bool>& cancel,
                                                  const Progress& progress,
                                                  const QString& filters = QString());

// Writes frames [start, end) of the mix to `destination` as WAV, MP3 or FLAC (by its suffix, any
// letter case). The file appears in one atomic step once ffmpeg succeeded; on every other path
// the destination is left as it was.
void export_audio(const QString& path, const ProjectState& state, const QString& destination,
                  std::int64_t start, std::int64_t end, const ExportOptions& options,
                  const std::atomic<bool>& cancel, const Progress& progress);

} // namespace vesk
