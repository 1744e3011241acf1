/*
 * Opens a database, runs SQL on it and turns SQLite's failure codes into thrown Errors. A
 * Connection owns the handle that statements, caches and transactions borrow. A Statement is
 * prepared, bound, stepped and read, then reset before it is bound again. A cache lends its
 * compiled statements through a flag that the Statement's destructor clears, so the cache must
 * stay in place until the lent ones are gone.
 */
#include "Shared/SQLite.h"

#include "Platform/Files.h"

#include <sqlite3.h>

namespace SQLite {

namespace {
// SQLite keeps only the latest error per connection, so this must run before another call on the
// handle replaces the text.
std::string messageOf(sqlite3* db, const char* fallback) {
    if (db) {
        const char* message = sqlite3_errmsg(db);
        if (message && *message) return message;
    }
    return fallback;
}
}  // namespace

// MARK: Connection

Connection::Connection(const std::string& path) {
    // An empty path, ":memory:" and "file:" names are not plain paths, so no file is prepared for
    // them.
    if (!path.empty() && path != ":memory:" && path.rfind("file:", 0) != 0) {
        // Databases hold the user's state, private as every state file: the file exists with mode
        // 0600 before SQLite opens it, since SQLite gives its -wal and -shm the database's mode.
        // Files left wider by an earlier version are closed now.
        Platform::Files::makePrivateFile(path);
        Platform::Files::makePrivateFile(path + "-wal", false);
        Platform::Files::makePrivateFile(path + "-shm", false);
    }
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                             nullptr);
    if (rc != SQLITE_OK) {
        // A failed open usually still yields a handle, which holds the message and must be closed.
        // The text is copied first, and closing happens here because a throwing constructor gets
        // no destructor call.
        std::string text = db ? messageOf(db, "open failed") : std::string("open failed");
        sqlite3_close_v2(db);
        throw Error(text);
    }
    db_ = db;
}

Connection::~Connection() {
    // With statements still unfinalized, close_v2 puts off the real closing until the last of them
    // is finalized.
    if (db_) sqlite3_close_v2(db_);
}

Connection::Connection(Connection&& other) noexcept : db_(other.db_) { other.db_ = nullptr; }

Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        if (db_) sqlite3_close_v2(db_);
        db_ = other.db_;
        other.db_ = nullptr;
    }
    return *this;
}

std::string Connection::errorMessage() const { return messageOf(db_, "exec failed"); }

void Connection::exec(const std::string& sql) {
    char* message = nullptr;
    int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message);
    if (rc != SQLITE_OK) {
        // The message is SQLite's own allocation, so it is copied before being freed. Statements
        // that ran before the failing one keep their effect unless a transaction is rolled back.
        std::string text = (message && *message) ? std::string(message) : std::string("exec failed");
        sqlite3_free(message);
        throw Error(text);
    }
    sqlite3_free(message);
}

// Counts the rows of the latest INSERT, UPDATE or DELETE; a SELECT in between leaves the old count
// standing.
std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }

// MARK: Statement

Statement::Statement(sqlite3* db, std::string_view sql) : db_(db) {
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
    // An empty text or a lone comment compiles to SQLITE_OK with a null statement, hence the
    // second test.
    if (rc != SQLITE_OK || stmt == nullptr) {
        sqlite3_finalize(stmt);
        throw Error(messageOf(db, "prepare failed"));
    }
    stmt_ = stmt;
}

Statement::~Statement() {
    if (!stmt_) return;
    if (inUse_) {
        // Back to the cache: not active any more (so it holds no read transaction), no values kept.
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
        *inUse_ = false;
    } else {
        sqlite3_finalize(stmt_);
    }
}

Statement::Statement(Statement&& other) noexcept : db_(other.db_), stmt_(other.stmt_), inUse_(other.inUse_) {
    // The null stmt_ makes the old object's destructor return early, so the statement is finalized
    // or handed back once, by the new owner.
    other.stmt_ = nullptr;
    other.inUse_ = nullptr;
}

void Statement::check(int rc) const {
    // Binding fails for an index outside the statement's parameters, and for a statement that was
    // stepped but not reset.
    if (rc != SQLITE_OK) throw Error(messageOf(db_, "bind failed"));
}

Statement& Statement::bind(int index, std::string_view text) {
    check(sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
    return *this;
}

Statement& Statement::bind(int index, const std::optional<std::string>& text) {
    return text ? bind(index, *text) : bindNull(index);
}

Statement& Statement::bind(int index, std::int64_t value) {
    check(sqlite3_bind_int64(stmt_, index, value));
    return *this;
}

Statement& Statement::bind(int index, double value) {
    check(sqlite3_bind_double(stmt_, index, value));
    return *this;
}

Statement& Statement::bind(int index, const std::optional<double>& value) {
    return value ? bind(index, *value) : bindNull(index);
}

Statement& Statement::bindBlob(int index, std::string_view bytes) {
    check(sqlite3_bind_blob64(stmt_, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT));
    return *this;
}

Statement& Statement::bindNull(int index) {
    check(sqlite3_bind_null(stmt_, index));
    return *this;
}

bool Statement::step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    throw Error(messageOf(db_, "step failed"));
}

void Statement::run() {
    int rc = sqlite3_step(stmt_);
    // One step is enough: SQLite makes all changes of a statement with RETURNING before it gives
    // the first row.
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) throw Error(messageOf(db_, "step failed"));
}

void Statement::reset() {
    // The result is ignored because sqlite3_reset only repeats the error of the last step.
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
}

bool Statement::isNull(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

std::string Statement::text(int column) const {
    const unsigned char* p = sqlite3_column_text(stmt_, column);
    if (!p) return {};
    // The length is asked after the text, since reading may convert the value to UTF-8 and change
    // its size.
    return std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
}

std::optional<std::string> Statement::optionalText(int column) const {
    // The type is checked before reading, as it is undefined once a read has converted the value.
    if (isNull(column)) return std::nullopt;
    return text(column);
}

// NULL reads as 0 here and in real(); ask isNull to tell them apart.
std::int64_t Statement::int64(int column) const { return sqlite3_column_int64(stmt_, column); }

double Statement::real(int column) const { return sqlite3_column_double(stmt_, column); }

std::optional<double> Statement::optionalReal(int column) const {
    if (isNull(column)) return std::nullopt;
    return real(column);
}

// The view points into SQLite's memory: it ends with the next step, reset or destruction, so copy
// what must last.
std::string_view Statement::blob(int column) const {
    const void* p = sqlite3_column_blob(stmt_, column);
    if (!p) return {};
    return std::string_view(static_cast<const char*>(p), static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
}

// MARK: StatementCache

StatementCache::~StatementCache() { finalizeAll(); }

StatementCache& StatementCache::operator=(StatementCache&& other) noexcept {
    if (this != &other) {
        finalizeAll();
        entries_ = std::move(other.entries_);
        // A moved-from map has unspecified contents; clearing it keeps both caches from finalizing
        // the same statements.
        other.entries_.clear();
    }
    return *this;
}

void StatementCache::finalizeAll() noexcept {
    // Lent entries are finalized too, so no Statement from this cache may still be alive.
    for (auto& [sql, entry] : entries_) sqlite3_finalize(entry.stmt);
    entries_.clear();
}

Statement StatementCache::acquire(sqlite3* db, std::string_view sql) {
    // The key is the SQL text alone, without db, so one cache must serve one connection.
    auto it = entries_.find(std::string(sql));
    if (it == entries_.end()) {
        sqlite3_stmt* stmt = nullptr;
        int rc = sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt,
                                    nullptr);
        if (rc != SQLITE_OK || stmt == nullptr) {
            sqlite3_finalize(stmt);
            throw Error(messageOf(db, "prepare failed"));
        }
        it = entries_.emplace(std::string(sql), Entry{stmt, false}).first;
    }
    if (it->second.inUse) return Statement(db, sql);
    it->second.inUse = true;
    // The pointer to the flag stays valid as the cache grows, because unordered_map does not move
    // its elements on a rehash.
    return Statement(db, it->second.stmt, &it->second.inUse);
}

// MARK: Transaction

Transaction::Transaction(Connection& connection) : connection_(connection) {
    // IMMEDIATE asks for the write lock now, so a competing writer shows up here and not at a
    // later write.
    connection_.exec("BEGIN IMMEDIATE");
    open_ = true;
}

Transaction::~Transaction() { rollback(); }

void Transaction::commit() {
    if (!open_) throw Error("no transaction is active");
    try {
        connection_.exec("COMMIT");
    } catch (...) {
        // A COMMIT refused as busy leaves the transaction open, so it is ended here before the
        // error goes on.
        rollback();
        throw;
    }
    open_ = false;
}

void Transaction::rollback() noexcept {
    if (!open_) return;
    // Cleared first, so a later rollback or the destructor does nothing and a later commit throws.
    open_ = false;
    // The first failure is what the caller reports; a ROLLBACK that fails (SQLite may already have
    // ended the transaction itself) has nothing to add.
    sqlite3_exec(connection_.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
}

}  // namespace SQLite
