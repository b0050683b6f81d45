/*
 * Holds the one process-wide history store behind an atomic pointer and turns each history command
 * into a call on it. open_history_db creates the config directory, opens history.db and publishes
 * the store once. Every later command loads the pointer and fails with the not-initialised message
 * while it is still null. Store errors pass through unchanged, and list results become a JSON
 * array here.
 */
#include "history_internal.h"

#include "config/config.h"
#include "core/log.h"

#include <atomic>
#include <system_error>

namespace nolu::storage {
namespace {

constexpr char const* NOT_INITIALISED = "履歴DBが未初期化";

// `history_db`. Set at most once and never emptied: the store is deliberately never
// freed, so a detached dictation thread still running at exit never sees it go away.
std::atomic<HistoryStore*> g_history_db { nullptr };

Result<HistoryStore*> history_db() {
    // Acquire pairs with the acq_rel exchange in set_history_db, so a thread that sees the pointer
    // also sees the fully opened store.
    HistoryStore* store = g_history_db.load(std::memory_order_acquire);
    if (store == nullptr) return Error { NOT_INITIALISED };
    return store;
}

Result<void> set_history_db(std::unique_ptr<HistoryStore> store) {
    HistoryStore* expected = nullptr;
    // Only a null slot is replaced, so a second successful open is refused rather than swapping
    // out a store other threads may be using.
    if (!g_history_db.compare_exchange_strong(expected, store.get(), std::memory_order_acq_rel))
        return Error { "履歴DBは既に初期化済み" };  // `store` closes the new connection
    // Ownership moves to the slot only after the exchange succeeded; from here the pointer is
    // never deleted.
    store.release();
    return {};
}

Result<void> open_into_slot() {
    std::filesystem::path const dir = config::config_dir();
    if (auto error = config::create_private_directories(dir))
        return Error { "履歴ディレクトリ作成失敗: " + error.message() };
    std::filesystem::path const file = dir / "history.db";
    auto store = HistoryStore::open(file);
    if (!store) return store.error();
    log::info("[history] DB: {}", file.string());
    return set_history_db(std::move(*store));
}

}

void to_json(nlohmann::ordered_json& json, HistoryEntry const& entry) {
    json = nlohmann::ordered_json {
        { "id", entry.id },
        { "text", entry.text },
        { "app", entry.app },
        { "created_at", entry.created_at },
    };
}

void open_history_db() {
    if (auto opened = open_into_slot(); !opened)
        log::warn("[history] 初期化失敗（履歴は無効）: {}", opened.error().message);
}

Result<void> insert_history_entry(std::string_view text, std::string_view app) {
    auto store = history_db();
    if (!store) return store.error();
    return (*store)->insert(text, app);
}

Result<std::vector<HistoryEntry>> history_search(std::string_view query, std::int64_t limit) {
    auto store = history_db();
    if (!store) return store.error();
    return (*store)->search(query, limit);
}

Result<nlohmann::ordered_json> respond_history_entries(Result<std::vector<HistoryEntry>> entries) {
    if (!entries) return entries.error();
    auto array = nlohmann::ordered_json::array();
    for (auto const& entry : *entries) array.push_back(entry);
    return array;
}

Result<nlohmann::ordered_json> history_list(std::string_view query, std::optional<std::int64_t> limit) {
    // A missing limit becomes 200; the store then clamps it, so 0 asks for 1 row and 5000 for
    // 1000.
    return respond_history_entries(history_search(query, limit.value_or(HISTORY_LIST_DEFAULT_LIMIT)));
}

Result<void> history_delete(std::int64_t id) {
    auto store = history_db();
    if (!store) return store.error();
    return (*store)->remove(id);
}

Result<void> history_clear() {
    auto store = history_db();
    if (!store) return store.error();
    return (*store)->clear();
}

Result<std::string> history_export_csv(std::string_view query, std::string_view stamp) {
    auto store = history_db();
    if (!store) return store.error();
    return (*store)->export_csv(query, stamp, std::filesystem::path(config::config_dir()) / "exports");
}

}
