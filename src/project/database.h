#pragma once
// Move-only RAII handles over the SQLite C API. Every return code is checked; a failure becomes a
// vesk::Error carrying sqlite3_errmsg.
//
// Transactions are implicit, as the project file's protocol expects: the first data-changing
// statement (INSERT, UPDATE, DELETE, REPLACE) opens one, and it lasts until commit() or rollback().
// Reads and table creation run outside it.

#include <QString>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace vesk {

class Database {
public:
    Database() = default;
    // Opens `path` (UTF-8 file name or URI) with the given sqlite3_open_v2 flags.
    Database(const QString& path, int flags);
    ~Database();
    Database(Database&& other) noexcept;
    Database& operator=(Database&& other) noexcept;
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    sqlite3* handle() const { return db_; }
    explicit operator bool() const { return db_ != nullptr; }

    // Runs one or more statements without results (pragmas, DDL, BEGIN/COMMIT).
    void exec(const char* sql);
    // Commits the open transaction, if any.
    void commit();
    // Rolls back the open transaction, if any. Never throws.
    void rollback() noexcept;
    bool in_transaction() const;
    void busy_timeout(int ms);
    // Closes the handle (finalising cached statements). Idempotent.
    void close();

    [[noreturn]] void fail(int rc) const;
    void check(int rc) const;

private:
    friend class Statement;
    sqlite3_stmt* cached(std::string_view sql);
    void release_cache() noexcept;

    sqlite3* db_ = nullptr;
    std::unordered_map<std::string, sqlite3_stmt*> cache_;
};

// One prepared statement. Made with a Database and SQL text; statements are cached per
// connection and reset when this handle goes away, so a hot path pays the prepare once.
class Statement {
public:
    Statement(Database& db, std::string_view sql);
    ~Statement();
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    Statement& bind(int index, std::int64_t value);
    Statement& bind(int index, int value) { return bind(index, std::int64_t(value)); }
    Statement& bind(int index, double value);
    Statement& bind(int index, std::string_view utf8);
    Statement& bind(int index, const QString& text);
    Statement& bind_blob(int index, const void* data, std::size_t size);
    Statement& bind_null(int index);

    // Steps once; true while a row is available. Opens the implicit transaction first for a
    // data-changing statement.
    bool step();
    // Steps to completion, ignoring rows.
    void run();

    int column_type(int column) const;
    bool is_null(int column) const;
    std::int64_t column_int64(int column) const;
    double column_double(int column) const;
    std::string column_text(int column) const;
    const void* column_blob(int column) const;
    int column_bytes(int column) const;

private:
    Database& db_;
    sqlite3_stmt* stmt_;
    bool writes_;
};

// Rolls back on destruction unless committed.
class Transaction {
public:
    explicit Transaction(Database& db) : db_(db) {}
    ~Transaction() {
        if (!done_)
            db_.rollback();
    }
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    void commit() {
        db_.commit();
        done_ = true;
    }

private:
    Database& db_;
    bool done_ = false;
};

// A read-only connection for checks that must leave the file and its folder as they were. A file
// without a write-ahead log (a closed project) is opened as immutable, because a plain read-only
// open of a WAL database would create -wal and -shm files beside it and leave them there.
Database open_read_only(const QString& path, int busy_ms);

// A connection to a project file with the project's settings: 15 s busy timeout, WAL journal,
// synchronous FULL, reads through a memory map. Creates an empty database where no file exists.
Database connection(const QString& path);

} // namespace vesk
