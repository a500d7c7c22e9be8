#pragma once
// A thin owner of one SQLite connection and its prepared statements. Every
// value reaches SQL as a bound parameter; only fixed statement texts are
// executed directly.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace vocabulary::sqlite {

class Statement {
public:
    Statement() = default;
    explicit Statement(sqlite3_stmt* statement) : statement_(statement) {}

    bool bind(int index, std::string_view text);
    bool bind(int index, std::int64_t value);
    // true: a row is ready; false: done; error: the step failed.
    std::expected<bool, int> step();
    std::string text(int column) const;
    std::int64_t integer(int column) const;
    bool is_null(int column) const;

private:
    struct Finalize {
        void operator()(sqlite3_stmt* statement) const;
    };
    std::unique_ptr<sqlite3_stmt, Finalize> statement_;
};

class Connection {
public:
    // Read-write, created when missing, URI names allowed, no SQLite mutex.
    static std::optional<Connection> open(const std::filesystem::path& path);

    bool execute(const char* sql);
    std::optional<Statement> prepare(std::string_view sql);
    bool busy_timeout(int milliseconds);
    // Rows changed by the most recent INSERT, UPDATE or DELETE.
    std::int64_t changes() const;
    sqlite3* handle() const { return db_.get(); }

private:
    struct Close {
        void operator()(sqlite3* db) const;
    };
    std::unique_ptr<sqlite3, Close> db_;
};

}  // namespace vocabulary::sqlite
