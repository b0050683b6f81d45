#pragma once
// Internal to the storage module: owners for SQLite handles and the few calls the
// history store makes, each turning a failure into the database's own error text.
#include "core/result.h"
#include "core/unique_fd.h"

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace nolu::storage::sqlite {

using Database = std::unique_ptr<sqlite3, ReleaseWith<sqlite3_close_v2>>;
using Statement = std::unique_ptr<sqlite3_stmt, ReleaseWith<sqlite3_finalize>>;

// The connection's latest error text.
Error last_error(sqlite3* db);

// Runs every statement of `sql` in turn; result rows are accepted and ignored.
Result<void> execute_batch(sqlite3* db, char const* sql);
Result<Statement> prepare(sqlite3* db, std::string_view sql);

Result<void> bind_text(sqlite3_stmt* statement, int index, std::string_view text);
Result<void> bind_int64(sqlite3_stmt* statement, int index, std::int64_t value);

enum class Step { Row, Done };
Result<Step> step(sqlite3_stmt* statement);
// Steps a statement that returns no rows until it is done.
Result<void> run(sqlite3_stmt* statement);

// Resets a kept statement and clears its bindings when the use ends, on every path,
// so the next use starts clean and no read lock stays behind.
class StatementUse {
public:
    explicit StatementUse(sqlite3_stmt* statement) noexcept : m_statement(statement) {}
    ~StatementUse() {
        sqlite3_reset(m_statement);
        sqlite3_clear_bindings(m_statement);
    }
    StatementUse(StatementUse const&) = delete;
    StatementUse& operator=(StatementUse const&) = delete;
    sqlite3_stmt* get() const noexcept { return m_statement; }

private:
    sqlite3_stmt* m_statement;
};

}
