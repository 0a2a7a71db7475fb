#pragma once
// The project file: one SQLite database holding the append-only audio store (sources, blocks)
// and the state document. A Project opened from a path owns the file for the GUI thread, saves
// after every change and keeps the undo history; a view (Project::view) is what other threads
// use to read, mix and add sources through their own connection.

#include "audio_buffer.h"
#include "database.h"
#include "errors.h"
#include "state.h"

#include <QString>

#include <cstdint>
#include <functional>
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
    static void validate_file(const QString& path);
    static Json new_track(const QString& name) { return vesk::new_track(name); }

    void save();
    // Runs `operation` (which edits `state` in place) and saves, as one undoable step.
    void change(const QString& label, const std::function<void()>& operation);
    void undo(bool redo = false);
    // A complete copy of the project file at `destination`, replacing what it held.
    void backup(const QString& destination);
    // Checkpoints the write-ahead log into the file and closes the connection.
    void close();

    int rate() const;
    std::int64_t duration() const;

    // Audio store.
    std::string create_source(int channels, const Json& pending = Json());
    void finish_source(const std::string& source);
    int recover();
    AudioBuffer read_source(const std::string& source, std::int64_t start, std::int64_t frames);
    std::vector<float> overview(const Json& clip, int bins = 400);

    // Stereo mix of timeline frames [start, start + frames). With `only_track`, only that
    // track's clips at their clip gain, ignoring the track's gain, pan, mute and solo.
    AudioBuffer mix(std::int64_t start, std::int64_t frames,
                    const std::optional<std::string>& only_track = std::nullopt);

    // Clip range operations on one track; the caller saves them inside change().
    Json portions(const std::string& track, std::int64_t a, std::int64_t b) const;
    void remove_range(const std::string& track, std::int64_t a, std::int64_t b,
                      bool ripple = false);
    void silence_range(const std::string& track, std::int64_t a, std::int64_t b);
    void insert_gap(const std::string& track, std::int64_t at, std::int64_t length);

    QString path;
    Database db;
    ProjectState state;
    std::vector<HistoryEntry> undo_stack;
    std::vector<HistoryEntry> redo_stack;
    int recovered = 0;

private:
    Project() = default;
};

// Appends `audio` as one committed block of `source` through the caller's own connection.
void append_block(Database& connection, const std::string& source, const AudioBuffer& audio);

} // namespace vesk
