// SQLite from Debian works through our build: a real file, a prepared
// statement with bound parameters, a transaction that rolls back.
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

TEST(SqliteSmoke, PreparedStatementsAndRollbackOnARealFile) {
    const char *base = std::getenv("QUILLORY_TEST_TMP");
    const auto dir = std::filesystem::path(base ? base : "/tmp") / "sqlite_smoke";
    std::filesystem::create_directories(dir);
    const auto path = (dir / "smoke.sqlite3").string();
    // A file left by an earlier run would already hold the table, and CREATE TABLE would fail.
    std::filesystem::remove(path);

    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE terms (id INTEGER PRIMARY KEY, text TEXT NOT NULL)",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);

    sqlite3_stmt *insert = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "INSERT INTO terms (text) VALUES (?1)", -1, &insert, nullptr),
              SQLITE_OK);
    // A value that would break a statement built by string concatenation.
    const std::string hostile = "O'Brien'); DROP TABLE terms; --";
    // Parameters count from 1, and a length of -1 means up to the terminating zero.
    // SQLITE_TRANSIENT makes SQLite take its own copy of the text.
    sqlite3_bind_text(insert, 1, hostile.c_str(), -1, SQLITE_TRANSIENT);
    ASSERT_EQ(sqlite3_step(insert), SQLITE_DONE);
    sqlite3_finalize(insert);

    // One call runs all three statements; the row exists only inside the transaction.
    ASSERT_EQ(sqlite3_exec(db, "BEGIN; INSERT INTO terms (text) VALUES ('gone'); ROLLBACK;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);

    sqlite3_stmt *query = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT text FROM terms", -1, &query, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(query), SQLITE_ROW);
    // The returned pointer is valid only until the next step or finalize, so the text is compared
    // before stepping on.
    EXPECT_EQ(reinterpret_cast<const char *>(sqlite3_column_text(query, 0)), hostile);
    // No second row: the insert was rolled back, and the bound text was stored as plain data.
    EXPECT_EQ(sqlite3_step(query), SQLITE_DONE);
    // Statements are finalized before the close, since `sqlite3_close` refuses a connection that
    // still has open ones.
    sqlite3_finalize(query);
    sqlite3_close(db);
}

}  // namespace
