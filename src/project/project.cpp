#include "project/project.h"

#include "project/files.h"

#include <QFileInfo>

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <set>
#include <unordered_map>

namespace vesk {

namespace {

const char* const INVALID_PROJECT =
    "Este arquivo não é um projeto VESK válido ou está danificado. O arquivo não foi alterado.";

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

// A JSON integer from 0 to INT64_MAX.
std::int64_t non_negative_integer(const Json& v) {
    require(v.is_number_integer());
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        require(u <= std::uint64_t(std::numeric_limits<std::int64_t>::max()));
        return std::int64_t(u);
    }
    const auto i = v.get<std::int64_t>();
    require(i >= 0);
    return i;
}

double finite_number(const Json& v) {
    require(v.is_number());
    const double d = v.get<double>();
    require(std::isfinite(d));
    return d;
}

const Json& member(const Json& object, const char* key) {
    require(object.is_object());
    const auto it = object.find(key);
    require(it != object.end());
    return *it;
}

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

    const Json& rate = member(state, "rate");
    require(rate.is_number_integer());
    if (rate.is_number_unsigned())
        require(rate.get<std::uint64_t>() >= 1 && rate.get<std::uint64_t>() <= 384000);
    else
        require(rate.get<std::int64_t>() >= 1 && rate.get<std::int64_t>() <= 384000);

    const Json& tracks = member(state, "tracks");
    const Json& clips = member(state, "clips");
    const Json& markers = member(state, "markers");
    require(tracks.is_array() && !tracks.empty() && clips.is_array() && markers.is_array());

    std::vector<Json> ids;
    for (const auto& t : tracks) {
        const Json& id = member(t, "id");
        require(std::find(ids.begin(), ids.end(), id) == ids.end());
        ids.push_back(id);
    }
    std::set<std::string> track_ids;
    for (const auto& t : tracks) {
        require(member(t, "id").is_string() && member(t, "name").is_string());
        require(finite_number(member(t, "gain")) >= 0);
        const Json& pan = member(t, "pan");
        require(pan.is_number());
        const double p = pan.get<double>();
        require(p >= -1 && p <= 1);
        require(member(t, "mute").is_boolean() && member(t, "solo").is_boolean());
        track_ids.insert(t["id"].get<std::string>());
    }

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
                    const Json& track = member(pending, "track");
                    require(track.is_string() && track_ids.count(track.get<std::string>()));
                    non_negative_integer(member(pending, "at"));
                }
            }
            source_frames[q.column_text(0)] = q.column_int64(2);
        }
    }

    for (const auto& c : clips) {
        const Json& track = member(c, "track");
        require(track.is_string() && track_ids.count(track.get<std::string>()));
        const Json& source = member(c, "source");
        require(source.is_string());
        const auto frames = source_frames.find(source.get<std::string>());
        require(frames != source_frames.end());
        non_negative_integer(member(c, "at"));
        const auto offset = non_negative_integer(member(c, "offset"));
        const auto length = non_negative_integer(member(c, "length"));
        require(offset <= frames->second && length <= frames->second - offset);
        finite_number(member(c, "gain"));
    }
    for (const auto& m : markers) {
        non_negative_integer(member(m, "at"));
        require(member(m, "name").is_string());
    }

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

Project Project::view(const QString& path, ProjectState state) {
    Project p;
    p.path_ = path;
    p.db_ = connection(path);
    p.state_ = std::move(state);
    return p;
}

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
    ProjectState snapshot = state_;
    try {
        operation();
        save();
    } catch (...) {
        state_ = std::move(snapshot);
        throw;
    }
    undo_stack_.push_back({label, std::move(snapshot)});
    if (undo_stack_.size() > std::size_t(HISTORY_LIMIT))
        undo_stack_.erase(undo_stack_.begin(), undo_stack_.end() - HISTORY_LIMIT);
    redo_stack_.clear();
}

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
        const int rc = sqlite3_backup_step(b, -1);
        sqlite3_backup_finish(b);
        if (rc != SQLITE_DONE)
            target.fail(rc);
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
    db_.exec("PRAGMA wal_checkpoint(FULL)");
}

int Project::rate() const {
    return doc().rate();
}

namespace {

bool empty_document(const Json& state) {
    if (!state.is_object())
        return false;
    for (const char* list : {"clips", "markers"}) {
        const auto found = state.find(list);
        if (found != state.end() && !(found->is_array() && found->empty()))
            return false;
    }
    const auto title = state.find("title");
    return title == state.end() || !title->is_string() ||
           title->get_ref<const std::string&>().empty();
}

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
        if (const auto title = state.find("title"); title != state.end() && title->is_string() &&
                                                    !title->get_ref<const std::string&>().empty())
            summary.title = QString::fromStdString(title->get_ref<const std::string&>());
        summary.empty =
            empty_document(state) && !Statement(db, "SELECT 1 FROM sources LIMIT 1").step();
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
    return undo_stack_.empty() && redo_stack_.empty() && !has_sources() && empty_document(state_);
}

std::int64_t Project::duration() const {
    std::int64_t end = 0;
    for (const ClipView c : doc().clips())
        end = std::max(end, c.end());
    return end;
}

} // namespace vesk
