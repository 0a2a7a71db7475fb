#pragma once
// The session folder owns the window's work without any widget: the open project and its lock,
// the selection, the selected track, the clipboard and the point where paused listening resumes,
// the one edit path, and the list of recent work.

#include "project/state.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class QLockFile;

namespace vesk {

class Project;

// Copied portions of a track and the length they cover, in frames.
struct Clipboard {
    Json portions;
    std::int64_t length = 0;
};

// Where paused listening resumes: the selection bounds at the pause and the position, in frames.
struct PlayResume {
    std::pair<std::int64_t, std::int64_t> bounds;
    std::int64_t position = 0;
};

// One entry of the recent-work list.
struct RecentEntry {
    QString title;
    QString path;
};

class Session final : public QObject {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(Session)

public:
    explicit Session(QObject* parent = nullptr);
    // The project's connection closes before its lock is released.
    ~Session() override;

    Project* project() const { return project_.get(); }
    bool loaded() const { return bool(project_); }

    // Opens and locks `path`, then closes the project it replaces and releases that lock; a file
    // that is refused leaves the current project as it was. Only a lock held by another running
    // copy is reported as open elsewhere; a missing folder or one that cannot be written is
    // reported as such. Returns false when `path` is the project already open. A failure to close
    // the old project is handed back in `close_error` after the switch, so the caller can finish
    // showing the new one first.
    bool load(const QString& path, std::exception_ptr& close_error);
    // Checkpoints and closes the project, then releases its lock. A session project that holds
    // nothing the user made is removed then, so empty sessions do not pile up. When closing
    // fails, the project stays open and locked as it was.
    void close();
    // Closes the project's connection, keeping its lock, runs `replace` on its file and opens the
    // file again under the same path, with the selection kept and an empty history. When
    // `replace` fails, the old file is opened again and the failure raised.
    void replace_file(const std::function<void(const QString& path)>& replace);
    // The folder where the program makes its session projects.
    void set_session_folder(const QString& folder) { session_folder_ = folder; }
    // A complete copy of the project at `target`, made under the target's own lock.
    void save_copy(const QString& target);

    // The selection in seconds as the window's fields hold it; either may be the larger.
    std::pair<double, double> selection() const { return selection_; }
    void set_selection(double a, double b) { selection_ = {a, b}; }
    // The selection in frames, ascending and limited to the project's duration. With `require`,
    // an empty selection raises ValidationError.
    std::pair<std::int64_t, std::int64_t> bounds(bool require = false) const;

    int selected_track() const { return selected_track_; }
    // Keeps the index within the project's tracks; a negative index counts as the first.
    void set_selected_track(int index);
    // The selected track record.
    TrackRef track();
    std::string track_id();

    std::optional<Clipboard> clipboard;
    // The status line has said that this opening of the project is large.
    bool size_warned = false;
    // The bytes of the files imported into this opening of the project.
    std::int64_t imported_bytes = 0;
    std::optional<PlayResume> play_resume;

    // The one edit path: stores the selection in the state (so undo brings it back), runs
    // `operation` inside the project's change and announces the change.
    void edit(const QString& label, const std::function<void(Project&)>& operation);
    // A change that keeps no selection: markers and the mark of a failed take.
    void change(const QString& label, const std::function<void(Project&)>& operation);
    // Undoes (or redoes) one step; returns the selection stored with the state it restored.
    std::optional<std::pair<double, double>> undo(bool redo);
    // Turns a finished take into its clip (a take starts a new history) and, for a take that
    // failed, adds the failure's marker at `failed_at`. When the file cannot take them now (a
    // full disk), the take is kept in hand and raised; settle() finishes it before the next take,
    // edit or close, so no later audio is ever placed where it lies.
    void finish_take(const std::string& source,
                     std::optional<std::int64_t> failed_at = std::nullopt);
    // Finishes the takes kept in hand, in order; raises while the file still refuses them.
    void settle();
    bool unsettled() const { return !ended_.empty(); }
    // The clip of the latest take of this session is in the project as the take left it: not
    // moved, cut, treated or removed since.
    bool can_discard_take() const;
    // A take has ended since the project was opened.
    bool took() const { return last_take_.has_value(); }
    // Takes the latest take's clip out of its track, as one edit that undo brings back. Its audio
    // stays in the file: the history may need it.
    void discard_take();
    // Before the first take the project's rate follows the rate list; from then on it is fixed.
    void fix_rate(int rate);

    // The state's title, or "Gravação sem título".
    QString title() const;

    // A new session file name in `folder`: "Sessão-{date}-{time}-{id}.vesk".
    static QString new_session_path(const QString& folder);
    // The recent list after opening `path`: it first, then up to 15 others.
    static QStringList remembered(QStringList stored, const QString& path);
    // Whether `path` names a session project that the program made in `folder`.
    static bool is_session_file(const QString& path, const QString& folder);
    // The projects in `folder` and the remembered ones that still exist, newest first, at most
    // 30, each with its title (the file name where the file has none or cannot be read). Session
    // projects that hold nothing are left out.
    static std::vector<RecentEntry> recent_work(const QString& folder,
                                                const QStringList& remembered);

signals:
    // The project's state changed through this session.
    void changed();

private:
    // The last try before the project goes: what the file still refuses is left to recovery.
    void settle_or_leave();
    // Closes `project` and releases `lock`; an empty session project is removed afterwards.
    void let_go(std::unique_ptr<Project>& project, std::unique_ptr<QLockFile>& lock,
                std::exception_ptr& close_error);

    // A take whose end the file has not taken yet.
    struct EndedTake {
        std::string source;
        std::optional<std::int64_t> failed_at;
        bool finished = false; // its clip is in; only the marker is left
    };

    QString session_folder_;
    std::vector<EndedTake> ended_;
    std::optional<Json> last_take_;
    std::unique_ptr<Project> project_;
    std::unique_ptr<QLockFile> lock_;
    std::pair<double, double> selection_{0.0, 0.0};
    int selected_track_ = 0;
};

} // namespace vesk
