// The process-wide `history_db` slot. gtest_discover_tests runs every case in its own
// process, so each case starts with the slot unset.
#include "history_fixture.h"
#include "support/support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

using namespace nolu;
using namespace nolu::test;

namespace {

// Sends standard output and standard error into one file while it lives, so the order
// of lines across both streams can be checked.
class CapturedOutput {
public:
    // The originals of descriptors 1 and 2 are saved with dup before being pointed at the file, so
    // restore can put them back.
    explicit CapturedOutput(std::filesystem::path file) : m_file(std::move(file)) {
        int const fd = ::open(m_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        m_saved_out = ::dup(1);
        m_saved_err = ::dup(2);
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        ::close(fd);
    }
    ~CapturedOutput() { restore(); }
    // Restoring first replaces descriptors 1 and 2, leaving nothing that can still append to the
    // file while it is read.
    std::string text() {
        restore();
        return read_file(m_file);
    }

private:
    // The -1 sentinel makes this idempotent: text() and the destructor may both call it, and only
    // the first call does any work.
    void restore() {
        if (m_saved_out < 0) return;
        ::dup2(m_saved_out, 1);
        ::dup2(m_saved_err, 2);
        ::close(m_saved_out);
        ::close(m_saved_err);
        m_saved_out = m_saved_err = -1;
    }
    std::filesystem::path m_file;
    int m_saved_out = -1;
    int m_saved_err = -1;
};

// SetUp removes USERPROFILE and points HOME into the temporary folder, so the data folder is
// expected at home/.nolu there.
class HistoryDbTest : public ::testing::Test {
protected:
    void SetUp() override {
        env.unset("USERPROFILE");
        env.set("HOME", (dir / "home").string());  // missing: the opening creates it
    }
    // Returns everything open_history_db printed to either stream, in the order it was printed.
    std::string open_and_capture() {
        CapturedOutput output(dir / "output.txt");
        storage::open_history_db();
        return output.text();
    }

    TempDir dir;
    ScopedEnv env;
    // Declared after dir so that dir is already constructed when this path is computed.
    std::filesystem::path data = dir / "home" / ".nolu";
};

}

// Every command reports the same uninitialized message, and none of them creates the data folder.
TEST_F(HistoryDbTest, EveryOperationFailsWhileTheSlotIsUnset) {
    std::string const unset = "履歴DBが未初期化";
    EXPECT_EQ(storage::insert_history_entry("t", "a").error().message, unset);
    EXPECT_EQ(storage::history_search("", 10).error().message, unset);
    EXPECT_EQ(storage::history_list("", std::nullopt).error().message, unset);
    EXPECT_EQ(storage::history_delete(1).error().message, unset);
    EXPECT_EQ(storage::history_clear().error().message, unset);
    EXPECT_EQ(storage::history_export_csv("", "s").error().message, unset);
    EXPECT_FALSE(std::filesystem::exists(data));
}

TEST_F(HistoryDbTest, OpeningCreatesTheDataFolderAndServesTheCommands) {
    // A successful opening prints exactly one line naming the database file.
    EXPECT_EQ(open_and_capture(), "[history] DB: " + (data / "history.db").string() + "\n");
    ASSERT_TRUE(storage::insert_history_entry("こんにちは", "gedit"));
    ASSERT_TRUE(storage::insert_history_entry("bye", ""));

    // A query of only spaces matches everything; rows come newest first, so id 2 leads, and each
    // row object starts with its id key.
    auto listed = storage::history_list("  ", std::nullopt);
    ASSERT_TRUE(listed) << listed.error().message;
    ASSERT_EQ(listed->size(), 2u);
    EXPECT_EQ((*listed)[0]["id"], 2);
    EXPECT_EQ((*listed)[1]["text"], "こんにちは");
    EXPECT_EQ((*listed)[1].begin().key(), "id");

    // The filter "GEDIT" still finds the app "gedit", and the colons of the timestamp are dropped
    // from the file name: "03:04:05" becomes "030405".
    auto path = storage::history_export_csv("GEDIT", "2024-01-02T03:04:05");
    ASSERT_TRUE(path) << path.error().message;
    EXPECT_EQ(*path, (data / "exports" / "nolu-history-2024-01-02T030405.csv").string());
    EXPECT_NE(read_file(*path).find("\"gedit\",\"こんにちは\"\n"), std::string::npos);

    // Deleting an id that is already gone still succeeds.
    ASSERT_TRUE(storage::history_delete(1));
    ASSERT_TRUE(storage::history_delete(1));
    EXPECT_EQ(storage::history_list("", 5)->size(), 1u);
    ASSERT_TRUE(storage::history_clear());
    EXPECT_EQ(storage::history_list("", 5)->size(), 0u);
}

TEST_F(HistoryDbTest, AnAbsentLimitListsTwoHundred) {
    std::filesystem::create_directories(data);
    {
        // The store creates the table and the raw connection fills it; the block closes both
        // before the slot is opened.
        auto store = open_store(data / "history.db");  // creates the table for the raw inserts
        ASSERT_TRUE(store);
        auto raw = open_raw(data / "history.db");
        insert_rows(raw.get(), 250);
    }
    open_and_capture();
    struct Case { std::optional<std::int64_t> limit; std::size_t size; };
    // An absent limit lists 200, negative and zero limits list one row, and 250 lists all; each
    // case starts with the newest row, id 250.
    Case const cases[] = { { std::nullopt, 200 }, { -3, 1 }, { 0, 1 }, { 250, 250 } };
    for (auto const& c : cases) {
        // -999 labels the absent-limit case in the trace.
        SCOPED_TRACE(c.limit.value_or(-999));
        auto listed = storage::history_list("row", c.limit);
        ASSERT_TRUE(listed) << listed.error().message;
        EXPECT_EQ(listed->size(), c.size);
        EXPECT_EQ((*listed)[0]["id"], 250);
    }
}

TEST_F(HistoryDbTest, ASecondOpeningKeepsTheFirstConnection) {
    open_and_capture();
    ASSERT_TRUE(storage::insert_history_entry("first", ""));
    std::string const line = "[history] DB: " + (data / "history.db").string() + "\n";
    // The second opening prints the path line again, then reports that the slot is already set;
    // the first connection keeps serving, so ids continue with 2.
    EXPECT_EQ(open_and_capture(), line + "[history] 初期化失敗（履歴は無効）: 履歴DBは既に初期化済み\n");
    ASSERT_TRUE(storage::insert_history_entry("second", ""));
    auto found = storage::history_search("", 10);
    ASSERT_TRUE(found);
    EXPECT_EQ(ids_of(*found), (std::vector<std::int64_t> { 2, 1 }));
}

TEST_F(HistoryDbTest, AFailedOpeningLeavesTheProgramWithoutHistory) {
    std::string const prefix = "[history] 初期化失敗（履歴は無効）: ";
    struct Case { std::string name; std::function<void()> prepare; std::string line; };
    // The cases build on each other's files, so their order matters: home becomes a file, then it
    // is removed and history.db is made a folder, then that folder becomes a text file.
    Case const cases[] = {
        { "home is a file", [&] { write_file(dir / "home", ""); },
            prefix + "履歴ディレクトリ作成失敗: Not a directory\n" },
        { "history.db is a folder",
            [&] {
                std::filesystem::remove(dir / "home");
                std::filesystem::create_directories(data / "history.db");
            },
            prefix + "履歴DBを開けません: unable to open database file\n" },
        { "history.db is garbage",
            [&] {
                std::filesystem::remove(data / "history.db");
                // With this text the open succeeds and the failure is reported only when the table
                // is created.
                write_file(data / "history.db", "this is not a database, just some text that is long enough" + std::string(200, '!'));
            },
            prefix + "履歴テーブル作成失敗: file is not a database\n" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        c.prepare();
        EXPECT_EQ(open_and_capture(), c.line);
        // After each failed opening the slot stays unset, so every command reports it as
        // uninitialized.
        EXPECT_EQ(storage::history_list("", std::nullopt).error().message, "履歴DBが未初期化");
        EXPECT_EQ(storage::insert_history_entry("t", "").error().message, "履歴DBが未初期化");
    }
}

namespace {

unsigned mode_of(std::filesystem::path const& path) {
    struct stat info {};
    // lstat reports a symlink's own mode, and the mask keeps only the permission and special bits.
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

// Files that hold dictated text, relative to the data folder: the database, its WAL and
// shared-memory companions, and one export.
char const* const TEXT_FILES[] = { "history.db", "history.db-wal", "history.db-shm", "exports/nolu-history-x.csv" };

}

// Every file that holds dictated texts is its owner's alone whatever the umask, also when
// an earlier run left it readable by others.
TEST(HistoryFiles, AreOwnerOnly) {
    struct Case {
        char const* name;
        bool left_by_an_earlier_run;
    };
    Case const cases[] = { { "new files", false }, { "files left readable", true } };
    // Under umask 022 new files would otherwise be 0644; the old mask is put back after all cases.
    mode_t const old_mask = ::umask(022);
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir folder;
        std::filesystem::create_directories(folder / "exports");
        // Files made 0644 beforehand check that existing files are tightened, not only new ones.
        if (c.left_by_an_earlier_run) {
            for (char const* name : TEXT_FILES) {
                write_file(folder / name, "");
                ::chmod((folder / name).c_str(), 0644);
            }
        }
        auto store = open_store(folder / "history.db");
        ASSERT_TRUE(store);
        ASSERT_TRUE(store->insert("秘密の口述", "app"));  // the -wal and -shm files exist from here
        // The label "x" gives the export name nolu-history-x.csv listed in TEXT_FILES.
        auto exported = store->export_csv("", "x", folder / "exports");
        ASSERT_TRUE(exported) << exported.error().message;
        EXPECT_NE(read_file(*exported).find("秘密の口述"), std::string::npos);
        for (char const* name : TEXT_FILES) {
            SCOPED_TRACE(name);
            EXPECT_EQ(mode_of(folder / name), 0600u);
        }
    }
    ::umask(old_mask);
}

TEST_F(HistoryDbTest, NewDataAndExportFoldersAreOwnerOnly) {
    // Despite umask 022, the data and exports folders come out 0700, while the home folder made
    // along the way keeps the umask's 0755.
    mode_t const old_mask = ::umask(022);
    open_and_capture();
    ASSERT_TRUE(storage::insert_history_entry("t", ""));
    auto exported = storage::history_export_csv("", "x");
    ::umask(old_mask);
    // The mask is restored before the first ASSERT, since a failed ASSERT returns from the test
    // and would skip the restore.
    ASSERT_TRUE(exported) << exported.error().message;
    EXPECT_EQ(mode_of(data), 0700u);
    EXPECT_EQ(mode_of(data / "exports"), 0700u);
    EXPECT_EQ(mode_of(dir / "home"), 0755u) << "the missing ancestors are made as usual";
    for (char const* name : TEXT_FILES) {
        SCOPED_TRACE(name);
        EXPECT_EQ(mode_of(data / name), 0600u);
    }
}

// Folders a script or an older run made with the umask hold the user's texts too.
TEST_F(HistoryDbTest, ExistingDataAndExportFoldersOfTheUserAreMadeOwnerOnly) {
    // Existing folders with group or other bits, here 0750 and 0755, are tightened to 0700 by
    // opening and exporting.
    std::filesystem::create_directories(data / "exports");
    ::chmod(data.c_str(), 0750);
    ::chmod((data / "exports").c_str(), 0755);
    open_and_capture();
    ASSERT_TRUE(storage::history_export_csv("", "x"));
    EXPECT_EQ(mode_of(data), 0700u);
    EXPECT_EQ(mode_of(data / "exports"), 0700u);
}
