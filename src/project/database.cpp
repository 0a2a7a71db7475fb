#include "project/database.h"

#include "project/errors.h"
#include "project/files.h"

#include <QFileInfo>
#include <QUrl>

#include <sqlite3.h>

#include <algorithm>
#include <cassert>
#include <string>
#include <utility>

namespace vesk {

namespace {

// SQLite's own text is English; the lead says in the user's language what failed, and the causes
// a user can act on are named in it too. SQLite's text stays at the end for support.
[[noreturn]] void fail_with(int rc, const std::string& sqlite_message) {
    std::string cause;
    switch (rc & 0xff) {
    case SQLITE_FULL:
        cause = "o disco está cheio. Libere espaço e tente de novo. ";
        break;
    case SQLITE_IOERR:
        cause = "o disco não conseguiu ler ou gravar. ";
        break;
    default:
        break;
    }
    throw Error("Falha no arquivo do projeto: " + cause +
                (cause.empty() ? sqlite_message : "(" + sqlite_message + ")"));
}

[[noreturn]] void fail_closed() {
    throw Error("O arquivo do projeto não está aberto.");
}

} // namespace

Database::Database(const QString& path, int flags) {
    const QByteArray name = path.toUtf8();
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(name.constData(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        const std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        sqlite3_close_v2(db);
        fail_with(rc, msg);
    }
    sqlite3_extended_result_codes(db, 1);
    db_ = db;
}

Database::~Database() {
    close();
}

Database::Database(Database&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), owned_(std::move(other.owned_)),
      cache_(std::move(other.cache_)) {
    other.owned_.clear();
    other.cache_.clear();
    for (Statement* s : owned_)
        s->owner_ = this;
}

Database& Database::operator=(Database&& other) noexcept {
    if (this != &other) {
        close();
        db_ = std::exchange(other.db_, nullptr);
        owned_ = std::move(other.owned_);
        cache_ = std::move(other.cache_);
        other.owned_.clear();
        other.cache_.clear();
        for (Statement* s : owned_)
            s->owner_ = this;
    }
    return *this;
}

void Database::disown(Statement* statement) noexcept {
    const auto it = std::find(owned_.begin(), owned_.end(), statement);
    assert(it != owned_.end());
    owned_.erase(it);
}

void Database::release_cache() noexcept {
    for (auto& [sql, entry] : cache_) {
        sqlite3_finalize(entry.stmt);
        if (entry.holder) {
            entry.holder->stmt_ = nullptr;
            entry.holder->borrowed_ = nullptr;
        }
    }
    cache_.clear();
    for (Statement* s : owned_) {
        sqlite3_finalize(s->stmt_);
        s->stmt_ = nullptr;
        s->owner_ = nullptr;
    }
    owned_.clear();
}

void Database::close() {
    if (!db_)
        return;
    release_cache();
    sqlite3_close_v2(db_);
    db_ = nullptr;
}

void Database::fail(int rc) const {
    fail_with(rc, db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc));
}

void Database::check(int rc) const {
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW)
        fail(rc);
}

void Database::exec(const char* sql) {
    if (!db_)
        fail_closed();
    char* err = nullptr;
    const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
        const std::string msg = err ? err : sqlite3_errstr(rc);
        sqlite3_free(err);
        fail_with(rc, msg);
    }
}

bool Database::in_transaction() const {
    return db_ && !sqlite3_get_autocommit(db_);
}

void Database::commit() {
    if (in_transaction())
        exec("COMMIT");
}

void Database::rollback() noexcept {
    if (in_transaction())
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

std::int64_t Database::changes() const {
    return db_ ? sqlite3_changes64(db_) : 0;
}

void Database::busy_timeout(int ms) {
    check(sqlite3_busy_timeout(db_, ms));
}

sqlite3_stmt* Database::prepare(std::string_view sql, unsigned flags) {
    if (!db_)
        fail_closed();
    sqlite3_stmt* stmt = nullptr;
    const int rc = sqlite3_prepare_v3(db_, sql.data(), int(sql.size()), flags, &stmt, nullptr);
    if (rc != SQLITE_OK)
        fail(rc);
    return stmt;
}

Database::Cached* Database::borrow(std::string_view sql) {
    if (!db_)
        fail_closed();
    auto it = cache_.find(sql);
    if (it == cache_.end()) {
        sqlite3_stmt* stmt = prepare(sql, SQLITE_PREPARE_PERSISTENT);
        it = cache_.emplace(std::string(sql), Cached{stmt, nullptr}).first;
    }
    return it->second.holder ? nullptr : &it->second;
}

Statement::Statement(Database& db, std::string_view sql) : borrowed_(db.borrow(sql)) {
    if (borrowed_) {
        // A cached handle is lent to one Statement at a time, or two cursors would be one.
        assert(!borrowed_->holder);
        borrowed_->holder = this;
        stmt_ = borrowed_->stmt;
    } else {
        stmt_ = db.prepare(sql, 0);
        owner_ = &db;
        db.adopt(this);
    }
}

Statement::~Statement() {
    release();
}

Statement::Statement(Statement&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)), owner_(std::exchange(other.owner_, nullptr)),
      borrowed_(std::exchange(other.borrowed_, nullptr)) {
    if (borrowed_)
        borrowed_->holder = this;
    if (owner_)
        std::replace(owner_->owned_.begin(), owner_->owned_.end(), &other, this);
}

Statement& Statement::operator=(Statement&& other) noexcept {
    if (this != &other) {
        release();
        stmt_ = std::exchange(other.stmt_, nullptr);
        owner_ = std::exchange(other.owner_, nullptr);
        borrowed_ = std::exchange(other.borrowed_, nullptr);
        if (borrowed_)
            borrowed_->holder = this;
        if (owner_)
            std::replace(owner_->owned_.begin(), owner_->owned_.end(), &other, this);
    }
    return *this;
}

void Statement::release() noexcept {
    if (!stmt_)
        return;
    if (borrowed_) {
        assert(borrowed_->holder == this && borrowed_->stmt == stmt_);
        // Back to the cache as good as new: no cursor, no bindings (borrowed bytes included).
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
        borrowed_->holder = nullptr;
        borrowed_ = nullptr;
    } else {
        sqlite3_finalize(stmt_);
        if (owner_)
            owner_->disown(this);
        owner_ = nullptr;
    }
    stmt_ = nullptr;
}

sqlite3_stmt* Statement::live() const {
    if (!stmt_)
        fail_closed();
    return stmt_;
}

Statement& Statement::checked(int rc) {
    if (rc != SQLITE_OK)
        fail_with(rc, sqlite3_errmsg(sqlite3_db_handle(stmt_)));
    return *this;
}

Statement& Statement::bind(int index, std::int64_t value) {
    return checked(sqlite3_bind_int64(live(), index, value));
}

Statement& Statement::bind(int index, double value) {
    return checked(sqlite3_bind_double(live(), index, value));
}

Statement& Statement::bind(int index, std::string_view utf8) {
    return checked(sqlite3_bind_text64(live(), index, utf8.data(), utf8.size(), SQLITE_TRANSIENT,
                                       SQLITE_UTF8));
}

Statement& Statement::bind(int index, const QString& text) {
    const QByteArray b = text.toUtf8();
    return bind(index, std::string_view(b.constData(), std::size_t(b.size())));
}

Statement& Statement::bind_blob(int index, const void* data, std::size_t size) {
    return checked(sqlite3_bind_blob64(live(), index, data, size, SQLITE_TRANSIENT));
}

Statement& Statement::bind_blob_borrowed(int index, const void* data, std::size_t size) {
    return checked(sqlite3_bind_blob64(live(), index, data, size, SQLITE_STATIC));
}

Statement& Statement::bind_null(int index) {
    return checked(sqlite3_bind_null(live(), index));
}

bool Statement::step() {
    const int rc = sqlite3_step(live());
    if (rc == SQLITE_ROW)
        return true;
    if (rc == SQLITE_DONE)
        return false;
    // Read the message before reset clears it.
    const std::string msg = sqlite3_errmsg(sqlite3_db_handle(stmt_));
    sqlite3_reset(stmt_);
    fail_with(rc, msg);
}

void Statement::run() {
    while (step()) {
    }
}

int Statement::column_type(int column) const {
    return sqlite3_column_type(stmt_, column);
}
bool Statement::is_null(int column) const {
    return column_type(column) == SQLITE_NULL;
}
std::int64_t Statement::column_int64(int column) const {
    return sqlite3_column_int64(stmt_, column);
}
double Statement::column_double(int column) const {
    return sqlite3_column_double(stmt_, column);
}
std::string Statement::column_text(int column) const {
    const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    return t ? std::string(t, std::size_t(sqlite3_column_bytes(stmt_, column))) : std::string();
}
const void* Statement::column_blob(int column) const {
    return sqlite3_column_blob(stmt_, column);
}
int Statement::column_bytes(int column) const {
    return sqlite3_column_bytes(stmt_, column);
}

Transaction::Transaction(Database& db) : db_(db) {
    db_.exec("BEGIN IMMEDIATE");
}

Transaction::~Transaction() {
    if (!done_)
        db_.rollback();
}

void Transaction::commit() {
    db_.exec("COMMIT");
    done_ = true;
}

Database open_read_only(const QString& path, int busy_ms) {
    const QString resolved = QFileInfo(path).canonicalFilePath();
    if (resolved.isEmpty())
        throw Error(QStringLiteral("Arquivo não encontrado: ") + path);
    // Beside a journal, SQLite itself must look: a hot one (a write cut off, perhaps by a power
    // cut) means the file holds something other than what an immutable read would show, and a
    // read-only open then refuses the file instead of approving what the next open rolls back.
    const bool closed = !QFileInfo::exists(resolved + QStringLiteral("-wal")) &&
                        !QFileInfo::exists(resolved + QStringLiteral("-journal"));
    const QString uri =
        QUrl::fromLocalFile(resolved).toString(QUrl::FullyEncoded) +
        (closed ? QStringLiteral("?mode=ro&immutable=1") : QStringLiteral("?mode=ro"));
    Database db(uri, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI);
    db.busy_timeout(busy_ms);
    return db;
}

namespace {

Database open_connection(const QString& path) {
    const bool fresh = QFileInfo(path).size() == 0;
    Database db(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    // SQLite quietly opens a file it may not write for reading only. Going on would leave a -wal
    // and a -shm beside the file and fail at the first write, in English; nothing is read yet.
    if (sqlite3_db_readonly(db.handle(), "main") == 1)
        throw ValidationError("Este projeto está protegido contra alterações. Copie-o para uma "
                              "pasta sua e abra a cópia.");
    db.busy_timeout(PROJECT_BUSY_MS);
    // A new file gets pages of 32 KiB: a block of a tenth of a second in stereo (37.5 KiB) then
    // takes two pages instead of ten, which halves the cost of storing an import. It has to be
    // chosen before the journal mode writes the header; a file that exists keeps its own.
    if (fresh)
        db.exec("PRAGMA page_size=32768");
    db.exec("PRAGMA journal_mode=WAL");
    db.exec("PRAGMA synchronous=FULL");
    // Reads through a memory map: random reads in hours of blocks cost what they cost in minutes.
    db.exec("PRAGMA mmap_size=2147418112");
    return db;
}

} // namespace

Database connection(const QString& path) {
    try {
        return open_connection(path);
    } catch (const ValidationError&) {
        throw;
    } catch (const Error&) {
        // SQLite says "unable to open database file" for a new file and "attempt to write a
        // readonly database" for the log of an existing one; the folder is the cause to name.
        const QFileInfo file(path);
        if (!is_read_only_folder(file.absolutePath()))
            throw;
        throw PermissionDenied(read_only_folder_text(
            file.absolutePath(),
            file.exists() ? QStringLiteral("Copie o projeto para uma pasta sua e abra a cópia.")
                          : QStringLiteral("Escolha outra pasta.")));
    }
}

} // namespace vesk
