#include "project/compact.h"

#include "project/database.h"
#include "project/errors.h"
#include "project/files.h"
#include "project/numbers.h"
#include "project/paths.h"
#include "project/project.h"
#include "project/source_writer.h"

#include <QFileInfo>
#include <QStorageInfo>

#include <sqlite3.h>

#include <algorithm>
#include <map>
#include <optional>
#include <utility>

namespace vesk {

namespace {

// Blocks are copied a minute of frames at a time: the flag is seen that often, and memory stays
// the same for any length.
constexpr std::int64_t CHUNK_SECONDS = 60;

struct SourceRow {
    int channels = 0;
    std::int64_t frames = 0;
};

// The first block start and the last block end of the blocks that hold frames [a, b).
std::pair<std::int64_t, std::int64_t> block_span(Database& db, const std::string& source,
                                                 std::int64_t a, std::int64_t b) {
    const std::int64_t lo = block_start_at(db, source, a);
    std::int64_t hi = b;
    Statement q(db, "SELECT start, frames FROM blocks WHERE source=? AND start<? ORDER BY start "
                    "DESC LIMIT 1");
    q.bind(1, source).bind(2, b);
    if (q.step())
        hi = std::max(b, q.column_int64(0) + q.column_int64(1));
    return {lo, hi};
}

// The destination's connection attached to the project's, detached on every path.
class Attached {
public:
    Attached(Database& db, const QString& file) : db_(db) {
        Statement(db_, "ATTACH DATABASE ? AS copy").bind(1, file).run();
    }
    ~Attached() {
        if (attached_) {
            db_.rollback();
            sqlite3_exec(db_.handle(), "DETACH DATABASE copy", nullptr, nullptr, nullptr);
        }
    }
    Attached(const Attached&) = delete;
    Attached& operator=(const Attached&) = delete;
    void detach() {
        db_.exec("DETACH DATABASE copy");
        attached_ = false;
    }

private:
    Database& db_;
    bool attached_ = true;
};

void report(const std::function<void(int)>& progress, int percent) {
    if (progress)
        progress(percent);
}

} // namespace

CompactPlan plan_compact(Database& db, const ProjectState& state) {
    CompactPlan plan;
    plan.state = state;
    const auto clips = doc(plan.state).clips();

    // The spans of blocks each source's clips need, in the order the sources are first used.
    std::vector<std::string> order;
    std::map<std::string, std::vector<std::pair<std::int64_t, std::int64_t>>> spans;
    std::map<std::string, SourceRow> rows;
    for (const ClipView clip : clips) {
        const std::string& source = clip.source();
        if (!rows.count(source)) {
            Statement q(db, "SELECT channels, frames FROM sources WHERE id=?");
            q.bind(1, source);
            if (!q.step())
                throw Error("Fonte de áudio desconhecida: " + source);
            rows[source] = {int(q.column_int64(0)), q.column_int64(1)};
            order.push_back(source);
        }
        const std::int64_t offset = clip.offset();
        const std::int64_t length = clip.length();
        if (length > 0)
            spans[source].push_back(block_span(db, source, offset, offset + length));
    }

    for (const std::string& source : order) {
        const SourceRow& row = rows[source];
        auto& found = spans[source];
        std::sort(found.begin(), found.end());
        std::vector<std::pair<std::int64_t, std::int64_t>> merged;
        for (const auto& span : found) {
            // Touching blocks are one contiguous run.
            if (!merged.empty() && span.first <= merged.back().second)
                merged.back().second = std::max(merged.back().second, span.second);
            else
                merged.push_back(span);
        }
        if (merged.empty()) {
            // Only clips without frames use it: an empty source keeps them valid.
            plan.runs.push_back({source, source, 0, 0, row.channels});
            continue;
        }
        const bool whole =
            merged.size() == 1 && merged.front().first == 0 && merged.front().second >= row.frames;
        for (const auto& [from, to] : merged) {
            plan.runs.push_back({source, whole ? source : uid(), from,
                                 whole ? row.frames : std::min(to, row.frames), row.channels});
            plan.bytes += (plan.runs.back().to - from) * row.channels * std::int64_t(sizeof(float));
        }
    }

    for (const ClipRef clip : clips) {
        const std::string source = clip.source();
        const std::int64_t offset = clip.offset();
        const std::int64_t length = clip.length();
        for (const KeptRun& run : plan.runs) {
            if (run.source != source)
                continue;
            if (length > 0 && !(offset >= run.from && offset + length <= run.to))
                continue;
            if (run.id != source)
                clip.set_source(run.id);
            if (run.from != 0 || length == 0)
                clip.set_offset(length == 0 ? 0 : offset - run.from);
            break;
        }
    }
    return plan;
}

namespace {

std::int64_t size_on_disk(const QString& path) {
    return QFileInfo(path).size() + QFileInfo(path + QStringLiteral("-wal")).size();
}

// A copy that cannot fit in `folder` is refused before anything is written.
void check_room(const QString& folder, const CompactPlan& plan) {
    const std::int64_t free = QStorageInfo(folder).bytesAvailable();
    if (free >= 0 && free < plan.bytes)
        throw OsError(room_refusal(folder, plan.bytes, free));
}

// Writes what `plan` keeps of the project open as `db` into `hidden`, then closes `db` and checks
// the written file as a project file; `hidden` is left for the caller to commit.
void write_copy(Database& db, const CompactPlan& plan, const ProjectState& state,
                AtomicFile& hidden, const std::atomic<bool>& cancel,
                const std::function<void(int)>& progress) {
    {
        // The tables with the project's own statements, through a connection of their own.
        Database made(hidden.path(), SQLITE_OPEN_READWRITE);
        create_tables(made);
        made.close();
    }

    Attached attached(db, hidden.path());
    // The hidden file is thrown away on any failure and synced once at the end, so it needs
    // neither a journal on disk nor a sync per commit.
    db.exec("PRAGMA copy.journal_mode=MEMORY");
    db.exec("PRAGMA copy.synchronous=OFF");
    db.exec("BEGIN");
    // A mark of a source still being written belongs to that writer's file, not to the copy.
    Statement(db, "INSERT INTO copy.meta SELECT key, value FROM main.meta WHERE key<>'state' AND "
                  "substr(key,1,?)<>?")
        .bind(1, std::int64_t(unfinished_key(std::string()).size()))
        .bind(2, unfinished_key(std::string()))
        .run();
    Statement(db, "INSERT OR REPLACE INTO copy.meta VALUES ('state',?)")
        .bind(1, to_text(plan.state))
        .run();

    const std::int64_t rate = std::max<std::int64_t>(1, std::int64_t(doc(state).rate()));
    const std::int64_t chunk = rate * CHUNK_SECONDS;
    std::int64_t total = 0;
    for (const KeptRun& run : plan.runs)
        total += run.to - run.from;
    std::int64_t done = 0;
    for (const KeptRun& run : plan.runs) {
        Statement(db, "INSERT INTO copy.sources VALUES (?,?,?,NULL)")
            .bind(1, run.id)
            .bind(2, run.channels)
            .bind(3, run.to - run.from)
            .run();
        for (std::int64_t pos = run.from; pos < run.to; pos += chunk) {
            if (cancel.load())
                throw Cancelled();
            const std::int64_t end = std::min(run.to, pos + chunk);
            Statement(db, "INSERT INTO copy.blocks SELECT ?, start-?, frames, peak, data FROM "
                          "main.blocks WHERE source=? AND start>=? AND start<? ORDER BY start")
                .bind(1, run.id)
                .bind(2, run.from)
                .bind(3, run.source)
                .bind(4, pos)
                .bind(5, end)
                .run();
            done += end - pos;
            report(progress, int(95 * done / std::max<std::int64_t>(1, total)));
        }
    }
    db.commit();
    // A project file is kept in WAL mode, as every copy of one is.
    db.exec("PRAGMA copy.journal_mode=WAL");
    attached.detach();
    db.close();

    Project::validate_file(hidden.path());
    if (cancel.load())
        throw Cancelled();
}

} // namespace

CompactSizes compact_copy(const QString& path, const ProjectState& state,
                          const QString& destination, const std::atomic<bool>& cancel,
                          const std::function<void(int)>& progress) {
    if (same_file(path, destination))
        throw ValidationError(QStringLiteral("Escolha um arquivo diferente do projeto."));
    const QString folder = QFileInfo(destination).absolutePath();
    if (!QFileInfo(folder).isDir())
        throw OsError(QStringLiteral("A pasta %1 não existe.").arg(folder));

    Database db = connection(path);
    const CompactPlan plan = plan_compact(db, state);
    check_room(folder, plan);
    AtomicFile hidden(destination, AtomicFile::Kind::database);
    write_copy(db, plan, state, hidden, cancel, progress);
    hidden.commit();

    CompactSizes sizes;
    sizes.before = size_on_disk(path);
    sizes.after = QFileInfo(destination).size();
    report(progress, 100);
    return sizes;
}

CompactSizes compact_estimate(const QString& path, const ProjectState& state) {
    Database db = connection(path);
    const CompactPlan plan = plan_compact(db, state);
    std::int64_t unused = 0;
    {
        Statement stored(db, "SELECT coalesce(sum(frames*channels),0) FROM sources");
        stored.step();
        const std::int64_t audio = stored.column_int64(0) * std::int64_t(sizeof(float));
        Statement pages(db, "SELECT (SELECT freelist_count FROM pragma_freelist_count)*"
                            "(SELECT page_size FROM pragma_page_size)");
        pages.step();
        unused = std::max<std::int64_t>(0, audio - plan.bytes) + pages.column_int64(0);
    }
    db.close();

    CompactSizes sizes;
    sizes.before = size_on_disk(path);
    sizes.after = std::max<std::int64_t>(0, sizes.before - unused);
    return sizes;
}

CompactReplacement::CompactReplacement(const QString& path, const ProjectState& state,
                                       const std::atomic<bool>& cancel,
                                       const std::function<void(int)>& progress)
    : path_(QFileInfo(path).absoluteFilePath()) {
    Database db = connection(path_);
    const CompactPlan plan = plan_compact(db, state);
    check_room(QFileInfo(path_).absolutePath(), plan);
    before_ = size_on_disk(path_);
    hidden_ = std::make_unique<AtomicFile>(path_, AtomicFile::Kind::database);
    write_copy(db, plan, state, *hidden_, cancel, progress);
}

CompactReplacement::~CompactReplacement() = default;

CompactSizes CompactReplacement::commit() {
    // The rename takes the old file's log away with it: what the log still holds goes into the
    // file first, so that the old file is whole on its own until the new one replaces it.
    if (QFileInfo(path_ + QStringLiteral("-wal")).size() > 0) {
        Database db = connection(path_);
        {
            Statement q(db, "PRAGMA wal_checkpoint(TRUNCATE)");
            if (!q.step() || q.column_int64(0) != 0)
                throw OsError(QStringLiteral("O projeto %1 ainda está aberto.").arg(path_));
        }
        db.close();
    }
    hidden_->commit();
    hidden_.reset();
    CompactSizes sizes;
    sizes.before = before_;
    sizes.after = size_on_disk(path_);
    return sizes;
}

CompactSizes replace_with_compact(const QString& path, const ProjectState& state,
                                  const std::atomic<bool>& cancel,
                                  const std::function<void(int)>& progress) {
    CompactReplacement replacement(path, state, cancel, progress);
    const CompactSizes sizes = replacement.commit();
    report(progress, 100);
    return sizes;
}

QString room_refusal(const QString& folder, std::int64_t needed, std::int64_t free) {
    // "4,9 MB" needed beside "4,9 MB" free would read as enough.
    int decimals = 1;
    while (decimals < 3 && size_text(needed, decimals) == size_text(free, decimals))
        ++decimals;
    return QStringLiteral("Não há espaço livre suficiente em %1 para a cópia compacta: ela "
                          "precisa de cerca de %2 e há só %3 livres; libere pelo menos %4 e "
                          "tente de novo.")
        .arg(folder, size_text(needed, decimals), size_text(free, decimals),
             size_text(std::max<std::int64_t>(needed - free, 1), 1, true));
}

} // namespace vesk
