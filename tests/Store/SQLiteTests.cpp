/*
 * Runs the SQLite wrapper against real database files in the test's own directory. One test
 * follows a cached statement through lending, return and reuse; the other checks that failures in
 * prepare, exec and run surface as SQLite::Error, the first two with SQLite's own message.
 */
#include "Shared/SQLite.h"
#include "tests/support/TestEnvironment.h"

#include <sqlite3.h>

namespace {

class SQLiteWrapperTest : public VelmoraTest::IsolatedTest {};

TEST_F(SQLiteWrapperTest, CachedStatementsComeBackResetAndAreNeverLentTwice) {
    SQLite::Connection db((root / "cache.sqlite").string());
    db.exec("CREATE TABLE t (v INTEGER); INSERT INTO t VALUES (1), (2), (3)");
    // Declared after db, so it is destroyed first, while the connection is still open.
    SQLite::StatementCache cache;
    const char* sql = "SELECT v FROM t WHERE v >= ? ORDER BY v";

    sqlite3_stmt* lent = nullptr;
    {
        auto first = cache.acquire(db.handle(), sql);
        lent = first.handle();
        // Rows 2 and 3 match; one step stops at 2 with 3 still pending, so the statement goes back
        // busy.
        first.bind(1, std::int64_t{2});
        ASSERT_TRUE(first.step());  // left in the middle of its rows
        EXPECT_EQ(first.int64(0), 2);
        auto second = cache.acquire(db.handle(), sql);  // the same text while the first is out
        EXPECT_NE(second.handle(), lent);
        second.bind(1, std::int64_t{3});
        ASSERT_TRUE(second.step());
        EXPECT_EQ(second.int64(0), 3);
    }
    // The block's end destroyed second before first, so lent was returned last.
    auto again = cache.acquire(db.handle(), sql);
    EXPECT_EQ(again.handle(), lent);
    EXPECT_FALSE(sqlite3_stmt_busy(again.handle()));  // reset: no read transaction left open
    // Its old binding is gone: an unbound parameter is NULL, which matches nothing.
    EXPECT_FALSE(again.step());
}

TEST_F(SQLiteWrapperTest, FailuresCarryTheConnectionsMessage) {
    SQLite::Connection db((root / "errors.sqlite").string());
    SQLite::StatementCache cache;
    try {
        cache.acquire(db.handle(), "SELECT * FROM missing");
        FAIL();
    } catch (const SQLite::Error& e) {
        EXPECT_EQ(e.text(), "no such table: missing");
    }
    try {
        // The table outlives the failed insert; the prepared insert below needs it.
        db.exec("CREATE TABLE t (v INTEGER NOT NULL); INSERT INTO t VALUES (NULL)");
        FAIL();
    } catch (const SQLite::Error& e) {
        EXPECT_EQ(e.text(), "NOT NULL constraint failed: t.v");
    }
    SQLite::Statement insert(db.handle(), "INSERT INTO t VALUES (?)");
    insert.bindNull(1);
    // Preparing and binding NULL succeed; the constraint is checked only when the insert executes.
    EXPECT_THROW(insert.run(), SQLite::Error);
}

}  // namespace
