#pragma once
// Internal to the storage module: the pieces of the history store shared by its files.
#include "history.h"
#include "sqlite.h"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace nolu::storage {

// Column 0 as a 64-bit integer, columns 1-3 as texts; any other storage type is an
// error. Bytes that are not UTF-8 become U+FFFD.
Result<HistoryEntry> read_history_row(sqlite3_stmt* row);

// The LIKE pattern that matches `query` as a literal substring with ESCAPE '\'.
std::string like_pattern(std::string_view query);

// Appends csv_field(text) to `out` without a temporary.
void append_csv_field(std::string& out, std::string_view text);
// The whole CSV file: byte-order mark, header, then one line per entry in list order.
std::string csv_content(std::vector<HistoryEntry> const& entries);
// Replaces `file` by a new owner-only file holding `content`; on failure nothing is left
// behind and an older `file` stays as it was.
Result<void> write_csv_file(std::filesystem::path const& file, std::string_view content);

}
