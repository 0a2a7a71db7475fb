#pragma once
// The first pass of a voice treatment on every core: the range is cut into segments, each run by
// its own ffmpeg over its slice of the track, rendered into it through a pipe, with a lead-in that
// settles every filter's state before the part that is kept, and the kept parts are joined in
// order, sample-exact.

#include "audio/ffmpeg_runner.h"

#include <QString>
#include <QStringList>

#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

namespace vesk {

// One segment, in frames of the range: ffmpeg reads [from, to), the part [start, end) is kept.
// `from` is `start` less the lead-in (not before the range), `to` is `end` plus a short tail for
// the filters that look ahead (not past the range).
struct Segment {
    std::int64_t from = 0;
    std::int64_t start = 0;
    std::int64_t end = 0;
    std::int64_t to = 0;
    bool operator==(const Segment&) const = default;
};

// Segments of `length` frames over [start, end), the last one taking the remainder. Empty (the
// pass runs whole) when fewer than 2 processes can run or the range is shorter than two segments.
std::vector<Segment> plan_segments(std::int64_t start, std::int64_t end, std::int64_t length,
                                   std::int64_t lead_in, std::int64_t tail, int processes);

// Whether every filter of `chain` gives, after a lead-in, what it gives over the whole range.
bool splits(const QString& chain);

// For the tests and benches: fields above 0 replace the measured figures (in seconds, or
// processes; a length is then taken as it is, for any range). All zero keeps them.
struct SegmentTuning {
    double length = 0;
    double lead_in = 0;
    int processes = 0;
};

// The figures of the split of `frames` at `rate`, measured (see segments.cpp) unless `tuning`
// replaces them.
struct SegmentFigures {
    std::int64_t length = 0;
    std::int64_t lead_in = 0;
    std::int64_t tail = 0;
    int processes = 1;
};
SegmentFigures segment_figures(int rate, std::int64_t frames, const SegmentTuning& tuning = {});

// The result of a pass in segments: the input for the next pass (the kept parts behind one WAV
// header, read as one file), the largest sample of it and the parts themselves.
struct SegmentedPass {
    QString input;
    double peak = 0;
    QStringList parts;
    int processes = 0;
};

// The stereo 32-bit floats of frames [from, to) of the range at `rate`, with no header, for a
// segment's ffmpeg to read on its standard input; called on the segment's own thread.
using SegmentInput = std::function<InputFeed(std::int64_t from, std::int64_t to)>;

// How a pass in segments runs: the range's rate, the filters, the folder of the parts, and how
// many segments may run at a time.
struct SegmentOptions {
    int rate = 48000;
    QString chain;
    QString folder;
    int processes = 1;
};

// Runs the chain over `segments` of `input`, writing the parts into the options' folder. The
// parts take as much room as the kept frames: refused beforehand (OsError) when the folder's
// disk has not that much free. Progress goes from 0 to 100 as the kept frames come. A failing
// segment stops the others and raises its own error; `cancel` stops them all.
SegmentedPass run_segments(const SegmentInput& input, const std::vector<Segment>& segments,
                           const SegmentOptions& options, const std::atomic<bool>& cancel,
                           const Progress& progress);

} // namespace vesk
