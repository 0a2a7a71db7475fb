#pragma once
// The mix out of the project: rendered to a WAV for the other jobs, or exported for the user.

#include "audio/cover.h"
#include "audio/ffmpeg_runner.h"
#include "audio/loudness.h"
#include "project/project.h"

#include <QString>

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vesk {

// One chapter of an exported file, in milliseconds from the file's start.
struct ExportChapter {
    std::int64_t start = 0;
    std::int64_t end = 0;
    QString title;
};

// What one export writes besides the format, which the destination's suffix chooses.
struct ExportOptions {
    ExportOptions(int channels_, int rate_) : channels(channels_), rate(rate_) {}

    int channels;
    int rate;
    QString codec = QStringLiteral("pcm_s24le"); // WAV only
    QString bitrate = QStringLiteral("192k");    // MP3 only
    QString title;                               // stored as metadata when not empty
    QString filter;                              // an audio filter chain, applied when not empty
    std::vector<ExportChapter> chapters;         // MP3 and FLAC only; none when empty
    std::optional<Cover> cover;                  // checked; MP3 and FLAC only
    bool measure = true;                         // the loudness of what is written, same pass
};

// The chapters of an export of frames [start, end) at `rate`: one per stretch between the
// markers strictly inside it, titled with the marker's name (or "Capítulo N" for a nameless
// one). A marker at `start` titles the first chapter; without one the first is titled
// `first_title`. Markers at one position leave one chapter, the last one's. None without a marker
// inside [start, end).
std::vector<ExportChapter> export_chapters(MarkerList markers, std::int64_t start, std::int64_t end,
                                           int rate, const QString& first_title);

// A chapter's name as every format holds it: one line, with each line break and other control
// character (a NUL from the project file too) made a space, and no spaces at its ends.
QString one_line(const QString& name);

// The refusal of the chapters of an export to `format` ("mp3" or "flac") that its tags cannot
// count, as the user reads it; empty when they fit.
QString chapters_refusal(const QString& format, std::size_t chapters);

// A view of the project at `path` with `state`, through a new connection of the calling thread.
Project read_project(const QString& path, ProjectState state);

// Hands frames [start, end) of the mix, or of `track` alone at its clip gains, to `take` in blocks
// of a second (or of `block` frames) of stereo 32-bit floats at the project's rate, through the
// calling thread's own view of the project.
void render_blocks(const QString& path, const ProjectState& state, std::int64_t start,
                   std::int64_t end, const std::atomic<bool>& cancel,
                   const std::function<void(AudioBuffer&&)>& take,
                   const std::optional<std::string>& track = std::nullopt, std::int64_t block = 0);

// How a feed of the mix goes: progress climbs to `share` as its blocks go, each block then goes to
// `also` when one is given, and a WAV header comes first unless `header` is false.
struct FeedOptions {
    Progress progress{};
    int share = 0;
    std::optional<std::string> track{};
    std::function<void(AudioBuffer&&)> also{};
    bool header = true;
    // Frames per block, a second when 0: a feed of one of many processes at once takes smaller
    // ones, so that what each holds stays small.
    std::int64_t block = 0;
};

// The same frames as stereo 32-bit floats (a WAV) for ffmpeg's "-i pipe:0", rendered as ffmpeg
// reads them. `state` and `cancel` must outlive the feed.
InputFeed mix_feed(const QString& path, const ProjectState& state, std::int64_t start,
                   std::int64_t end, const std::atomic<bool>& cancel, FeedOptions options);

// Writes frames [start, end) of the mix, or of `track` alone at its clip gains, as a stereo 32-bit
// float WAV at the project's rate, which it returns. Progress runs from 0 to below 65.
int render(const QString& path, const ProjectState& state, const QString& destination,
           std::int64_t start, std::int64_t end, const std::atomic<bool>& cancel,
           const Progress& progress, const std::optional<std::string>& track = std::nullopt);

// Writes frames [start, end) of the mix to `destination` as WAV, MP3 or FLAC (by its suffix, any
// letter case). The file appears in one atomic step once ffmpeg succeeded; on every other path
// the destination is left as it was. With `options.measure`, returns the loudness of the file as
// written (an MP3's as it decodes), without its range (nullopt without `measure`); more chapters
// than the format's tags count throws ValidationError before anything is written. The cover goes
// in as its checked bytes: the file it was read from is not opened again. A FLAC gets a seek
// table, and an MP3's LAME tag names its encoder as readers expect.
std::optional<Loudness> export_audio(const QString& path, const ProjectState& state,
                                     const QString& destination, std::int64_t start,
                                     std::int64_t end, const ExportOptions& options,
                                     const std::atomic<bool>& cancel, const Progress& progress);

} // namespace vesk
