#pragma once
// The project file: one SQLite database holding the append-only audio store (sources, blocks)
// and the state document. A Project opened from a path owns the file for the GUI thread, saves
// after every change and keeps the undo history; a view (Project::view) is what other threads
// use to read, mix and add sources through their own connection.

#include "project/audio_buffer.h"
#include "project/database.h"
#include "project/ducking.h"
#include "project/errors.h"
#include "project/state.h"

#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vesk {

struct HistoryEntry {
    QString label;
    ProjectState state;
};

inline constexpr int HISTORY_LIMIT = 100;

class Project {
public:
    // The open sequence: validates an existing file, creates a new one with `rate`, recovers
    // interrupted recordings. Throws ValidationError for an invalid file.
    explicit Project(const QString& path, int rate = 48000);

    // A view: the file at `path` through a new connection of the calling thread and a state
    // handed over by the GUI thread. No validation, no save, no recovery, no history.
    static Project view(const QString& path, ProjectState state);

    Project(Project&&) noexcept = default;
    Project& operator=(Project&&) noexcept = default;
    Project(const Project&) = delete;
    Project& operator=(const Project&) = delete;
    ~Project() = default;

    // Checks an existing file read-only; throws ValidationError when it is not a valid project.
    // Returns the document it checked, so that an open parses it once.
    static ProjectState validate_file(const QString& path);
    static Json new_track(const QString& name) { return vesk::new_track(name); }

    const QString& path() const { return path_; }
    ProjectState& state() { return state_; }
    const ProjectState& state() const { return state_; }
    // The document's records through typed views.
    StateRef doc() { return StateRef(state_); }
    StateView doc() const { return StateView(state_); }
    const std::vector<HistoryEntry>& undo_stack() const { return undo_stack_; }
    const std::vector<HistoryEntry>& redo_stack() const { return redo_stack_; }
    // Interrupted recordings the open turned into clips.
    int recovered() const { return recovered_; }

    // Writes the state and commits, in a transaction of its own.
    void save();
    // Runs `operation` (which edits `state` in place) and saves, as one undoable step.
    void change(const QString& label, const std::function<void()>& operation);
    void undo(bool redo = false);
    // Empties both histories (after a take, which cannot be undone).
    void clear_history();
    // A complete copy of the project file at `destination`, replacing what it held in one step.
    void backup(const QString& destination);
    // Moves everything in the write-ahead log into the file itself, so that another program
    // (an installer) copying or replacing the file sees the whole project.
    void checkpoint();
    // Checkpoints the write-ahead log into the file and closes the connection. When the
    // checkpoint fails the connection stays open and the project usable, so it can close later.
    void close();

    int rate() const;
    std::int64_t duration() const;

    // Audio store.
    std::string create_source(int channels, const Json& pending = Json());
    // Appends `audio` as one committed block of `source` (see the free append_block).
    void append_block(const std::string& source, const AudioBuffer& audio);
    void finish_source(const std::string& source);
    int recover();
    // Whether the file holds any source at all.
    bool has_sources();
    // Nothing the user made: no source, clip, marker or title, and no history.
    bool holds_nothing();
    AudioBuffer read_source(const std::string& source, std::int64_t start, std::int64_t frames);
    std::vector<float> overview(ClipView clip, int bins = 400);

    // Stereo mix of timeline frames [start, start + frames), background tracks lowered while
    // another audible track carries a voice. One who mixes in sequence passes the same cache to
    // every call (the samples are the same without it, only slower).
    AudioBuffer mix(std::int64_t start, std::int64_t frames, DuckCache& cache);
    AudioBuffer mix(std::int64_t start, std::int64_t frames);
    // Only `track`'s clips at their clip gain, ignoring the track's gain, pan, mute, solo and
    // background, as its treatment and silence detection hear it.
    AudioBuffer mix_track(const std::string& track, std::int64_t start, std::int64_t frames);

    // Clip range operations on one track; the caller saves them inside change().
    Json portions(const std::string& track, std::int64_t a, std::int64_t b) const;
    void remove_range(const std::string& track, std::int64_t a, std::int64_t b,
                      bool ripple = false);
    void silence_range(const std::string& track, std::int64_t a, std::int64_t b);
    void insert_gap(const std::string& track, std::int64_t at, std::int64_t length);
    // Compound edits built from the four above. Where they take `portions`, those are as
    // portions() returns them, with positions relative to the range start.
    //
    // Appends copies of `portions` at `at` + their relative position, ids kept.
    void place(const Json& portions, std::int64_t at);
    // Opens a gap of `length` at `at` and places the portions there on `track`, each with a new
    // id, so that one clipboard can be pasted any number of times.
    void paste(const std::string& track, std::int64_t at, const Json& portions,
               std::int64_t length);
    // Takes [a, b) out (leaving a gap) and places it at `to`.
    void move_range(const std::string& track, std::int64_t a, std::int64_t b, std::int64_t to);
    // Keeps only [a, b) of the track, where it was.
    void keep_range(const std::string& track, std::int64_t a, std::int64_t b);
    // Multiplies the gain of [a, b) by `factor`, splitting the clips at the range's edges.
    void scale_range(const std::string& track, std::int64_t a, std::int64_t b, double factor);
    // Removes the track at `index` and every clip on it; the last track cannot go.
    void remove_track(std::size_t index);

private:
    friend Database& connection_of(Project& project);

    QString path_;
    Database db_;
    ProjectState state_;
    std::vector<HistoryEntry> undo_stack_;
    std::vector<HistoryEntry> redo_stack_;
    int recovered_ = 0;

    Project() = default;
    // Writes the state row inside the caller's transaction.
    void write_state();
    // Removes the sources a killed import or treatment left marked as unfinished, with their
    // blocks, in one transaction; one that a clip or a pending recording uses is kept.
    void remove_killed_writers_sources();
};

// Appends `audio` as one committed block of `source` through the caller's own connection. The
// block starts at the source's current frame count, read from the file. Inside a transaction the
// caller opened, the block joins it instead and is committed (or rolled back) with it.
void append_block(Database& connection, const std::string& source, const AudioBuffer& audio);
// The same with the block's start given by a caller that counts the source's frames itself (the
// only writer of the source), which saves a query per block. A `start` other than the source's
// frame count, or an unknown source, throws and writes nothing.
void append_block(Database& connection, const std::string& source, const AudioBuffer& audio,
                  std::int64_t start);

// The start of the last block of `source` that begins at or before `frame`; `frame` itself when
// none does.
std::int64_t block_start_at(Database& connection, const std::string& source, std::int64_t frame);

// The three tables of a project file, each created where it is missing.
void create_tables(Database& connection);

// The title stored in the project file at `path`, read without changing the file or its folder;
// nullopt when there is none, it is empty, or the file cannot be read.
std::optional<QString> read_title(const QString& path);

// What a list of projects shows of a file, from one read-only look that leaves the file and its
// folder as they were: its title, and whether it holds nothing the user made.
struct StoredSummary {
    std::optional<QString> title;
    bool empty = false;
};
StoredSummary read_summary(const QString& path);

// Whether the project file at `path` holds nothing the user made (no source, clip, marker or
// title), read without changing the file; false when it cannot be read.
bool holds_nothing(const QString& path);

} // namespace vesk
