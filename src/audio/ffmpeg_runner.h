#pragma once
// Every decode, encode and filter is one run of the ffmpeg program, started here. A child never
// outlives the program: it dies with it, however the program ends.
//
// Job operations (render.h, import.h, treatment.h) take the project path and a deep copy of its
// state, work on their own view of the project, poll `cancel` between steps (raising Cancelled)
// and report whole percentages.

#include "project/errors.h"

#include <QString>
#include <QStringList>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

namespace vesk {

using Progress = std::function<void(int)>;

inline void report(const Progress& progress, int percent) {
    if (progress)
        progress(percent);
}

// The ffmpeg executable: $VESK_FFMPEG when set, else one beside this program, else one on PATH.
// Throws vesk::Error naming the program when none is found.
QString ffmpeg_program();

// Runs ffmpeg with "-hide_banner -nostdin -nostats -y" and `args`, each passed as one argument, no shell.
// Returns on exit status 0; otherwise throws vesk::Error with one Portuguese sentence: ffmpeg
// stopped from outside, a full disk (naming its folder, as OsError), or any other failure with a
// short detail from ffmpeg's log. With a flag, a set flag terminates ffmpeg, waits for it and
// throws Cancelled.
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

// What ffmpeg reads as "pipe:0": the feed runs on a thread of its own while ffmpeg works and hands
// each stretch of bytes to the sink, which returns once ffmpeg has room for them. A feed that
// throws stops ffmpeg, and its error (Cancelled included) is what the run throws; once ffmpeg
// has stopped reading, the sink throws to end the feed, and ffmpeg's own end decides the result.
using InputSink = std::function<void(std::span<const char>)>;
using InputFeed = std::function<void(const InputSink&)>;

// Runs ffmpeg as above with its standard output on a pipe, read into `output` on the calling
// thread. When `output` throws, ffmpeg is terminated and waited for, and the error passes on
// unchanged.
void ffmpeg(const QStringList& args, const std::atomic<bool>& cancel, OutputTarget& output);
// Runs ffmpeg as above with `input` on its standard input and, when given, its standard output
// read into `output`.
void ffmpeg(const QStringList& args, const std::atomic<bool>& cancel, const InputFeed& input,
            OutputTarget* output = nullptr);

// The refusal of a job that needs `bytes` of temporary files in `folder`, as the user reads it
// (an OsError naming the folder); nothing when they fit with a margin to spare.
void check_temporary_space(const QString& folder, std::int64_t bytes);

} // namespace vesk
