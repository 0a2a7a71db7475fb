#include "database.h"

#include "errors.h"

#include <QFileInfo>
#include <QUrl>

#include <sqlite3.h>

#include <cctype>
#include <string>

namespace vesk {

Database::Database(const QString& path, int flags) {
    const QByteArray name = path.toUtf8();
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(name.constData(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        const std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        sqlite3_close_v2(db);
        throw Error(msg);
    }
    sqlite3_extended_result_codes(db, 1);
    db_ = db;
}

Database::~Database() { close(); }

Database::Database(Database&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), cache_(std::move(other.cache_)) {
    other.cache_.clear();
}

Database& Database::operator=(Database&& other) noexcept {
    if (this != &other) {
        close();
        db_ = std::exchange(other.db_, nullptr);
        cache_ = std::move(other.cache_);
        other.cache_.clear();
    }
    return *this;
}

void Database::release_cache() noexcept {
    for (auto& [sql, stmt] : cache_)
        sqlite3_finalize(stmt);
    cache_.clear();
}

void Database::close() {
    if (!db_)
        return;
    release_cache();
    sqlite3_close_v2(db_);
    db_ = nullptr;
}

void Database::fail(int rc) const {
    if (db_)
        throw Error(std::string(sqlite3_errmsg(db_)));
    throw Error(std::string(sqlite3_errstr(rc)));
}

void Database::check(int rc) const {
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW)
        fail(rc);
}

void Database::exec(const char* sql) {
    if (!db_)
        throw Error("database is closed");
    char* err = nullptr;
    const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
        const std::string msg = err ? err : sqlite3_errstr(rc);
        sqlite3_free(err);
        throw Error(msg);
    }
}

bool Database::in_transaction() const { return db_ && !sqlite3_get_autocommit(db_); }

void Database::commit() {
    if (in_transaction())
        exec("COMMIT");
}

void Database::rollback() noexcept {
    if (in_transaction())
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

void Database::busy_timeout(int ms) { check(sqlite3_busy_timeout(db_, ms)); }

sqlite3_stmt* Database::cached(std::string_view sql) {
    if (!db_)
        throw Error("database is closed");
    std::string key(sql);
    if (auto it = cache_.find(key); it != cache_.end())
        return it->second;
    sqlite3_stmt* stmt = nullptr;
    const int rc = sqlite3_prepare_v3(db_, key.data(), int(key.size()), SQLITE_PREPARE_PERSISTENT,
                                      &stmt, nullptr);
    if (rc != SQLITE_OK)
        fail(rc);
    cache_.emplace(std::move(key), stmt);
    return stmt;
}

namespace {

// The statements that open the implicit transaction, as the file's protocol defines it.
bool is_data_change(std::string_view sql) {
    std::size_t i = 0;
    while (i < sql.size() && std::isspace(static_cast<unsigned char>(sql[i])))
        ++i;
    std::string word;
    while (i < sql.size() && std::isalpha(static_cast<unsigned char>(sql[i])))
        word += char(std::toupper(static_cast<unsigned char>(sql[i++])));
    return word == "INSERT" || word == "UPDATE" || word == "DELETE" || word == "REPLACE";
}

} // namespace

Statement::Statement(Database& db, std::string_view sql)
    : db_(db), stmt_(db.cached(sql)), writes_(is_data_change(sql)) {}

Statement::~Statement() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
}

Statement& Statement::bind(int index, std::int64_t value) {
    db_.check(sqlite3_bind_int64(stmt_, index, value));
    return *this;
}

Statement& Statement::bind(int index, double value) {
    db_.check(sqlite3_bind_double(stmt_, index, value));
    return *this;
}

Statement& Statement::bind(int index, std::string_view utf8) {
    db_.check(sqlite3_bind_text64(stmt_, index, utf8.data(), utf8.size(), SQLITE_TRANSIENT,
                                  SQLITE_UTF8));
    return *this;
}

Statement& Statement::bind(int index, const QString& text) {
    const QByteArray b = text.toUtf8();
    return bind(index, std::string_view(b.constData(), std::size_t(b.size())));
}

Statement& Statement::bind_blob(int index, const void* data, std::size_t size) {
    db_.check(sqlite3_bind_blob64(stmt_, index, data, size, SQLITE_TRANSIENT));
    return *this;
}

Statement& Statement::bind_null(int index) {
    db_.check(sqlite3_bind_null(stmt_, index));
    return *this;
}

bool Statement::step() {
    if (writes_ && !db_.in_transaction())
        db_.exec("BEGIN");
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW)
        return true;
    if (rc == SQLITE_DONE)
        return false;
    // Read the message before reset clears it.
    const std::string msg = sqlite3_errmsg(db_.handle());
    sqlite3_reset(stmt_);
    throw Error(msg);
}

void Statement::run() {
    while (step()) {
    }
}

int Statement::column_type(int column) const { return sqlite3_column_type(stmt_, column); }
bool Statement::is_null(int column) const { return column_type(column) == SQLITE_NULL; }
std::int64_t Statement::column_int64(int column) const {
    return sqlite3_column_int64(stmt_, column);
}
double Statement::column_double(int column) const { return sqlite3_column_double(stmt_, column); }
std::string Statement::column_text(int column) const {
    const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    return t ? std::string(t, std::size_t(sqlite3_column_bytes(stmt_, column))) : std::string();
}
const void* Statement::column_blob(int column) const { return sqlite3_column_blob(stmt_, column); }
int Statement::column_bytes(int column) const { return sqlite3_column_bytes(stmt_, column); }

Database open_read_only(const QString& path, int busy_ms) {
    const QString resolved = QFileInfo(path).canonicalFilePath();
    if (resolved.isEmpty())
        throw Error("file not found: " + path.toStdString());
    const bool closed = !QFileInfo::exists(resolved + QStringLiteral("-wal"));
    const QString uri = QUrl::fromLocalFile(resolved).toString(QUrl::FullyEncoded) +
                        (closed ? QStringLiteral("?mode=ro&immutable=1") : QStringLiteral("?mode=ro"));
    Database db(uri, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI);
    db.busy_timeout(busy_ms);
    return db;
}

Database connection(const QString& path) {
    Database db(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    db.busy_timeout(15000);
    db.exec("PRAGMA journal_mode=WAL");
    db.exec("PRAGMA synchronous=FULL");
    // Reads through a memory map: random reads in hours of blocks cost what they cost in minutes.
    db.exec("PRAGMA mmap_size=2147418112");
    return db;
}

} // namespace vesk
