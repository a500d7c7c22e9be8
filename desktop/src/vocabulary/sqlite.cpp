/*
 * Wraps SQLite's C calls in owning objects, so that statements are finalized and connections
 * closed when their owners go away. A connection is opened, prepares statements, and each
 * statement is bound, stepped and then read column by column. Failures come back as false, an
 * empty optional or SQLite's result code rather than as exceptions.
 */
#include "vocabulary/sqlite.h"

#include <sqlite3.h>

namespace vocabulary::sqlite {

void Statement::Finalize::operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }

bool Statement::bind(int index, std::string_view text) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the view may point at a
    // temporary that is gone before step().
    return sqlite3_bind_text64(statement_.get(), index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8) ==
           SQLITE_OK;
}

bool Statement::bind(int index, std::int64_t value) {
    return sqlite3_bind_int64(statement_.get(), index, value) == SQLITE_OK;
}

std::expected<bool, int> Statement::step() {
    const int rc = sqlite3_step(statement_.get());
    if (rc == SQLITE_ROW) {
        return true;
    }
    if (rc == SQLITE_DONE) {
        return false;
    }
    return std::unexpected(rc);
}

std::string Statement::text(int column) const {
    // The text call comes first because it may convert the value to UTF-8; the byte count then
    // describes that converted form.
    const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(statement_.get(), column));
    const int size = sqlite3_column_bytes(statement_.get(), column);
    return data == nullptr ? std::string() : std::string(data, static_cast<std::size_t>(size));
}

std::int64_t Statement::integer(int column) const { return sqlite3_column_int64(statement_.get(), column); }

bool Statement::is_null(int column) const { return sqlite3_column_type(statement_.get(), column) == SQLITE_NULL; }

// With statements still open, sqlite3_close_v2 delays the real close until the last one is
// finalized, so a Statement may outlive its Connection.
void Connection::Close::operator()(sqlite3* db) const { sqlite3_close_v2(db); }

std::optional<Connection> Connection::open(const std::filesystem::path& path) {
    sqlite3* db = nullptr;
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
    // URI names are on, so a relative name such as "file:x?mode=memory" would
    // be read as a URI; an absolute path never is.
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
    if (ec) {
        return std::nullopt;
    }
    const int rc = sqlite3_open_v2(absolute.c_str(), &db, flags, nullptr);
    Connection connection;
    // Ownership is taken before the result is checked, since a failed open can still hand back a
    // handle that must be closed.
    connection.db_.reset(db);
    if (rc != SQLITE_OK) {
        return std::nullopt;
    }
    return connection;
}

bool Connection::execute(const char* sql) { return sqlite3_exec(db_.get(), sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

std::optional<Statement> Connection::prepare(std::string_view sql) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db_.get(), sql.data(), static_cast<int>(sql.size()), &statement, nullptr) != SQLITE_OK) {
        sqlite3_finalize(statement);
        return std::nullopt;
    }
    return Statement(statement);
}

bool Connection::busy_timeout(int milliseconds) { return sqlite3_busy_timeout(db_.get(), milliseconds) == SQLITE_OK; }

std::int64_t Connection::changes() const { return sqlite3_changes64(db_.get()); }

}  // namespace vocabulary::sqlite
