/*
 * Thin wrappers over the SQLite C API that turn each non-OK code into an Error carrying the
 * connection's message. prepare hands back an owning Statement. bind_text, bind_int64, step and
 * run act on a raw statement and find its connection through sqlite3_db_handle only when they need
 * to report an error.
 */
#include "sqlite.h"

namespace nolu::storage::sqlite {

Error last_error(sqlite3* db) {
    // A null connection has no message to read, so a fixed out-of-memory text is used instead.
    char const* message = db ? sqlite3_errmsg(db) : nullptr;
    return Error { message ? message : "SQLiteのメモリ不足" };
}

Result<void> execute_batch(sqlite3* db, char const* sql) {
    char* message = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &message) == SQLITE_OK) return {};
    // The conditional yields a std::string, so SQLite's text is copied before sqlite3_free
    // releases it. Without exec's own message, the connection's latest error is used.
    Error error { message ? message : last_error(db).message };
    sqlite3_free(message);
    return error;
}

Result<Statement> prepare(sqlite3* db, std::string_view sql) {
    sqlite3_stmt* raw = nullptr;
    int const code = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
    // Wrapping the handle before the code is checked means that whatever handle SQLite returned is
    // also finalized on the error path.
    Statement statement(raw);
    if (code != SQLITE_OK) return last_error(db);
    return statement;
}

Result<void> bind_text(sqlite3_stmt* statement, int index, std::string_view text) {
    // A null pointer would bind NULL, so an empty view without storage still binds "".
    // SQLITE_TRANSIENT: SQLite copies the bytes, so the caller's buffer may go away.
    char const* bytes = text.data() ? text.data() : "";
    int const code = sqlite3_bind_text64(statement, index, bytes, text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    if (code != SQLITE_OK) return last_error(sqlite3_db_handle(statement));
    return {};
}

Result<void> bind_int64(sqlite3_stmt* statement, int index, std::int64_t value) {
    if (sqlite3_bind_int64(statement, index, value) != SQLITE_OK) return last_error(sqlite3_db_handle(statement));
    return {};
}

Result<Step> step(sqlite3_stmt* statement) {
    switch (sqlite3_step(statement)) {
    case SQLITE_ROW: return Step::Row;
    case SQLITE_DONE: return Step::Done;
    default: return last_error(sqlite3_db_handle(statement));
    }
}

Result<void> run(sqlite3_stmt* statement) {
    for (;;) {
        auto stepped = step(statement);
        // Any rows a statement does return are stepped past and dropped. A busy database or any
        // other non-row, non-done code ends the loop as an error.
        if (!stepped) return stepped.error();
        if (*stepped == Step::Done) return {};
    }
}

}
