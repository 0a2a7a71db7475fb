#include "project/source_writer.h"

#include "project/errors.h"
#include "project/project.h"
#include "project/state.h"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace vesk {

namespace {

// How long the end waits for readers before it empties the log; a log left full for now is only
// space, and the next writer that finds it copied starts it afresh.
constexpr int EMPTY_LOG_WAIT_MS = 200;

// Copies what is left of the log into the file and truncates the log, if the readers let it
// within a moment; otherwise leaves it as it is.
void empty_log(Database& db) noexcept {
    try {
        db.busy_timeout(EMPTY_LOG_WAIT_MS);
        db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    } catch (const Error&) {
    }
    try {
        db.busy_timeout(PROJECT_BUSY_MS);
    } catch (const Error&) {
    }
}

} // namespace

std::string unfinished_key(const std::string& source) {
    return "unfinished:" + source;
}

// Copies the log into the project file on a thread and connection of its own, so that storing
// never waits for the copy and its syncs (a copy that the committing thread made itself would
// stall the decoder behind it, whose queue holds only milliseconds of work).
class SourceWriter::Checkpointer {
public:
    explicit Checkpointer(const QString& path)
        : db_(connection(path)), thread_([this] { loop(); }) {}
    ~Checkpointer() {
        {
            const std::lock_guard lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    Checkpointer(const Checkpointer&) = delete;
    Checkpointer& operator=(const Checkpointer&) = delete;

    // Asks for a copy of everything committed so far.
    void request() {
        {
            const std::lock_guard lock(mutex_);
            ++requested_;
        }
        wake_.notify_all();
    }
    // Asks for a copy and waits until it is done: the next transaction then starts the log from
    // its beginning instead of letting it grow.
    void catch_up() {
        request();
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return done_ >= requested_; });
    }

private:
    void loop() {
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return stop_ || requested_ > done_; });
            if (stop_)
                return;
            const std::uint64_t target = requested_;
            lock.unlock();
            // A copy that fails (a busy reader, a full disk) leaves the audio in the log, where it
            // is just as safe; the storing thread meets a real fault itself.
            try {
                db_.exec("PRAGMA wal_checkpoint(PASSIVE)");
            } catch (const Error&) {
            }
            lock.lock();
            done_ = target;
            wake_.notify_all();
        }
    }

    Database db_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::uint64_t requested_ = 0, done_ = 0;
    bool stop_ = false;
    std::thread thread_; // last: everything it uses exists before it starts
};

SourceWriter::SourceWriter(const QString& path, int channels, const Limits& limits)
    : limits_(limits), channels_(channels), id_(uid()), db_(connection(path)) {
    // While the source grows, the log is reused from its start at its full size: cutting it back
    // at each restart and growing it again held a commit up for 50 ms. Only the end syncs.
    db_.exec("PRAGMA synchronous=NORMAL");
    db_.exec("PRAGMA wal_autocheckpoint=0");
    db_.exec("PRAGMA journal_size_limit=-1");
    checkpointer_ = std::make_unique<Checkpointer>(path);
}

SourceWriter::~SourceWriter() {
    if (!finished_)
        discard_own_source();
}

void SourceWriter::begin_group() {
    group_ = std::make_unique<Transaction>(db_);
    if (created_)
        return;
    // The row and its mark arrive with the first block: no commit ever shows the source unmarked
    // before it is whole.
    Statement(db_, "INSERT INTO sources VALUES (?,?,0,NULL)").bind(1, id_).bind(2, channels_).run();
    Statement(db_, "INSERT INTO meta VALUES (?,'')").bind(1, unfinished_key(id_)).run();
    created_ = true;
}

void SourceWriter::end_group() {
    group_->commit();
    group_.reset();
    const std::size_t bytes = grouped_;
    grouped_ = 0;
    logged_ += bytes;
    uncopied_ += bytes;
    if (logged_ >= limits_.log_bytes) {
        checkpointer_->catch_up();
        logged_ = uncopied_ = 0;
    } else if (uncopied_ >= limits_.copy_bytes) {
        checkpointer_->request();
        uncopied_ = 0;
    }
}

void SourceWriter::append(const AudioBuffer& block) {
    if (block.frames <= 0)
        return;
    if (!group_)
        begin_group();
    append_block(db_, id_, block, frames_);
    frames_ += block.frames;
    grouped_ += std::size_t(block.frames) * std::size_t(channels_) * sizeof(float);
    if (grouped_ >= limits_.group_bytes)
        end_group();
}

std::int64_t SourceWriter::finish() {
    if (group_)
        end_group();
    checkpointer_->catch_up();
    // The durable commit writes pages (the mark goes), so it really syncs the whole log, and with
    // it the whole source, before the source is handed out.
    db_.exec("PRAGMA synchronous=FULL");
    Transaction durable(db_);
    if (!created_)
        Statement(db_, "INSERT INTO sources VALUES (?,?,0,NULL)")
            .bind(1, id_)
            .bind(2, channels_)
            .run();
    Statement(db_, "DELETE FROM meta WHERE key=?").bind(1, unfinished_key(id_)).run();
    Statement(db_, "UPDATE sources SET frames=? WHERE id=?").bind(1, frames_).bind(2, id_).run();
    durable.commit();
    created_ = finished_ = true;
    empty_log(db_);
    return frames_;
}

void SourceWriter::discard_own_source() noexcept {
    group_.reset();
    if (!created_)
        return;
    try {
        Transaction cleanup(db_);
        Statement(db_, "DELETE FROM blocks WHERE source=?").bind(1, id_).run();
        Statement(db_, "DELETE FROM sources WHERE id=?").bind(1, id_).run();
        Statement(db_, "DELETE FROM meta WHERE key=?").bind(1, unfinished_key(id_)).run();
        cleanup.commit();
    } catch (...) {
        // The mark stays with the source: the next open of the project removes both.
        return;
    }
    empty_log(db_);
}

} // namespace vesk
