/*
 * Tests HistoryStore::export_csv, which writes matching history rows as a CSV file in an exports
 * folder and returns the file's path, and also the clean_stamp and csv_field functions. The
 * fixture opens a fresh store in a temporary directory for each test and points exports at a
 * folder that does not exist yet, so every successful export has to create it. export_bytes checks
 * the returned path against the expected cleaned stamp and reads the file back. created_at looks
 * up each row's stored time so the expected rows can be built byte for byte. The failure cases
 * check the error text and what is left on disk.
 */
#include "history_fixture.h"
#include "support/small_disk.h"
#include "support/support.h"

#include <gtest/gtest.h>

using namespace nolu;
using namespace nolu::test;
using storage::HistoryStore;

namespace {

// Every export starts with these bytes, a three-byte mark and then the column line, so an export
// with no rows equals HEADER exactly.
std::string const HEADER = "\xEF\xBB\xBF" "datetime,app,text\n";

class HistoryExportTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Each test gets its own database file inside its temporary directory, and the ASSERT
        // stops the test before any body runs with a null store.
        store = open_store(dir / "history.db");
        ASSERT_TRUE(store);
    }
    void insert(std::string const& text, std::string const& app = "") {
        auto inserted = store->insert(text, app);
        ASSERT_TRUE(inserted) << inserted.error().message;
    }
    // Exports and returns the file's bytes, checking the answered path on the way.
    std::string export_bytes(std::string const& query, std::string const& stamp, std::string const& cleaned) {
        auto path = store->export_csv(query, stamp, exports);
        EXPECT_TRUE(path) << path.error().message;
        // On failure this returns an empty string, so the caller's comparison also fails instead
        // of reading a missing value.
        if (!path) return {};
        // The file is named nolu-history-<cleaned stamp>.csv directly under exports; for example,
        // the stamp 20240102-030405 gives exports/nolu-history-20240102-030405.csv.
        EXPECT_EQ(*path, (exports / ("nolu-history-" + cleaned + ".csv")).string());
        return read_file(*path);
    }
    std::string created_at(std::int64_t id) {
        // Searches with an empty query for up to 1000 of the newest entries and scans them for the
        // id. It returns "" when the id is absent, which makes the expected CSV mismatch visibly.
        auto const entries = store->search("", 1000);
        EXPECT_TRUE(entries);
        for (auto const& entry : *entries)
            if (entry.id == id) return entry.created_at;
        return {};
    }

    TempDir dir;
    std::filesystem::path exports = dir / "data" / "exports";  // neither folder exists yet
    std::unique_ptr<HistoryStore> store;
};

}

TEST_F(HistoryExportTest, EmptyHistoryGivesTheMarkAndTheHeaderOnly) {
    EXPECT_EQ(export_bytes("", "20240102-030405", "20240102-030405"), HEADER);
}

TEST_F(HistoryExportTest, RowsAreQuotedOldestFirstWithQuotesDoubledAndBreaksKept) {
    // Ids 1 to 4 follow insertion order, which created_at(n) relies on. The expected CSV lists the
    // rows oldest first.
    insert("彼は\"やあ\"と言った\n二行目, 三", "gedit");
    insert("skip me", "xterm");
    insert("", "");
    // Each of the two inner quotes is doubled and then the closing quote is added, so this row
    // ends with five quotes.
    insert("last \"\"", "code");
    std::string const expected = HEADER
        + "\"" + created_at(1) + "\",\"gedit\",\"彼は\"\"やあ\"\"と言った\n二行目, 三\"\n"
        + "\"" + created_at(2) + "\",\"xterm\",\"skip me\"\n"
        + "\"" + created_at(3) + "\",\"\",\"\"\n"
        + "\"" + created_at(4) + "\",\"code\",\"last \"\"\"\"\"\n";
    EXPECT_EQ(export_bytes("", "s", "s"), expected);
    // A query made only of blanks, U+3000 included, must give the same file as the empty query.
    EXPECT_EQ(export_bytes("  \xE3\x80\x80", "s", "s"), expected);
}

TEST_F(HistoryExportTest, OnlyMatchesAreWritten) {
    insert("alpha", "gedit");
    insert("beta", "xterm");
    insert("alphabet", "code");
    insert("100%", "code");
    // Matching ignores ASCII case and also looks at the app column, as the XTERM case shows. The
    // percent sign is matched literally, so "0%" finds only "100%".
    EXPECT_EQ(export_bytes("ALPHA", "a", "a"),
        HEADER + "\"" + created_at(1) + "\",\"gedit\",\"alpha\"\n" + "\"" + created_at(3) + "\",\"code\",\"alphabet\"\n");
    EXPECT_EQ(export_bytes("XTERM", "a", "a"), HEADER + "\"" + created_at(2) + "\",\"xterm\",\"beta\"\n");
    EXPECT_EQ(export_bytes("0%", "a", "a"), HEADER + "\"" + created_at(4) + "\",\"code\",\"100%\"\n");
    EXPECT_EQ(export_bytes("none", "a", "a"), HEADER);
}

TEST_F(HistoryExportTest, TheNewestHundredThousandAreKept) {
    auto raw = open_raw(dir / "history.db");
    // All 100005 rows share one timestamp and go in through the raw connection in a single
    // transaction.
    insert_rows(raw.get(), 100005);
    std::string const bytes = export_bytes("", "big", "big");
    std::size_t lines = 0;
    for (char c : bytes) lines += c == '\n';
    // The file has the header line plus 100000 rows. The oldest five rows (row 1 to row 5) are
    // dropped, so the first data row is row 6 and the last is row 100005.
    EXPECT_EQ(lines, 100001u);
    std::string const row = "\"2024-05-06 07:08:09\",\"app\",\"row ";
    EXPECT_EQ(bytes.substr(HEADER.size(), row.size() + 3), row + "6\"\n");
    EXPECT_EQ(bytes.substr(bytes.size() - 8), "100005\"\n");
}

TEST_F(HistoryExportTest, TheStampIsCleanedForTheFileName) {
    struct Case { std::string stamp, cleaned; };
    // These cases expect that characters other than ASCII letters, digits, '-' and '_' are
    // dropped, that the result is cut to 32 characters, and that an empty result becomes "export".
    // For example, 20 a's followed by 20 b's keeps the 20 a's and 12 b's.
    Case const cases[] = {
        { "2024-01-02 03:04:05.678", "2024-01-02030405678" },
        { "20240102-030405", "20240102-030405" },
        { "a_b-C", "a_b-C" },
        { std::string(20, 'a') + std::string(20, 'b'), std::string(20, 'a') + std::string(12, 'b') },
        { std::string(40, '1') + "::", std::string(32, '1') },
        { "日本語:abc", "abc" },
        { "../../etc/passwd", "etcpasswd" },
        { ":. /\\*?", "export" },
        { "", "export" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.stamp);
        EXPECT_EQ(storage::clean_stamp(c.stamp), c.cleaned);
        EXPECT_EQ(export_bytes("", c.stamp, c.cleaned), HEADER);
    }
    std::size_t files = 0;
    for (auto const& entry : std::filesystem::directory_iterator(exports)) files += entry.is_regular_file();
    EXPECT_EQ(files, std::size(cases) - 1);  // "" and symbols share "export"
}

TEST_F(HistoryExportTest, ExportingAgainWithTheSameStampReplacesTheFile) {
    insert(std::string(5000, 'x'));
    // A size above 5000 shows that the first file holds the row. After clear, the same stamp must
    // give just HEADER and no leftover bytes.
    ASSERT_GT(export_bytes("", "same", "same").size(), 5000u);
    ASSERT_TRUE(store->clear());
    EXPECT_EQ(export_bytes("", "same", "same"), HEADER);
}

TEST_F(HistoryExportTest, WriteFailuresNameTheCause) {
    insert("text");
    std::filesystem::create_directories(exports);
    // A directory at the target file name makes the final write fail. A plain file in the folder
    // path makes creating the exports folder fail.
    std::filesystem::create_directory(exports / "nolu-history-dir.csv");
    write_file(dir / "plain-file", "");
    struct Case { std::string stamp; std::filesystem::path exports; std::string error; };
    Case const cases[] = {
        { "dir", exports, "CSVの書き出しに失敗: Is a directory" },
        { "x", dir / "plain-file" / "exports", "書き出し先の作成に失敗: Not a directory" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.stamp);
        auto path = store->export_csv("", c.stamp, c.exports);
        ASSERT_FALSE(path);
        EXPECT_EQ(path.error().message, c.error);
    }
}

// A full disk used to leave an empty file under the export's name.
TEST_F(HistoryExportTest, AFailedWriteLeavesNothingAndKeepsAnOlderExportWhole) {
    SmallDisk disk;
    // SmallDisk needs a mount the machine may refuse, so the test is skipped when it cannot get
    // one.
    if (!disk.mounted()) GTEST_SKIP() << disk.error();
    exports = disk / "exports";
    insert(std::string(2000, 'x'));
    std::string const older = export_bytes("", "same", "same");
    // With the disk full, both replacing the existing "same" file and writing a new "new" file
    // must fail. Afterwards only the older export may remain, unchanged.
    disk.fill();
    for (std::string const stamp : { "same", "new" }) {
        SCOPED_TRACE(stamp);
        auto path = store->export_csv("", stamp, exports);
        ASSERT_FALSE(path);
        EXPECT_EQ(path.error().message, "CSVの書き出しに失敗: No space left on device");
    }
    std::vector<std::string> left;
    for (auto const& entry : std::filesystem::directory_iterator(exports)) left.push_back(entry.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string> { "nolu-history-same.csv" });
    EXPECT_EQ(read_file(exports / "nolu-history-same.csv"), older);
}

// An export replaces a link of its name with its own file instead of writing through it.
TEST_F(HistoryExportTest, ALinkInTheWayIsReplacedNotWrittenThrough) {
    std::filesystem::create_directories(exports);
    write_file(dir / "elsewhere", "keep");
    std::filesystem::create_symlink(dir / "elsewhere", exports / "nolu-history-link.csv");
    EXPECT_EQ(export_bytes("", "link", "link"), HEADER);
    EXPECT_FALSE(std::filesystem::is_symlink(exports / "nolu-history-link.csv"));
    // The link's target keeps its content, which shows that the export did not write through the
    // link.
    EXPECT_EQ(read_file(dir / "elsewhere"), "keep");
}

TEST_F(HistoryExportTest, AFailedSearchWritesNothing) {
    auto raw = open_raw(dir / "history.db");
    // A BLOB in the text column makes reading the rows fail. The export must then fail before it
    // creates the exports folder.
    exec(raw.get(), "INSERT INTO history (text, app, created_at) VALUES (x'41', '', '')");
    auto path = store->export_csv("", "x", exports);
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error().message, "履歴の行を読めません: 列 text が BLOB です（TEXT が必要）");
    EXPECT_FALSE(std::filesystem::exists(exports));
}

// Every field is quoted, even an empty or plain one, and each inner quote is doubled. Commas and
// line breaks inside the quotes need nothing more.
TEST(CsvField, QuotesAndDoublesInnerQuotes) {
    struct Case { std::string text, field; };
    Case const cases[] = {
        { "", "\"\"" },
        { "a,b", "\"a,b\"" },
        { "\"", "\"\"\"\"" },
        { "改行\nあり", "\"改行\nあり\"" },
        { "say \"hi\"", "\"say \"\"hi\"\"\"" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(storage::csv_field(c.text), c.field);
    }
}
