/*
 * Tests HistoryStore's open, insert, search, remove and clear against a real SQLite file. A second
 * raw connection from history_fixture.h is used to inspect the schema, add rows of unusual types
 * and hold locks. The fixture opens one store per test on dir/history.db, and its search helper
 * records errors as test failures and returns an empty list so the remaining cases still run.
 * Other tests cover storage type checks on rows, text that is not valid UTF-8, waiting for a lock
 * and timing out, the JSON form of entries, and HistoryLock refusing all use after an exception.
 */
#include "history_fixture.h"
#include "storage/history_lock.h"
#include "support/support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <stdexcept>
#include <thread>

using namespace nolu;
using namespace nolu::test;
using storage::HistoryEntry;
using storage::HistoryStore;

namespace {

class HistoryStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        store = open_store(file);
        ASSERT_TRUE(store);
    }
    void insert(std::string const& text, std::string const& app = "") {
        auto inserted = store->insert(text, app);
        ASSERT_TRUE(inserted) << inserted.error().message;
    }
    std::vector<HistoryEntry> search(std::string const& query, std::int64_t limit = 1000) {
        auto found = store->search(query, limit);
        EXPECT_TRUE(found) << found.error().message;
        // Returns an empty vector on error, so the ids_of comparisons fail with a readable
        // difference instead of stopping.
        return found ? *found : std::vector<HistoryEntry> {};
    }

    TempDir dir;
    std::filesystem::path file = dir / "history.db";
    std::unique_ptr<HistoryStore> store;
};

}

TEST_F(HistoryStoreTest, OpenCreatesWalFileWithTheSchemaTextAsWritten) {
    // Opening alone creates the database file. The -wal file is checked only after the first
    // write.
    EXPECT_TRUE(std::filesystem::exists(file));
    insert("x");
    EXPECT_TRUE(std::filesystem::exists(dir / "history.db-wal"));
    auto raw = open_raw(file);
    EXPECT_EQ(query_text(raw.get(), "PRAGMA journal_mode"), "wal");
    // The schema text is compared byte for byte, indentation and line breaks included, because
    // SQLite keeps a CREATE statement's text as it was executed.
    EXPECT_EQ(query_text(raw.get(), "SELECT sql FROM sqlite_master WHERE name = 'history'"),
        "CREATE TABLE history (\n"
        "             id         INTEGER PRIMARY KEY AUTOINCREMENT,\n"
        "             text       TEXT NOT NULL,\n"
        "             app        TEXT NOT NULL DEFAULT '',\n"
        "             created_at TEXT NOT NULL\n"
        "         )");
    EXPECT_EQ(query_text(raw.get(), "SELECT sql FROM sqlite_master WHERE name = 'idx_history_created_at'"),
        "CREATE INDEX idx_history_created_at ON history(created_at DESC)");
}

TEST_F(HistoryStoreTest, ReopeningKeepsRows) {
    insert("残る", "gedit");
    // Resetting the pointer closes the store before the same file is opened again.
    store.reset();
    store = open_store(file);
    ASSERT_TRUE(store);
    auto rows = search("");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].text, "残る");
    EXPECT_EQ(rows[0].app, "gedit");
}

TEST_F(HistoryStoreTest, InsertStampsTheLocalTimeOfTheInsert) {
    ScopedEnv env;
    env.set("TZ", "JST-9");  // nine hours east of UTC, whatever this machine uses
    ::tzset();
    std::time_t const before = std::time(nullptr);
    insert("いま");
    std::time_t const after = std::time(nullptr);
    auto rows = search("");
    ASSERT_EQ(rows.size(), 1u);
    // Adds nine hours to the epoch time and formats the result as UTC, which gives the JST-9 wall
    // clock whatever zone the machine uses. The stored stamp is checked to lie between the before
    // and after times by string comparison, which works because the format has a fixed width.
    auto local = [](std::time_t t) {
        t += 9 * 3600;
        std::tm parts {};
        ::gmtime_r(&t, &parts);
        char text[32];
        std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts);
        return std::string(text);
    };
    EXPECT_GE(rows[0].created_at, local(before));
    EXPECT_LE(rows[0].created_at, local(after));
}

TEST_F(HistoryStoreTest, SearchMatchesLiteralSubstringsOfTextOrClass) {
    insert("50 apples", "firefox");            // 1
    insert("50% off", "gedit");                // 2
    insert("snake_case name", "code");         // 3
    insert("snakeXcase name", "code");         // 4
    insert("C:\\path\\file", "xterm");         // 5
    insert("C:path", "xterm");                 // 6
    insert("こんにちは世界", "org.gnome.Terminal");  // 7
    insert("Émile", "");                       // 8

    struct Case { std::string query; std::int64_t limit; std::vector<std::int64_t> ids; };
    // Results come newest first. A limit of zero or below still gives one row, and %, _ and
    // backslash are matched as plain characters, not as patterns.
    Case const cases[] = {
        { "", 1000, { 8, 7, 6, 5, 4, 3, 2, 1 } },
        { " \t\xE3\x80\x80 ", 1000, { 8, 7, 6, 5, 4, 3, 2, 1 } },  // blanks only, U+3000 too
        { "", 0, { 8 } },
        { "", -5, { 8 } },
        { "", 3, { 8, 7, 6 } },
        { "50%", 1000, { 2 } },                 // not "50 apples"
        { "%", 1000, { 2 } },
        { "e_c", 1000, { 3 } },                 // "_" is no wildcard
        { "_", 1000, { 3 } },
        { "\\", 1000, { 5 } },
        { ":\\p", 1000, { 5 } },
        { "FIREFOX", 1000, { 1 } },             // the class, ASCII case ignored
        { "terminal", 1000, { 7 } },
        { "\xE3\x80\x80世界 ", 1000, { 7 } },   // trimmed before matching
        { "émile", 1000, {} },                  // only ASCII letters fold
        { "Émile", 1000, { 8 } },
        { "name", 1, { 4 } },
        { "nothing here", 1000, {} },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.query + " / " + std::to_string(c.limit));
        EXPECT_EQ(ids_of(search(c.query, c.limit)), c.ids);
    }
}

TEST_F(HistoryStoreTest, SearchLimitIsClampedToAThousand) {
    auto raw = open_raw(file);
    insert_rows(raw.get(), 1200);
    struct Case { std::int64_t limit; std::size_t size; };
    // Limits above 1000 come down to 1000 and INT64_MIN goes up to 1, so no limit overflows or
    // empties the result. Every case still starts at the newest row, id 1200.
    Case const cases[] = { { 5000, 1000 }, { 1000, 1000 }, { 999, 999 }, { INT64_MAX, 1000 }, { INT64_MIN, 1 } };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.limit);
        auto rows = search("", c.limit);
        EXPECT_EQ(rows.size(), c.size);
        ASSERT_FALSE(rows.empty());
        EXPECT_EQ(rows.front().id, 1200);
        EXPECT_EQ(rows.front().text, "row 1200");
        EXPECT_EQ(rows.front().created_at, "2024-05-06 07:08:09");
    }
}

// Each case builds its own database. An empty schema lets the store create its own table.
// Otherwise a looser table created first lets SQLite keep values of any storage type, such as NULL
// or INTEGER, in the text columns.
TEST(HistoryRows, AColumnOfAnotherStorageTypeFailsTheSearch) {
    struct Case { std::string schema, row, error; };
    Case const cases[] = {
        { "", "x'74', 't', '2024-01-01 00:00:00'",
            "履歴の行を読めません: 列 text が BLOB です（TEXT が必要）" },
        { "CREATE TABLE history (id INTEGER PRIMARY KEY AUTOINCREMENT, text, app, created_at)",
            "'t', NULL, '2024-01-01 00:00:00'", "履歴の行を読めません: 列 app が NULL です（TEXT が必要）" },
        { "CREATE TABLE history (id INTEGER PRIMARY KEY AUTOINCREMENT, text, app, created_at)",
            "'t', '', 20240101", "履歴の行を読めません: 列 created_at が INTEGER です（TEXT が必要）" },
        { "CREATE TABLE history (id TEXT PRIMARY KEY, text, app, created_at)",
            "'t', '', '2024-01-01 00:00:00'", "履歴の行を読めません: 列 id が TEXT です（INTEGER が必要）" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.error);
        TempDir dir;
        auto raw = open_raw(dir / "history.db");
        if (!c.schema.empty()) exec(raw.get(), c.schema);
        // The store is opened after the table exists, and the test relies on it keeping that table
        // instead of failing on it.
        auto store = open_store(dir / "history.db");
        ASSERT_TRUE(store);
        // Only the id case writes a text value, 'seven', into the id column.
        bool const has_text_id = c.error.find("列 id") != std::string::npos;
        exec(raw.get(), std::string("INSERT INTO history (") + (has_text_id ? "id, " : "")
                + "text, app, created_at) VALUES (" + (has_text_id ? "'seven', " : "") + c.row + ")");
        // Both the unfiltered and the filtered search must report the same error for the bad row.
        for (auto const& query : { "", "t" }) {
            auto found = store->search(query, 10);
            ASSERT_FALSE(found);
            EXPECT_EQ(found.error().message, c.error);
        }
    }
}

TEST_F(HistoryStoreTest, AFailedSearchLeavesItsStatementReadyForTheNextOne) {
    insert("good");
    auto raw = open_raw(file);
    // The value x'00' is a BLOB, so every search that reaches row 2 fails. Once the row is
    // removed, both searches must succeed again, which shows that the failed statement was reset.
    exec(raw.get(), "INSERT INTO history (text, app, created_at) VALUES (x'00', 'o', '')");
    for (auto const& query : { "", "o" }) ASSERT_FALSE(store->search(query, 10));
    ASSERT_TRUE(store->remove(2));
    EXPECT_EQ(ids_of(search("")), std::vector<std::int64_t> { 1 });
    EXPECT_EQ(ids_of(search("o")), std::vector<std::int64_t> { 1 });
}

TEST_F(HistoryStoreTest, TextThatIsNotUtf8IsReadWithReplacementCharacters) {
    // Byte 0xFF and a lone 0xC3 are not valid UTF-8. Reading turns each of them into the three
    // bytes of the replacement character, and the JSON output then carries that character.
    insert("a\xFF" "b", "x\xC3");
    auto rows = search("a");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].text, "a\xEF\xBF\xBD" "b");
    EXPECT_EQ(rows[0].app, "x\xEF\xBF\xBD");
    EXPECT_EQ(nlohmann::ordered_json(rows[0]).dump(), R"({"id":1,"text":"a�b","app":"x�","created_at":")"
        + rows[0].created_at + "\"}");
}

TEST_F(HistoryStoreTest, InsertKeepsTextBytesAsGiven) {
    // Subtracting one from sizeof drops the literal's final NUL but keeps the one in the middle,
    // so the text holds a NUL byte.
    char const bytes[] = "改行\nと\"引用\"と\0NUL";
    std::string const text(bytes, sizeof bytes - 1);
    insert(text, "");
    auto rows = search("");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].text, text);
    EXPECT_EQ(rows[0].app, "");
}

TEST_F(HistoryStoreTest, InsertWaitsForAnotherConnectionsLock) {
    auto raw = open_raw(file);
    exec(raw.get(), "BEGIN EXCLUSIVE");
    auto const started = std::chrono::steady_clock::now();
    std::thread holder([&] {
        std::this_thread::sleep_for(std::chrono::seconds(1));  // how long the lock is held is the point
        exec(raw.get(), "COMMIT");
    });
    auto inserted = store->insert("待った", "");
    auto const waited = std::chrono::steady_clock::now() - started;
    holder.join();
    ASSERT_TRUE(inserted) << inserted.error().message;
    // The insert must block until the COMMIT about a second later. The 900 ms bound leaves room
    // for timer imprecision.
    EXPECT_GE(waited, std::chrono::milliseconds(900));
    EXPECT_EQ(search("").size(), 1u);
}

TEST_F(HistoryStoreTest, ALockHeldBeyondTheTimeoutFailsOnceAndTheStoreGoesOn) {
    auto raw = open_raw(file);
    exec(raw.get(), "BEGIN EXCLUSIVE");
    auto const started = std::chrono::steady_clock::now();
    auto inserted = store->insert("遅すぎ", "");
    // The store gives up after waiting at least about 4.9 seconds and reports the lock once. After
    // the COMMIT the next insert succeeds, leaving exactly one row.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(4900));
    ASSERT_FALSE(inserted);
    EXPECT_EQ(inserted.error().message, "database is locked");
    exec(raw.get(), "COMMIT");
    ASSERT_TRUE(store->insert("間に合う", ""));
    EXPECT_EQ(search("").size(), 1u);
}

TEST_F(HistoryStoreTest, DeleteRemovesOneRowAndAMissingIdStillSucceeds) {
    insert("one");
    insert("two");
    // Removing an id that does not exist, including INT64_MAX and -1, still returns success.
    EXPECT_TRUE(store->remove(1));
    EXPECT_TRUE(store->remove(1));
    EXPECT_TRUE(store->remove(INT64_MAX));
    EXPECT_TRUE(store->remove(-1));
    EXPECT_EQ(ids_of(search("")), std::vector<std::int64_t> { 2 });
}

TEST_F(HistoryStoreTest, ClearRemovesEveryRowAndIdsKeepGrowing) {
    for (auto const* text : { "a", "b", "c" }) insert(text);
    ASSERT_TRUE(store->clear());
    EXPECT_TRUE(search("").empty());
    ASSERT_TRUE(store->clear());  // the kept statement runs again
    insert("d");
    // Clearing does not reset AUTOINCREMENT, so after ids 1 to 3 the next row gets id 4.
    EXPECT_EQ(ids_of(search("")), std::vector<std::int64_t> { 4 });
}

TEST(HistoryStoreOpen, FailuresNameTheirStep) {
    TempDir dir;
    // 4096 bytes of 'x' are not a SQLite database. The error comes at table creation, and the file
    // must be left untouched.
    write_file(dir / "garbage.db", std::string(4096, 'x'));
    std::filesystem::create_directory(dir / "folder.db");
    struct Case { std::filesystem::path file; std::string error; };
    Case const cases[] = {
        { dir / "garbage.db", "履歴テーブル作成失敗: file is not a database" },
        { dir / "folder.db", "履歴DBを開けません: unable to open database file" },
        { dir / "missing" / "history.db", "履歴DBを開けません: unable to open database file" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.file);
        auto store = HistoryStore::open(c.file);
        ASSERT_FALSE(store);
        EXPECT_EQ(store.error().message, c.error);
    }
    EXPECT_EQ(read_file(dir / "garbage.db"), std::string(4096, 'x'));
}

TEST(HistoryEntryJson, KeysComeInFieldOrderWithAnIntegerId) {
    // INT64_MIN checks that the id is written as a full 64-bit integer.
    HistoryEntry const entry { INT64_MIN, "t\"ext", "", "2024-01-02 03:04:05" };
    EXPECT_EQ(nlohmann::ordered_json(entry).dump(),
        R"({"id":-9223372036854775808,"text":"t\"ext","app":"","created_at":"2024-01-02 03:04:05"})");
    // respond_history_entries takes a result. Entries become a JSON array in their given order, an
    // empty list becomes [], and an error passes through with its message unchanged.
    auto answer = storage::respond_history_entries(std::vector<HistoryEntry> { { 2, "b", "x", "t" }, { 1, "a", "", "t" } });
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->dump(), R"([{"id":2,"text":"b","app":"x","created_at":"t"},{"id":1,"text":"a","app":"","created_at":"t"}])");
    auto empty = storage::respond_history_entries(std::vector<HistoryEntry> {});
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->dump(), "[]");
    auto failed = storage::respond_history_entries(Error { "そのまま" });
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "そのまま");
}

// After a callable throws, the lock returns a failure for that call and refuses to run any later
// callable, as ran stays false.
TEST(HistoryLock, AnExceptionInsideTheLockFailsEveryLaterUse) {
    storage::HistoryLock lock;
    EXPECT_TRUE(lock.with_lock([]() -> Result<int> { return 1; }));
    auto thrown = lock.with_lock([]() -> Result<int> { throw std::bad_alloc(); });
    ASSERT_FALSE(thrown);
    EXPECT_EQ(thrown.error().message, "履歴DBロック失敗");
    bool ran = false;
    auto later = lock.with_lock([&]() -> Result<void> { ran = true; return {}; });
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error().message, "履歴DBロック失敗");
    EXPECT_FALSE(ran);
}
