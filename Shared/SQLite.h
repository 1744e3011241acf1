#pragma once
// Thin RAII wrappers over the SQLite C API: a connection that closes itself, statements that are
// finalized on every path, and a "BEGIN IMMEDIATE" transaction that rolls back unless committed.
// Every failure is thrown as SQLite::Error (DriveMetadataStore::StoreError) with the connection's
// message. Values are always bound, never formatted into SQL text.
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>

struct sqlite3;
struct sqlite3_stmt;

namespace SQLite {

// The one error of the database layer: a single case carrying SQLite's message.
class Error : public std::runtime_error {
public:
    enum class Kind { sqlite };
    explicit Error(std::string text) : std::runtime_error(text), text_(std::move(text)) {}
    Kind kind() const { return Kind::sqlite; }
    const std::string& text() const { return text_; }

private:
    std::string text_;
};

// An open database handle; closing is the destructor's job.
class Connection {
public:
    // Opens read-write, creating the file with mode 0600 (an existing file, -wal and -shm of this
    // user are closed to group and others), in serialized (full-mutex) mode. Throws Error with the
    // connection's message, or "open failed" when SQLite handed back no handle at all.
    explicit Connection(const std::string& path);
    ~Connection();
    Connection(Connection&& other) noexcept;
    Connection& operator=(Connection&& other) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    sqlite3* handle() const { return db_; }
    std::string errorMessage() const;
    // Runs one or more statements without results; stops at the first failure and throws.
    void exec(const std::string& sql);
    std::int64_t changes() const;

private:
    sqlite3* db_ = nullptr;
};

// One prepared statement. Parameter indexes start at 1, column indexes at 0. A statement of its own
// is finalized by the destructor; one lent by a StatementCache is reset and handed back instead.
class Statement {
public:
    // Throws Error when the text does not compile or holds no statement.
    Statement(sqlite3* db, std::string_view sql);
    ~Statement();
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&&) = delete;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    // Texts are bound with their full length (a NUL inside stays part of the value, so an id from
    // outside can never be cut short into another id) and copied at bind time.
    Statement& bind(int index, std::string_view text);
    Statement& bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
    Statement& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
    Statement& bind(int index, const std::optional<std::string>& text);
    Statement& bind(int index, std::int64_t value);
    Statement& bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
    Statement& bind(int index, bool value) { return bind(index, static_cast<std::int64_t>(value ? 1 : 0)); }
    Statement& bind(int index, double value);
    Statement& bind(int index, const std::optional<double>& value);
    Statement& bindBlob(int index, std::string_view bytes);
    Statement& bindNull(int index);

    // One step of a query: true while a row is ready, false at the end; throws on anything else.
    bool step();
    // Runs a statement that changes data: a row or the end is success, anything else throws.
    void run();
    // Clears the bindings and rewinds, for running the statement again.
    void reset();

    bool isNull(int column) const;
    // A NULL text reads as the empty text here and as nothing in optionalText.
    std::string text(int column) const;
    std::optional<std::string> optionalText(int column) const;
    std::int64_t int64(int column) const;
    double real(int column) const;
    std::optional<double> optionalReal(int column) const;
    // The column's bytes (a BLOB or a text), empty for NULL.
    std::string_view blob(int column) const;

    sqlite3_stmt* handle() const { return stmt_; }

private:
    friend class StatementCache;
    Statement(sqlite3* db, sqlite3_stmt* lent, bool* inUse) : db_(db), stmt_(lent), inUse_(inUse) {}
    void check(int rc) const;
    sqlite3* db_ = nullptr;
    sqlite3_stmt* stmt_ = nullptr;
    bool* inUse_ = nullptr;  // set for a statement lent by a cache
};

// The fixed statements one connection runs again and again, compiled once and kept until the cache
// is destroyed (before its connection closes). A statement already lent out is not lent twice: a
// second user gets a statement of its own.
class StatementCache {
public:
    StatementCache() = default;
    ~StatementCache();
    StatementCache(StatementCache&&) noexcept = default;
    StatementCache& operator=(StatementCache&& other) noexcept;
    StatementCache(const StatementCache&) = delete;
    StatementCache& operator=(const StatementCache&) = delete;

    Statement acquire(sqlite3* db, std::string_view sql);

private:
    void finalizeAll() noexcept;
    struct Entry {
        sqlite3_stmt* stmt = nullptr;
        bool inUse = false;
    };
    std::unordered_map<std::string, Entry> entries_;
};

// A write transaction taken at once ("BEGIN IMMEDIATE"). When BEGIN fails the constructor throws and
// nothing is rolled back; a failing COMMIT is rolled back and thrown; a transaction that is neither
// committed nor already ended is rolled back by the destructor, whose own failure is ignored.
class Transaction {
public:
    explicit Transaction(Connection& connection);
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

    void commit();
    void rollback() noexcept;

private:
    Connection& connection_;
    bool open_ = false;
};

}  // namespace SQLite
