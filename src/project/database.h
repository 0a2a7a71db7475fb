#pragma once
// Move-only RAII handles over the SQLite C API. Every return code is checked; a failure becomes a
// vesk::Error carrying sqlite3_errmsg after a Portuguese lead.
//
// Statements never open a transaction: outside a Transaction every write commits on its own.
// Writes that must reach the disk together run inside one Transaction.

#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace vesk {

class Statement;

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
    // Low-level: commits the open transaction, if any. Code of the store uses Transaction.
    void commit();
    // Low-level: rolls back the open transaction, if any. Never throws.
    void rollback() noexcept;
    bool in_transaction() const;
    // Rows changed by the last INSERT, UPDATE or DELETE on this connection.
    std::int64_t changes() const;
    void busy_timeout(int ms);
    // Closes the handle and finalises every statement, so the file is closed for good when this
    // returns. A Statement still alive is left empty: using it fails as on a closed connection.
    void close();

    [[noreturn]] void fail(int rc) const;
    void check(int rc) const;

private:
    friend class Statement;
    // A prepared handle kept for the connection's lifetime; lent to one Statement at a time.
    struct Cached {
        sqlite3_stmt* stmt = nullptr;
        Statement* holder = nullptr; // the live Statement it is lent to, if any
    };
    sqlite3_stmt* prepare(std::string_view sql, unsigned flags);
    // The cached handle of `sql`, not yet lent; null when another live Statement holds it.
    Cached* borrow(std::string_view sql);
    void release_cache() noexcept;

    // Looks SQL text up without building a std::string for it.
    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const {
            return std::hash<std::string_view>{}(text);
        }
    };

    void adopt(Statement* statement) { owned_.push_back(statement); }
    void disown(Statement* statement) noexcept;

    sqlite3* db_ = nullptr;
    // Live Statements with handles of their own (a second cursor over cached SQL text).
    std::vector<Statement*> owned_;
    // Node-based, so a borrowed entry's address survives later insertions.
    std::unordered_map<std::string, Cached, TextHash, std::equal_to<>> cache_;
};

// One prepared statement. Made with a Database and SQL text, it borrows the connection's cached
// handle of that text, so a hot path pays the prepare once; while that handle is lent, another
// Statement of the same text gets a handle of its own, so the two never share a cursor.
class Statement {
public:
    Statement(Database& db, std::string_view sql);
    ~Statement();
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&& other) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    Statement& bind(int index, std::int64_t value);
    Statement& bind(int index, int value) { return bind(index, std::int64_t(value)); }
    Statement& bind(int index, double value);
    Statement& bind(int index, std::string_view utf8);
    Statement& bind(int index, const QString& text);
    // Copies the bytes into the statement.
    Statement& bind_blob(int index, const void* data, std::size_t size);
    // Borrows the bytes (no copy): they must stay valid and unchanged until this Statement has
    // been stepped for the last time, that is until it is destroyed or `index` is bound again.
    Statement& bind_blob_borrowed(int index, const void* data, std::size_t size);
    Statement& bind_null(int index);

    // Steps once; true while a row is available.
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
    friend class Database;
    Statement& checked(int rc);
    sqlite3_stmt* live() const;
    void release() noexcept;

    sqlite3_stmt* stmt_ = nullptr;
    // The connection whose close must finalise this Statement's own handle; null when borrowed.
    Database* owner_ = nullptr;
    // The cache entry the handle is borrowed from; null when the handle is this Statement's own.
    Database::Cached* borrowed_ = nullptr;
};

// A write transaction: "BEGIN IMMEDIATE" in the constructor takes the write lock at once, so a
// busy file fails here (after the busy timeout) rather than halfway through. The destructor rolls
// back unless commit() succeeded, and never throws.
class Transaction {
public:
    explicit Transaction(Database& db);
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    void commit();

private:
    Database& db_;
    bool done_ = false;
};

// A read-only connection for checks that must leave the file and its folder as they were. A file
// without a write-ahead log (a closed project) is opened as immutable, because a plain read-only
// open of a WAL database would create -wal and -shm files beside it and leave them there. A file
// beside a -journal is opened plainly read-only, so that SQLite refuses one with a hot journal.
Database open_read_only(const QString& path, int busy_ms);

// How long a project connection waits for another one holding the file's lock.
constexpr int PROJECT_BUSY_MS = 15000;

// A connection to a project file with the project's settings: 15 s busy timeout, WAL journal,
// synchronous FULL, reads through a memory map. Creates an empty database, with 32 KiB pages,
// where no file exists. A file that cannot be written is refused with a ValidationError before
// anything touches it.
Database connection(const QString& path);

} // namespace vesk
