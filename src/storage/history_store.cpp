/*
 * Owns the SQLite connection behind the history store: opening the file owner-only, the schema,
 * and the insert, search, delete, clear and CSV export queries. Every query runs inside the
 * connection's HistoryLock, which turns an exception into a lasting failure of the store. The two
 * SELECTs and the clear statement are prepared once and kept in the Connection; insert and delete
 * prepare a fresh statement each call. Export reuses the search query before writing the CSV.
 */
#include "history_internal.h"
#include "history_lock.h"

#include "config/config.h"
#include "core/unique_fd.h"
#include "core/utf8.h"

#include <fmt/format.h>

#include <algorithm>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>

namespace nolu::storage {
namespace {

// SQLite keeps the text of CREATE statements, so the layout here is what the file holds.
constexpr char const* SCHEMA_SQL =
    "PRAGMA journal_mode = WAL;\n"
    "         CREATE TABLE IF NOT EXISTS history (\n"
    "             id         INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "             text       TEXT NOT NULL,\n"
    "             app        TEXT NOT NULL DEFAULT '',\n"
    "             created_at TEXT NOT NULL\n"
    "         );\n"
    "         CREATE INDEX IF NOT EXISTS idx_history_created_at ON history(created_at DESC);";

// created_at is filled by SQLite from its own clock in local time, as "YYYY-MM-DD HH:MM:SS", so
// callers cannot set it.
constexpr std::string_view INSERT_SQL =
    "INSERT INTO history (text, app, created_at)\n"
    "             VALUES (?1, ?2, datetime('now','localtime'))";
// Newest first is ordered by id, not by created_at, so rows keep insertion order even if the local
// clock moves back.
constexpr std::string_view SELECT_RECENT_SQL =
    "SELECT id, text, app, created_at FROM history\n"
    "                 ORDER BY id DESC LIMIT ?1";
// The one pattern ?1 is tested against both columns; SQLite's LIKE ignores case only for ASCII
// letters, so other letters must match exactly.
constexpr std::string_view SELECT_MATCHING_SQL =
    "SELECT id, text, app, created_at FROM history\n"
    "                 WHERE text LIKE ?1 ESCAPE '\\' OR app LIKE ?1 ESCAPE '\\'\n"
    "                 ORDER BY id DESC LIMIT ?2";
constexpr std::string_view DELETE_SQL = "DELETE FROM history WHERE id = ?1";
constexpr std::string_view CLEAR_SQL = "DELETE FROM history";

constexpr std::int64_t SEARCH_MAX_ROWS = 1000;

char const* storage_type_name(int type) {
    switch (type) {
    case SQLITE_INTEGER: return "INTEGER";
    case SQLITE_FLOAT: return "REAL";
    case SQLITE_TEXT: return "TEXT";
    case SQLITE_BLOB: return "BLOB";
    default: return "NULL";
    }
}

Error column_type_error(sqlite3_stmt* row, int column, int expected) {
    char const* name = sqlite3_column_name(row, column);
    return Error { fmt::format("履歴の行を読めません: 列 {} が {} です（{} が必要）", name ? name : "?",
        storage_type_name(sqlite3_column_type(row, column)), storage_type_name(expected)) };
}

Result<std::string> read_text(sqlite3_stmt* row, int column) {
    // The type is checked first so that sqlite3_column_text never converts a number or blob into
    // text.
    if (sqlite3_column_type(row, column) != SQLITE_TEXT) return column_type_error(row, column, SQLITE_TEXT);
    auto const* bytes = reinterpret_cast<char const*>(sqlite3_column_text(row, column));
    if (bytes == nullptr) return sqlite::last_error(sqlite3_db_handle(row));  // out of memory
    // The length comes from sqlite3_column_bytes, so text holding NUL bytes is kept whole rather
    // than cut at the first one.
    return utf8::decode_lossy(std::string_view(bytes, static_cast<std::size_t>(sqlite3_column_bytes(row, column))));
}

// SQLite creates the database 0644 and gives its -wal and -shm files the database's mode
// when it creates them. The file is made (or made again) owner-only before SQLite opens
// it, and so are the other two when an earlier run left them. Best effort: whatever
// fails here, SQLite's own open reports.
void make_files_owner_only(std::filesystem::path const& file) {
    // O_NOFOLLOW makes the open fail on a symbolic link, so no mode is changed through a link; the
    // 0600 mode applies only when the file is created here.
    UniqueFd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR));
    if (!fd) return;
    (void)::fchmod(fd.get(), S_IRUSR | S_IWUSR);
    // An existing database keeps its old mode through open, so the fchmod above narrows it too; a
    // missing -wal or -shm file only makes fchmodat fail quietly.
    for (char const* suffix : { "-wal", "-shm" }) {
        std::filesystem::path beside = file;
        beside += suffix;
        (void)::fchmodat(AT_FDCWD, beside.c_str(), S_IRUSR | S_IWUSR, AT_SYMLINK_NOFOLLOW);
    }
}

}

Result<HistoryEntry> read_history_row(sqlite3_stmt* row) {
    if (sqlite3_column_type(row, 0) != SQLITE_INTEGER) return column_type_error(row, 0, SQLITE_INTEGER);
    HistoryEntry entry;
    entry.id = sqlite3_column_int64(row, 0);
    // Pointers in column order let one loop fill the three text fields: column 1 to text, 2 to
    // app, 3 to created_at.
    std::string* const texts[] = { &entry.text, &entry.app, &entry.created_at };
    for (int column = 1; column <= 3; ++column) {
        auto text = read_text(row, column);
        if (!text) return text.error();
        *texts[column - 1] = std::move(*text);
    }
    return entry;
}

// Backslash, percent and underscore are escaped so they match themselves: the query 50%_ becomes
// %50\%\_%.
std::string like_pattern(std::string_view query) {
    std::string pattern = "%";
    for (char c : query) {
        if (c == '\\' || c == '%' || c == '_') pattern += '\\';
        pattern += c;
    }
    pattern += '%';
    return pattern;
}

struct HistoryStore::Connection {
    Connection(sqlite::Database database) : db(std::move(database)) {}

    // The statement for `sql`, prepared at its first use and kept for the next ones.
    Result<sqlite3_stmt*> kept(sqlite::Statement& slot, std::string_view sql) {
        // An empty slot means not yet prepared or an earlier preparation failed; a failure leaves
        // it empty, so the next call tries again.
        if (!slot) {
            auto prepared = sqlite::prepare(db.get(), sql);
            if (!prepared) return prepared.error();
            slot = std::move(*prepared);
        }
        return slot.get();
    }

    // Declared first so that it is destroyed after the statements.
    sqlite::Database db;
    sqlite::Statement select_recent;
    sqlite::Statement select_matching;
    sqlite::Statement clear;
    HistoryLock lock;
};

HistoryStore::HistoryStore(std::filesystem::path file, std::unique_ptr<Connection> connection)
    : m_file(std::move(file)), m_connection(std::move(connection)) {}

HistoryStore::~HistoryStore() = default;

Result<std::unique_ptr<HistoryStore>> HistoryStore::open(std::filesystem::path const& file) {
    // SQLite's own mutex is off because the store's lock already serialises every use.
    int const flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
    make_files_owner_only(file);
    sqlite3* raw = nullptr;
    int const code = sqlite3_open_v2(file.c_str(), &raw, flags, nullptr);
    sqlite::Database db(raw);  // owned before the check: a failed open still returns a handle
    if (code != SQLITE_OK) return Error { "履歴DBを開けません: " + sqlite::last_error(db.get()).message };
    // Extended result codes are turned on for this connection; the busy timeout lets a statement
    // retry for up to 5000 ms while another connection holds the database lock.
    sqlite3_extended_result_codes(db.get(), 1);
    sqlite3_busy_timeout(db.get(), 5000);
    // The batch also switches the file to WAL mode; any failure here returns before a store is
    // built, so no half-set-up store is ever returned.
    if (auto created = sqlite::execute_batch(db.get(), SCHEMA_SQL); !created)
        return Error { "履歴テーブル作成失敗: " + created.error().message };
    return std::unique_ptr<HistoryStore>(new HistoryStore(file, std::make_unique<Connection>(std::move(db))));
}

Result<void> HistoryStore::insert(std::string_view text, std::string_view app) {
    return m_connection->lock.with_lock([&]() -> Result<void> {
        auto statement = sqlite::prepare(m_connection->db.get(), INSERT_SQL);
        if (!statement) return statement.error();
        if (auto bound = sqlite::bind_text(statement->get(), 1, text); !bound) return bound;
        if (auto bound = sqlite::bind_text(statement->get(), 2, app); !bound) return bound;
        return sqlite::run(statement->get());
    });
}

Result<std::vector<HistoryEntry>> HistoryStore::search(std::string_view query, std::int64_t limit) {
    // Clamping example: 0 becomes 1 and 5000 becomes 1000; a negative limit also becomes 1, so
    // SQLite never sees a negative LIMIT, which it reads as no limit.
    return select(query, std::clamp<std::int64_t>(limit, 1, SEARCH_MAX_ROWS));
}

Result<std::vector<HistoryEntry>> HistoryStore::select(std::string_view query, std::int64_t limit) {
    // Trimmed before taking the lock; a query that trims to nothing counts as blank and lists the
    // newest rows.
    std::string_view const trimmed = utf8::trim(query);
    return m_connection->lock.with_lock([&]() -> Result<std::vector<HistoryEntry>> {
        Connection& connection = *m_connection;
        bool const is_blank = trimmed.empty();
        auto statement = is_blank ? connection.kept(connection.select_recent, SELECT_RECENT_SQL)
                                  : connection.kept(connection.select_matching, SELECT_MATCHING_SQL);
        if (!statement) return statement.error();
        sqlite::StatementUse use(*statement);
        if (is_blank) {
            if (auto bound = sqlite::bind_int64(use.get(), 1, limit); !bound) return bound.error();
        } else {
            if (auto bound = sqlite::bind_text(use.get(), 1, like_pattern(trimmed)); !bound) return bound.error();
            if (auto bound = sqlite::bind_int64(use.get(), 2, limit); !bound) return bound.error();
        }
        std::vector<HistoryEntry> entries;
        // Any unreadable row aborts the whole result instead of returning the rows read before it.
        for (;;) {
            auto stepped = sqlite::step(use.get());
            if (!stepped) return stepped.error();
            if (*stepped == sqlite::Step::Done) return entries;
            auto entry = read_history_row(use.get());
            if (!entry) return entry.error();
            entries.push_back(std::move(*entry));
        }
    });
}

Result<void> HistoryStore::remove(std::int64_t id) {
    return m_connection->lock.with_lock([&]() -> Result<void> {
        auto statement = sqlite::prepare(m_connection->db.get(), DELETE_SQL);
        if (!statement) return statement.error();
        if (auto bound = sqlite::bind_int64(statement->get(), 1, id); !bound) return bound;
        return sqlite::run(statement->get());
    });
}

Result<void> HistoryStore::clear() {
    return m_connection->lock.with_lock([&]() -> Result<void> {
        auto statement = m_connection->kept(m_connection->clear, CLEAR_SQL);
        if (!statement) return statement.error();
        sqlite::StatementUse use(*statement);
        return sqlite::run(use.get());
    });
}

Result<std::string> HistoryStore::export_csv(std::string_view query, std::string_view stamp,
    std::filesystem::path const& exports_dir) {
    std::string const name = "nolu-history-" + clean_stamp(stamp) + ".csv";
    // select is called without the search clamp, so up to 100,000 newest matches are read, then
    // reversed to oldest first for the file.
    auto entries = select(query, HISTORY_EXPORT_MAX_ROWS);
    if (!entries) return entries.error();
    std::reverse(entries->begin(), entries->end());
    // The directory is created only after the query succeeded, so a failed query leaves nothing on
    // disk.
    if (auto error = config::create_private_directories(exports_dir))
        return Error { "書き出し先の作成に失敗: " + error.message() };
    std::filesystem::path const file = exports_dir / name;
    if (auto written = write_csv_file(file, csv_content(*entries)); !written) return written.error();
    // The path is returned as UTF-8 with invalid bytes replaced, since a file system name may hold
    // any bytes.
    return utf8::decode_lossy(file.string());
}

}
