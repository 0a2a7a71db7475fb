#pragma once
// A compact copy of a project: a new project file that holds only the audio its clips use. A
// source no clip uses is left out; a source used only in part keeps the blocks that hold used
// frames, one new source per contiguous run of them, and the clips are pointed into the new
// sources so that each sounds exactly as before. The open project is never changed.

#include "project/state.h"

#include <QString>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vesk {

class Database;

// One run of blocks that the copy keeps: frames [from, to) of `source` become the source `id`
// from frame 0. A source kept whole keeps its id.
struct KeptRun {
    std::string source;
    std::string id;
    std::int64_t from = 0;
    std::int64_t to = 0;
    int channels = 0;
};

// What the copy will hold: the runs in the order they are written, and the state with its clips
// pointed into them.
struct CompactPlan {
    std::vector<KeptRun> runs;
    ProjectState state;
    // The audio bytes the runs hold.
    std::int64_t bytes = 0;
};

// Works out the runs of `state`'s clips through `db`, a connection to the project file.
CompactPlan plan_compact(Database& db, const ProjectState& state);

// The sizes, in bytes, of the project on disk (its file and write-ahead log) and of the copy.
struct CompactSizes {
    std::int64_t before = 0;
    std::int64_t after = 0;
};

// Writes the compact copy of the project at `path` (whose state is `state`) to `destination`:
// into a hidden file beside it, synced, checked as a project file and moved into place in one
// step, replacing what was there. The undo history is not part of a file and is not copied. A
// job operation: polls `cancel` between chunks and reports whole percentages. On every failure,
// cancellation included, the destination is as it was and no hidden file remains.
CompactSizes compact_copy(const QString& path, const ProjectState& state,
                          const QString& destination, const std::atomic<bool>& cancel,
                          const std::function<void(int)>& progress);

// What freeing space would do to the project at `path`: `before` as above, `after` the size
// estimated from the blocks the clips use (the audio no clip uses and the file's free pages go;
// the rest of the file stays). Reads the sources' sizes, not their audio.
CompactSizes compact_estimate(const QString& path, const ProjectState& state);

class AtomicFile;

// The compact copy of the project at `path`, written into a hidden file beside it (in a job, as
// compact_copy writes one) and waiting to take the project's place. Dropped uncommitted, it
// leaves nothing behind and the project as it was.
class CompactReplacement {
public:
    CompactReplacement(const QString& path, const ProjectState& state,
                       const std::atomic<bool>& cancel, const std::function<void(int)>& progress);
    ~CompactReplacement();
    CompactReplacement(const CompactReplacement&) = delete;
    CompactReplacement& operator=(const CompactReplacement&) = delete;

    // Moves the copy over the project in one rename, after the project's log is checkpointed
    // into its file: a crash at any moment leaves the old file or the new one whole. Nothing may
    // hold the project open.
    CompactSizes commit();

private:
    QString path_;
    std::int64_t before_ = 0;
    std::unique_ptr<AtomicFile> hidden_;
};

// Writes the compact copy and moves it over the project at `path`, which nothing holds open.
CompactSizes replace_with_compact(const QString& path, const ProjectState& state,
                                  const std::atomic<bool>& cancel,
                                  const std::function<void(int)>& progress);

// The refusal of a compact copy of `needed` bytes into `folder`, which has only `free` bytes: the
// two figures with as many decimals as it takes to tell them apart, and what to free.
QString room_refusal(const QString& folder, std::int64_t needed, std::int64_t free);

} // namespace vesk
