/*
 * Gives a test its own folder and database, builds the edits sent to it, and reads or changes the
 * stored rows directly. open_library puts its file in a new scratch_dir folder; term and rule fill
 * the payload of a mutation, and request wraps that with an operation id and the revision it
 * expects. rows and execute take a file path and use a SQLite connection of their own, opened and
 * closed within the call, so they bypass the repository.
 */
#pragma once
// Shared helpers of the dictionary tests: scratch folders, a database in
// one, records with sensible defaults and a raw look into a database file.

#include <sqlite3.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "contracts/vocabulary_mutation.h"
#include "vocabulary/v2.h"

namespace vocabulary_test {

using namespace quillory_contracts;

// The process id keeps parallel test processes apart and the counter keeps calls within one
// process apart: in process 812, two first calls with "merge" give merge-812-0 and merge-812-1.
inline std::filesystem::path scratch_dir(const std::string& name) {
    static std::atomic<int> counter{0};
    const char* root = std::getenv("QUILLORY_TEST_TMP");
    std::filesystem::path dir = std::filesystem::path(root ? root : "/tmp") / "vocabulary" /
                                (name + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    // Process ids get reused, so a folder of the same name may remain from an earlier run.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

// A new dictionary database in a scratch folder. A failure to open it fails
// the test, and the throw of value() ends it.
inline std::shared_ptr<vocabulary::VocabularyV2Repository> open_library(const std::string& name) {
    auto opened = vocabulary::VocabularyV2Repository::open(scratch_dir(name) / "vocabulary-v2.sqlite3");
    EXPECT_TRUE(opened) << (opened ? "" : opened.error());
    return opened.value();
}

inline VocabularyTerm term(std::string spelling) {
    VocabularyTerm t;
    t.preferred_spelling = std::move(spelling);
    t.enabled = true;
    t.recognition_hint = true;
    return t;
}

inline VocabularyRule rule(std::string original, std::string replacement,
                           VocabularyMatchMode mode = VocabularyMatchMode::literal, bool case_sensitive = false) {
    VocabularyRule r;
    r.original = std::move(original);
    r.replacement = std::move(replacement);
    // Copied from the field, because the parameter has already been moved from.
    r.name = r.original;
    r.match_mode = mode;
    r.case_sensitive = case_sensitive;
    r.enabled = true;
    r.provenance = "manual";
    return r;
}

// Each call draws a new operation id, so repeating one operation means sending the same returned
// object again.
inline VocabularyMutationRequest request(std::uint64_t revision, VocabularyMutation::Variant mutation) {
    VocabularyMutationRequest r;
    r.operation_id = vocabulary::v2::uuid();
    r.expected_revision = revision;
    r.mutation.value = std::move(mutation);
    return r;
}

// Every row of `sql` as one text per row, columns joined by '|'.
inline std::vector<std::string> rows(const std::filesystem::path& db_path, const std::string& sql) {
    sqlite3* db = nullptr;
    std::vector<std::string> out;
    // Read-only also means that a missing file is an error and is not created empty.
    if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        // SQLite can hand out a handle even when opening fails, and it still has to be closed.
        sqlite3_close(db);
        ADD_FAILURE() << "cannot open " << db_path;
        return out;
    }
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
        ADD_FAILURE() << sqlite3_errmsg(db);
    }
    // After a failed prepare the statement is null: the loop is skipped and the result is empty.
    while (statement && sqlite3_step(statement) == SQLITE_ROW) {
        std::string row;
        for (int c = 0; c < sqlite3_column_count(statement); ++c) {
            if (c) row += '|';
            const auto* text = sqlite3_column_text(statement, c);
            // A row of 7, NULL and 'a' becomes "7|NULL|a", so a NULL column reads the same as the
            // text 'NULL'.
            row += text ? reinterpret_cast<const char*>(text) : "NULL";
        }
        out.push_back(row);
    }
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return out;
}

// ASSERT_EQ needs a void function and leaves only this one, so the calling test goes on after a
// failed open.
inline void execute(const std::filesystem::path& db_path, const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(db_path.c_str(), &db), SQLITE_OK);
    char* message = nullptr;
    const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message);
    EXPECT_EQ(rc, SQLITE_OK) << (message ? message : "");
    sqlite3_free(message);
    sqlite3_close(db);
}

}  // namespace vocabulary_test
