// The history with 100,000 dictations of realistic length (30-300 characters, Japanese
// mixed with ASCII): a search as the History screen makes it, and the export of all rows.
#include "storage/history.h"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr int ROWS = 100000;

// Japanese phrases are mixed with ASCII ones, so row texts combine multi-byte and single-byte
// characters.
char const* const PHRASES[] = {
    "今日の会議は午後三時からです。", "資料を確認してから返信します。", "よろしくお願いいたします。",
    "来週の予定を調整させてください。", "ありがとうございます、助かりました。", "念のため共有しておきます。",
    "お疲れさまです。", "進捗はおおむね順調です。", "少し遅れて参加します。", "了解しました。",
    "明日までに修正版を送ります。", "この件は一度持ち帰って検討します。", "ご確認のほどお願いします。",
    "Please review the pull request ", "deploy to staging ", "meeting notes ", "TODO: fix the build ",
    "version 2.3.1 ", "https://example.com/docs ", "CPU 使用率が 80% を超えました。", "snake_case_name ",
};
char const* const APPS[] = { "firefox", "Slack", "code", "org.gnome.Terminal", "gedit", "thunderbird", "" };
// A word that almost never occurs, so the search reads every row (its worst case).
char const* const RARE = "見積書";

// Counts UTF-8 characters by skipping continuation bytes (10xxxxxx). A three-byte character counts
// once and an ASCII letter counts once.
std::size_t chars_of(std::string const& text) {
    std::size_t count = 0;
    for (unsigned char c : text) count += (c & 0xC0) != 0x80;
    return count;
}

// Writes straight into the file whose table open_history_db has already created. All 100,000
// inserts run inside one BEGIN/COMMIT, so SQLite commits once instead of once per row.
void fill(std::filesystem::path const& file) {
    sqlite3* db = nullptr;
    sqlite3_open(file.c_str(), &db);
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO history (text, app, created_at) VALUES (?1, ?2, ?3)", -1, &insert, nullptr);
    // The fixed seed makes every run build the same rows.
    std::mt19937 random(42);
    std::uniform_int_distribution<std::size_t> length(30, 300);
    std::uniform_int_distribution<std::size_t> phrase(0, std::size(PHRASES) - 1);
    std::uniform_int_distribution<std::size_t> app(0, std::size(APPS) - 1);
    for (int i = 0; i < ROWS; ++i) {
        std::size_t const target = length(random);
        std::string text;
        while (chars_of(text) < target) text += PHRASES[phrase(random)];
        // Rows 0, 5000, …, 95000 get the rare word, which makes 20 rows in all.
        if (i % 5000 == 0) text += RARE;
        char stamp[32];
        // The month cycles through 1–12 and the day through 1–28, so every stamp is a valid date.
        // For example, i = 12345 gives minute 45 and second 86415 % 60 = 15.
        std::snprintf(stamp, sizeof stamp, "2024-%02d-%02d %02d:%02d:%02d", 1 + i / 9000 % 12, 1 + i / 300 % 28,
            i / 60 % 24, i % 60, i * 7 % 60);
        sqlite3_bind_text(insert, 1, text.c_str(), -1, SQLITE_TRANSIENT);
        // The APPS entries are literals that outlive the statement, so SQLITE_STATIC needs no
        // copy. The row text and stamp change every row, so they use SQLITE_TRANSIENT.
        sqlite3_bind_text(insert, 2, APPS[app(random)], -1, SQLITE_STATIC);
        sqlite3_bind_text(insert, 3, stamp, -1, SQLITE_TRANSIENT);
        sqlite3_step(insert);
        // Resetting lets the one prepared statement serve every row.
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
}

void search(benchmark::State& state, char const* query) {
    std::size_t found = 0;
    for (auto _ : state) {
        // The limit of 200 matches the search the History screen makes. The entries counter
        // reports the size of the last result.
        auto listed = nolu::storage::history_list(query, 200);
        if (!listed) {
            state.SkipWithError(listed.error().message.c_str());
            return;
        }
        found = listed->size();
        benchmark::DoNotOptimize(listed);
    }
    state.counters["entries"] = static_cast<double>(found);
}

void BM_HistoryListCommonWord(benchmark::State& state) { search(state, "会議"); }
void BM_HistoryListRareWord(benchmark::State& state) { search(state, RARE); }

void BM_HistoryExportAll(benchmark::State& state) {
    std::uintmax_t bytes = 0;
    for (auto _ : state) {
        auto path = nolu::storage::history_export_csv("", "bench");
        if (!path) {
            state.SkipWithError(path.error().message.c_str());
            return;
        }
        // Only the last export's file size is kept, reported in MB.
        bytes = std::filesystem::file_size(*path);
    }
    state.counters["file_MB"] = static_cast<double>(bytes) / 1e6;
}

BENCHMARK(BM_HistoryListCommonWord)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HistoryListRareWord)->Unit(benchmark::kMillisecond);
// Each export writes every row, so the run is held to five iterations.
BENCHMARK(BM_HistoryExportAll)->Unit(benchmark::kMillisecond)->Iterations(5);

}

int main(int argc, char** argv) {
    std::string base = (std::filesystem::temp_directory_path() / "nolu-history-bench-XXXXXX").string();
    // mkdtemp fills in the name inside the string's own buffer.
    if (::mkdtemp(base.data()) == nullptr) return 1;
    std::filesystem::path const home = base;
    ::setenv("HOME", home.c_str(), 1);
    ::unsetenv("USERPROFILE");
    nolu::storage::open_history_db();  // creates the table
    fill(home / ".nolu" / "history.db");

    // Filling finishes before the benchmarks start, so none of it is timed.
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ignored;
    // The error_code overload keeps a failed cleanup from throwing.
    std::filesystem::remove_all(home, ignored);
    return 0;
}
