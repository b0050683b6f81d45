#pragma once
// The dictation history: one SQLite file, the process-wide connection `history_db`, and
// the bodies of the history commands. Every failure is a user-readable Japanese message.
#include "core/result.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nolu::storage {

// One history row as the web interface receives it.
struct HistoryEntry {
    std::int64_t id = 0;
    std::string text;
    std::string app;         // window class of the target application; may be empty
    std::string created_at;  // local "YYYY-MM-DD HH:MM:SS", set by the database
    bool operator==(HistoryEntry const&) const = default;
};
// {"id", "text", "app", "created_at"} in this order; `id` as a JSON integer.
void to_json(nlohmann::ordered_json& json, HistoryEntry const& entry);

inline constexpr std::int64_t HISTORY_LIST_DEFAULT_LIMIT = 200;
inline constexpr std::int64_t HISTORY_EXPORT_MAX_ROWS = 100000;

// One history database file and its connection. All operations are serialised by the
// store's own lock, so one store may be used from any thread.
class HistoryStore {
public:
    // Opens (creating when missing) `file` in WAL mode and runs the schema batch.
    static Result<std::unique_ptr<HistoryStore>> open(std::filesystem::path const& file);
    ~HistoryStore();
    HistoryStore(HistoryStore const&) = delete;
    HistoryStore& operator=(HistoryStore const&) = delete;

    std::filesystem::path const& file() const { return m_file; }

    // Adds a row stamped with the local time of the insert.
    Result<void> insert(std::string_view text, std::string_view app);
    // Newest first; `limit` is clamped to 1..1000. A blank query lists everything, any
    // other matches as a literal substring of the text or the class (ASCII case ignored).
    Result<std::vector<HistoryEntry>> search(std::string_view query, std::int64_t limit);
    // Succeeds whether or not the row existed.
    Result<void> remove(std::int64_t id);
    // Deletes every row; ids keep growing afterwards.
    Result<void> clear();
    // Writes the newest 100,000 matches, oldest first, as "nolu-history-{stamp}.csv" in
    // `exports_dir` (created when missing) and returns the file's path.
    Result<std::string> export_csv(std::string_view query, std::string_view stamp,
        std::filesystem::path const& exports_dir);

private:
    struct Connection;
    HistoryStore(std::filesystem::path file, std::unique_ptr<Connection> connection);
    Result<std::vector<HistoryEntry>> select(std::string_view query, std::int64_t limit);

    std::filesystem::path m_file;
    std::unique_ptr<Connection> m_connection;
};

// `history_db`: set once by open_history_db, never emptied. Every function below fails
// with "履歴DBが未初期化" while it is unset.

// Opens config_dir/"history.db" into `history_db`; prints its own progress and failure
// lines, and on failure leaves the program without history.
void open_history_db();

Result<void> insert_history_entry(std::string_view text, std::string_view app);
Result<std::vector<HistoryEntry>> history_search(std::string_view query, std::int64_t limit);

// The entries as a JSON array in list order; an error passes through unchanged.
Result<nlohmann::ordered_json> respond_history_entries(Result<std::vector<HistoryEntry>> entries);

// Command bodies.
Result<nlohmann::ordered_json> history_list(std::string_view query, std::optional<std::int64_t> limit);
Result<void> history_delete(std::int64_t id);
Result<void> history_clear();
// Writes into config_dir/"exports"; returns the written file's path.
Result<std::string> history_export_csv(std::string_view query, std::string_view stamp);

// A double quote, the text with every double quote doubled, a double quote.
std::string csv_field(std::string_view text);
// Keeps ASCII letters, digits, "_" and "-", at most 32 of them; "export" when none is left.
std::string clean_stamp(std::string_view stamp);

}
