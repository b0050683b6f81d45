#pragma once
// Helpers shared by the history tests: a second, raw SQLite connection to the same file
// (as another program would hold it) and short ways to look at results.
#include "storage/history.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace nolu::test {

struct CloseDatabase {
    void operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }
};
using RawDatabase = std::unique_ptr<sqlite3, CloseDatabase>;

inline RawDatabase open_raw(std::filesystem::path const& file) {
    sqlite3* raw = nullptr;
    int const code = sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    RawDatabase db(raw);
    EXPECT_EQ(code, SQLITE_OK) << (raw ? sqlite3_errmsg(raw) : "no handle");
    return db;
}

// Runs `sql`; fails the test on an error.
inline void exec(sqlite3* db, std::string const& sql) {
    char* message = nullptr;
    int const code = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message);
    EXPECT_EQ(code, SQLITE_OK) << sql << ": " << (message ? message : "");
    sqlite3_free(message);
}

// The first column of the first row as text ("" when there is none).
inline std::string query_text(sqlite3* db, std::string const& sql) {
    sqlite3_stmt* statement = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    std::string value;
    if (statement && sqlite3_step(statement) == SQLITE_ROW && sqlite3_column_text(statement, 0))
        value = reinterpret_cast<char const*>(sqlite3_column_text(statement, 0));
    sqlite3_finalize(statement);
    return value;
}

// Adds `count` rows "row 1".."row count" (app "app", a fixed time) in one transaction.
inline void insert_rows(sqlite3* db, int count) {
    exec(db, "BEGIN; WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < "
            + std::to_string(count) + ") INSERT INTO history (text, app, created_at) "
            "SELECT 'row ' || i, 'app', '2024-05-06 07:08:09' FROM n; COMMIT;");
}

inline std::vector<std::int64_t> ids_of(std::vector<storage::HistoryEntry> const& entries) {
    std::vector<std::int64_t> ids;
    for (auto const& entry : entries) ids.push_back(entry.id);
    return ids;
}

// Opens a store or fails the test.
inline std::unique_ptr<storage::HistoryStore> open_store(std::filesystem::path const& file) {
    auto store = storage::HistoryStore::open(file);
    if (!store) {
        ADD_FAILURE() << store.error().message;
        return nullptr;
    }
    return std::move(*store);
}

}
