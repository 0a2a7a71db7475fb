#include "project/project.h"

#include "project/files.h"

#include <QFileInfo>

#include <sqlite3.h>

#include <algorithm>
#include <optional>
#include <unordered_map>

namespace vesk {

namespace {

// The promise that the file was not altered holds because validation uses a read-only connection
// and finishes before the constructor opens its own.
const char* const INVALID_PROJECT =
    "Este arquivo não é um projeto VESK válido ou está danificado. O arquivo não foi alterado.";

// Run at every open, so each statement must be harmless on a file that already has its table. The
// key of blocks allows one block per source and start frame.
const char* const TABLES[] = {
    "CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value TEXT);",
    "CREATE TABLE IF NOT EXISTS sources (id TEXT PRIMARY KEY, channels INTEGER, frames INTEGER "
    "DEFAULT 0, pending TEXT);",
    "CREATE TABLE IF NOT EXISTS blocks (source TEXT, start INTEGER, frames INTEGER, peak REAL, "
    "data BLOB, PRIMARY KEY(source,start));",
};

// Any check that fails ends the validation; the caller turns it into the one message.
struct Invalid {};

void require(bool ok) {
    if (!ok)
        throw Invalid{};
}

// `is_text` is written only when the row exists, so test the returned optional before relying on
// it.
std::optional<std::string> meta_value(Database& db, const char* key, bool& is_text) {
    Statement q(db, "SELECT value FROM meta WHERE key=?");
    q.bind(1, std::string_view(key));
    if (!q.step())
        return std::nullopt;
    is_text = q.column_type(0) == SQLITE_TEXT;
    return q.column_text(0);
}

Json check_document(Database& db) {
    bool text = false;
    const auto version = meta_value(db, "version", text);
    require(version && text && *version == "1");
    const auto raw = meta_value(db, "state", text);
    require(raw.has_value());
    Json state;
    try {
        state = parse_json(*raw);
    } catch (const Error&) {
        throw Invalid{};
    }

    require(valid_tracks(state));

    std::unordered_map<std::string, std::int64_t> source_frames;
    {
        Statement q(db, "SELECT id, channels, frames, pending FROM sources");
        while (q.step()) {
            const int ct = q.column_type(1);
            require(ct == SQLITE_INTEGER || ct == SQLITE_FLOAT);
            const double channels = q.column_double(1);
            require(channels == 1 || channels == 2);
            require(q.column_type(2) == SQLITE_INTEGER && q.column_int64(2) >= 0);
            if (!q.is_null(3)) {
                const std::string pending_text = q.column_text(3);
                if (!pending_text.empty()) {
                    Json pending;
                    try {
                        pending = parse_json(pending_text);
                    } catch (const Error&) {
                        throw Invalid{};
                    }
                    require(valid_pending(pending, state));
                }
            }
            source_frames[q.column_text(0)] = q.column_int64(2);
        }
    }

    require(valid_clips_and_markers(state, source_frames));

    Statement blocks(db, "SELECT source, start, frames, peak, data FROM blocks LIMIT 0");
    blocks.run();
    return state;
}

} // namespace

void create_tables(Database& db) {
    for (const char* sql : TABLES)
        db.exec(sql);
}

ProjectState Project::validate_file(const QString& path) {
    try {
        require(QFileInfo(path).isFile());
        Database db = open_read_only(path, 5000);
        return check_document(db);
    } catch (const Invalid&) {
        // Invalid does not derive from std::exception, so it needs a handler of its own.
        throw ValidationError(INVALID_PROJECT);
    } catch (const std::exception&) {
        throw ValidationError(INVALID_PROJECT);
    }
}

Project::Project(const QString& path, int rate) : path_(path) {
    std::optional<ProjectState> checked;
    if (QFileInfo::exists(path_))
        checked = validate_file(path_);
    // A failure from here on releases the connection with the half-built object.
    db_ = connection(path_);
    {
        // Tables, version and state reach the disk in one commit: a new file is never left half
        // made, and its creation costs one sync instead of four.
        Transaction tx(db_);
        create_tables(db_);

        bool text = false;
        if (const auto version = meta_value(db_, "version", text); version && *version != "1")
            throw ValidationError("Versão de projeto incompatível.");
        if (checked)
            state_ = std::move(*checked);
        else if (const auto raw = meta_value(db_, "state", text))
            state_ = parse_json(*raw);
        else
            state_ = default_state(rate);

        Statement(db_, "INSERT OR REPLACE INTO meta VALUES ('version','1')").run();
        write_state();
        tx.commit();
    }
    remove_killed_writers_sources();
    recovered_ = recover();
}

// Creates no tables and checks nothing, so `path` must already hold a project.
Project Project::view(const QString& path, ProjectState state) {
    Project p;
    p.path_ = path;
    p.db_ = connection(path);
    p.state_ = std::move(state);
    return p;
}

// Lets free functions reach the private connection. The reference belongs to this object and must
// not be used after the project is moved or destroyed.
Database& connection_of(Project& project) {
    return project.db_;
}

void Project::write_state() {
    const std::string text = to_text(state_);
    Statement(db_, "INSERT OR REPLACE INTO meta VALUES ('state',?)").bind(1, text).run();
}

void Project::save() {
    Transaction tx(db_);
    write_state();
    tx.commit();
}

void Project::change(const QString& label, const std::function<void()>& operation) {
    // A full copy, because `operation` edits state_ in place and may throw halfway. If it or the
    // save fails, the copy is put back and both histories stay as they were.
    ProjectState snapshot = state_;
    try {
        operation();
        save();
    } catch (...) {
        state_ = std::move(snapshot);
        throw;
    }
    undo_stack_.push_back({label, std::move(snapshot)});
    // Drops the oldest steps: with 101 entries and a limit of 100, the range to erase is just the
    // first.
    if (undo_stack_.size() > std::size_t(HISTORY_LIMIT))
        undo_stack_.erase(undo_stack_.begin(), undo_stack_.end() - HISTORY_LIMIT);
    // The redo states followed from the document before this edit, so applying one now would
    // discard the edit.
    redo_stack_.clear();
}

// Each entry holds the state to switch to. If "cut" turned A into B, the undo stack holds A;
// undoing makes A current and moves the label to the redo stack with B. An empty stack is ignored.
void Project::undo(bool redo) {
    auto& from = redo ? redo_stack_ : undo_stack_;
    auto& to = redo ? undo_stack_ : redo_stack_;
    if (from.empty())
        return;
    HistoryEntry entry = std::move(from.back());
    from.pop_back();
    ProjectState previous = std::move(state_);
    state_ = std::move(entry.state);
    try {
        save();
    } catch (...) {
        // The target state goes back into its entry before state_ is overwritten, so a failed save
        // leaves the document and both stacks as they were.
        entry.state = std::move(state_);
        state_ = std::move(previous);
        from.push_back(std::move(entry));
        throw;
    }
    to.push_back({std::move(entry.label), std::move(previous)});
}

void Project::clear_history() {
    undo_stack_.clear();
    redo_stack_.clear();
}

void Project::backup(const QString& destination) {
    // Written beside the destination and renamed onto it whole: written in place, a power cut
    // could leave a hot journal that turns the copy back into an empty file at its next open.
    AtomicFile out(destination, AtomicFile::Kind::database);
    {
        Database target(out.path(), SQLITE_OPEN_READWRITE);
        // The hidden file is thrown away on any failure and synced once by the commit, so it
        // needs neither a journal on disk nor a sync of its own.
        target.exec("PRAGMA journal_mode=MEMORY");
        target.exec("PRAGMA synchronous=OFF");
        sqlite3_backup* b = sqlite3_backup_init(target.handle(), "main", db_.handle(), "main");
        if (!b)
            target.fail(sqlite3_errcode(target.handle()));
        // -1 copies every page in a single step, so any result other than SQLITE_DONE means an
        // incomplete copy. The finish call comes before that test so that the backup object is
        // released on failure too.
        const int rc = sqlite3_backup_step(b, -1);
        sqlite3_backup_finish(b);
        if (rc != SQLITE_DONE)
            target.fail(rc);
        // The connection must be gone before out.commit() puts the file in place.
        target.close();
    }
    out.commit();
}

void Project::close() {
    if (!db_)
        return;
    // A checkpoint that fails (a full disk) leaves the connection open: everything is safe in the
    // log, the project stays usable, and closing can be tried again once there is room.
    db_.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    db_.close();
}

void Project::checkpoint() {
    // FULL copies the log without cutting it to zero length, which close() does with TRUNCATE.
    db_.exec("PRAGMA wal_checkpoint(FULL)");
}

int Project::rate() const {
    return doc().rate();
}

namespace {

} // namespace

StoredSummary read_summary(const QString& path) {
    StoredSummary summary;
    try {
        Database db = open_read_only(path, 5000);
        Statement query(db, "SELECT value FROM meta WHERE key='state'");
        if (!query.step())
            return summary;
        const Json state = parse_json(query.column_text(0));
        if (!state.is_object())
            return summary;
        summary.title = doc(state).title();
        summary.empty =
            blank_document(state) && !Statement(db, "SELECT 1 FROM sources LIMIT 1").step();
    } catch (...) {
        // Unreadable, foreign or damaged files have no title and are not known to be empty.
        summary = StoredSummary();
    }
    return summary;
}

std::optional<QString> read_title(const QString& path) {
    return read_summary(path).title;
}

bool holds_nothing(const QString& path) {
    return read_summary(path).empty;
}

bool Project::holds_nothing() {
    return undo_stack_.empty() && redo_stack_.empty() && !has_sources() && blank_document(state_);
}

// The latest clip end in frames, whatever the order of the clips; 0 without clips.
std::int64_t Project::duration() const {
    std::int64_t end = 0;
    for (const ClipView c : doc().clips())
        end = std::max(end, c.end());
    return end;
}

} // namespace vesk
