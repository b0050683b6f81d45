// The real nolu binary over bad entries in ~/.nolu: a FIFO in the settings' place, the
// temporary files of saves that a killed process cut short among the user's own, and a data
// folder open to others.
#include "e2e/nolu_process.h"

#include "support/session_bus.h"
#include "support/support.h"

#include <gtest/gtest.h>

#include <set>
#include <sys/stat.h>

namespace nolu::test {
namespace {

class BadFilesE2E : public testing::Test {
protected:
    fs::path data() const { return home / ".nolu"; }

    XServer x;
    SessionBus bus;
    TempDir home;
};

// open() on a FIFO waits for a writer: the start used to stop there, with no window at all.
TEST_F(BadFilesE2E, ASettingsFifoBlocksNeitherTheStartNorASecondStart) {
    fs::create_directories(data());
    ASSERT_EQ(::mkfifo((data() / "settings.json").c_str(), 0600), 0);
    NoluProcess nolu(home.path());
    XQuery query;
    ASSERT_TRUE(query.wait_for("NOLU")) << "out: " << nolu.out() << "\nerr: " << nolu.err();
    EXPECT_TRUE(nolu.wait_for_err("[config] 設定ファイルを読み込めないため既定値を使います: "
        + (data() / "settings.json").string() + ": 通常のファイルではありません"))
        << nolu.err();
    {
        NoluProcess second(home.path());
        EXPECT_EQ(second.wait_exit(), 0) << second.err();
    }
    EXPECT_TRUE(nolu.running());
    EXPECT_EQ(fs::symlink_status(data() / "settings.json").type(), fs::file_type::fifo) << "nothing was saved yet";
}

// The start tidies the data folder: it removes what its own saves cut short left, and only
// that, and makes a folder that a script made with the umask owner-only.
TEST_F(BadFilesE2E, TheStartRemovesOnlyItsOwnCutShortSavesAndMakesTheFolderOwnerOnly) {
    write_file(data() / "settings.json", R"({"model": "base"})");
    fs::permissions(data(), fs::perms(0755), fs::perm_options::replace);
    write_file(data() / ".settings.json.nolu-tmp-q8Zr2T", std::string(1 << 20, '{'));
    std::set<std::string> const kept { "settings.json", ".settings.json.backup", ".settings.json.Before",
        ".settings.json.q8Zr2T", ".settings.json.nolu-tmp-q8Zr2", ".history.db.nolu-tmp-q8Zr2T" };
    for (auto const& name : kept)
        if (name != "settings.json") write_file(data() / name, "the user's");
    NoluProcess nolu(home.path());
    XQuery query;
    // The window comes after the clean-up, and after the test build takes SIGTERM as "quit".
    ASSERT_TRUE(query.wait_for("NOLU")) << "out: " << nolu.out() << "\nerr: " << nolu.err();
    fs::path const leftover = data() / ".settings.json.nolu-tmp-q8Zr2T";
    EXPECT_NE(nolu.out().find("[config] 中断された保存の一時ファイルを削除: " + leftover.string()), std::string::npos) << nolu.out();
    EXPECT_FALSE(fs::exists(leftover));
    for (auto const& name : kept) EXPECT_TRUE(fs::exists(data() / name)) << name;
    EXPECT_EQ(read_file(data() / ".settings.json.backup"), "the user's");
    EXPECT_EQ(read_file(data() / "settings.json"), R"({"model": "base"})");
    EXPECT_EQ(fs::status(data()).permissions(), fs::perms::owner_all);
    EXPECT_TRUE(nolu.running());
}
}
}
