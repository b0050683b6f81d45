/*
 * Exercises the settings file end to end: where config_dir puts it, how load_settings reports and
 * falls back on unreadable input, and how save_settings writes it with owner-only permissions
 * while moving the API key into the keyring. The SettingsFile fixture points HOME at a temporary
 * folder, unsets USERPROFILE and sets up recording secret-tool scripts, so each test works on its
 * own .nolu folder and can inspect every keyring call. load() captures stdout and stderr around
 * load_settings because the tests match its report lines exactly. Several tests rely on state that
 * a load leaves for the following save, such as whether the file could be read or whether the
 * stored key was resolved.
 */
#include "config/config.h"

#include "ai/presets.h"
#include "storage/keyring.h"
#include "support/keyring.h"
#include "support/small_disk.h"
#include "support/support.h"

#include <atomic>
#include <gtest/gtest.h>
#include <set>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace nolu {
namespace {

using namespace nolu::test;
using config::default_settings;

// Argument lists the keyring tool receives when the API key entry is cleared or looked up;
// recorded calls are compared against them.
std::vector<std::string> const CLEAR_ARGS { "clear", "service", "NOLU", "account", "ai-api-key" };
std::vector<std::string> const LOOKUP_ARGS { "lookup", "service", "NOLU", "account", "ai-api-key" };

// Returns the permission bits, setuid, setgid and sticky included, of the path, following links; a
// failed stat fails the test and yields 0 from the zeroed struct.
unsigned mode_of(fs::path const& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0);
    return info.st_mode & 07777;
}

TEST(ConfigDir, FollowsUserProfileThenHomeThenTheCurrentFolder) {
    struct Case {
        char const* name;
        std::optional<std::string> user_profile;
        std::optional<std::string> home;
        std::string expected;
    };
    // USERPROFILE wins when it is non-empty UTF-8; an empty one gives the bare relative .nolu,
    // while a non-UTF-8 one falls through to HOME. A HOME that is missing or not UTF-8 gives
    // ./.nolu.
    Case const cases[] = {
        { "both set", "/profile", "/home/u", "/profile/.nolu" },
        { "empty profile", "", "/home/u", ".nolu" },
        { "profile not UTF-8", "/pro\xff", "/home/u", "/home/u/.nolu" },
        { "home only", std::nullopt, "/home/u", "/home/u/.nolu" },
        { "home not UTF-8", std::nullopt, "/h\xfe", "./.nolu" },
        { "neither", std::nullopt, std::nullopt, "./.nolu" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnv env;
        if (c.user_profile) env.set("USERPROFILE", *c.user_profile);
        else env.unset("USERPROFILE");
        if (c.home) env.set("HOME", *c.home);
        else env.unset("HOME");
        EXPECT_EQ(config::config_dir(), fs::path(c.expected));
        // settings_path is always config_dir plus settings.json, whichever rule chose the folder.
        EXPECT_EQ(config::settings_path(), fs::path(c.expected) / "settings.json");
    }
}

// A data directory under a temporary HOME and stand-in keyring tools that record each call.
class SettingsFile : public ::testing::Test {
protected:
    // USERPROFILE is unset because it takes precedence over HOME, which would move the data folder
    // out of the temporary home.
    SettingsFile() {
        m_env.unset("USERPROFILE");
        m_env.set("HOME", m_home.path().string());
        m_tools.set_secret_tool();
    }
    fs::path dir() const { return m_home / ".nolu"; }
    fs::path file() const { return dir() / "settings.json"; }
    void write_settings(std::string const& bytes) { write_file(file(), bytes); }

    // The settings from one load_settings call together with everything it printed, so a case can
    // assert on both.
    struct Loaded {
        Settings settings;
        std::string out;
        std::string err;
    };
    // Both streams are captured around load_settings alone, so lines from other calls are not
    // mixed in.
    Loaded load() {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        Loaded loaded { config::load_settings(), "", "" };
        loaded.out = testing::internal::GetCapturedStdout();
        loaded.err = testing::internal::GetCapturedStderr();
        return loaded;
    }

    TempDir m_home;
    ScopedEnv m_env;
    StandInKeyringTools m_tools;
};

TEST_F(SettingsFile, LoadGivesDefaultsOrTheFileWithTheRightLines) {
    std::string const broken = "[config] 設定が壊れているため既定値を使います: ";
    std::string const loaded_line = "[config] 設定を読み込み: " + file().string() + "\n";
    struct Case {
        char const* name;
        std::optional<std::string> bytes;  // nothing: no file
        std::string out;
        std::string err_start;
        std::function<void(Settings const&)> check;
    };
    auto is_default = [](Settings const& s) { EXPECT_EQ(s, default_settings()); };
    // A missing file or one read without error prints nothing to stderr; a parse error prints the
    // broken prefix followed by the parser's message, and err_start is only a prefix. Invalid
    // UTF-8 falls back silently, and one byte-order mark is skipped but a second is not.
    Case const cases[] = {
        { "no file", std::nullopt, "", "", is_default },
        { "zero bytes", "", "", broken + "EOF while parsing a value", is_default },
        { "white space only", " \n", "", broken, is_default },
        { "not UTF-8", "{\"hotkey\": \"\xff\"}", "", "", is_default },
        { "empty object", "{}", loaded_line, "", is_default },
        { "byte-order mark", "\xEF\xBB\xBF{\"mode\": \"toggle\"}", loaded_line, "",
            [](Settings const& s) { EXPECT_EQ(s.mode, "toggle"); } },
        { "two byte-order marks", "\xEF\xBB\xBF\xEF\xBB\xBF{}", "", broken, is_default },
        { "null text", R"({"hotkey": null, "mode": "toggle"})", "", broken + "invalid type: null, expected a string at line 1 column 12\n", is_default },
        { "flag as text", R"({"launch_at_login": "true"})", "", broken, is_default },
        { "fillers as one text", R"({"fillers": "えー"})", "", broken, is_default },
        { "duplicate key", R"({"mode": "toggle", "mode": "hold"})", "", broken + "duplicate field `mode`", is_default },
        { "preset without prompt", R"({"mode": "toggle", "ai": {"presets": [{"id": "a", "name": "b"}]}})", "", broken + "missing field `prompt`", is_default },
        { "trailing characters", "{}\n}", "", broken + "trailing characters at line 2 column 1", is_default },
        { "empty presets are restored, empty fillers stay", R"({"ai": {"presets": []}, "fillers": []})", loaded_line,
            "[config] 整形プリセットが空だったため既定値を復元しました\n",
            [](Settings const& s) {
                // An empty presets list is replaced by the built-ins with a notice, while an empty
                // fillers list is kept as given.
                EXPECT_EQ(s.ai.presets, ai::builtin_presets());
                EXPECT_TRUE(s.fillers.empty());
            } },
        { "a rule with only from", R"({"replacements": [{"from": "えーと"}]})", loaded_line, "",
            [](Settings const& s) { EXPECT_EQ(s.replacements, (std::vector<Replacement> { { "えーと", "", true } })); } },
        { "plain key", R"({"ai": {"api_key": "sk-plain"}})", loaded_line, "",
            [](Settings const& s) { EXPECT_EQ(s.ai.api_key, "sk-plain"); } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ignored;
        // The error_code form keeps a missing folder on the first row from being an error; each
        // row starts with no folder so no earlier file leaks in.
        fs::remove_all(dir(), ignored);
        if (c.bytes) write_settings(*c.bytes);
        auto const loaded = load();
        c.check(loaded.settings);
        EXPECT_EQ(loaded.out, c.out);
        if (c.err_start.empty()) EXPECT_EQ(loaded.err, "");
        else EXPECT_EQ(loaded.err.rfind(c.err_start, 0), 0u) << loaded.err;
        // Only the stored-key marker may lead to a keyring call; defaults and plain keys must not
        // touch it.
        EXPECT_TRUE(m_tools.calls().empty()) << "no keyring call without the marker";
        // Loading must leave the file byte for byte as it was and must not create the folder when
        // there was no file.
        if (c.bytes) EXPECT_EQ(read_file(file()), *c.bytes) << "load never writes the file";
        else EXPECT_FALSE(fs::exists(dir())) << "load never creates the folder";
    }
}

TEST_F(SettingsFile, LoadLooksTheMarkedKeyUpInTheKeyring) {
    // The tool prints the key with a CRLF ending; the expected value shows load strips it.
    m_tools.set_secret_tool("printf 'sk-from-keyring\\r\\n'");
    // keyring:v1 is the marker that save_settings writes in place of a key kept in the keyring.
    write_settings(R"({"ai": {"api_key": "keyring:v1"}})");
    auto const loaded = load();
    EXPECT_EQ(loaded.settings.ai.api_key, "sk-from-keyring");
    EXPECT_EQ(loaded.err, "");
    auto const calls = m_tools.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].args, LOOKUP_ARGS);
}

TEST_F(SettingsFile, SaveWritesThePrettyTextWithTheStoredMarker) {
    // The script answers a lookup with sk-user and succeeds for every other command, so the store
    // succeeds and the reload gets the key back.
    m_tools.set_secret_tool("[ \"$1\" = lookup ] && printf 'sk-user'; exit 0");
    Settings settings = default_settings();
    settings.ai.api_key = "sk-user";
    settings.replacements = { { "a", "b", false } };
    ASSERT_TRUE(config::save_settings(settings));
    EXPECT_EQ(settings.ai.api_key, "sk-user") << "the caller's copy keeps the plain key";

    Settings stored = settings;
    stored.ai.api_key = "keyring:v1";
    std::string const text = read_file(file());
    // The file must equal the pretty text of the settings with the key replaced by the marker,
    // ending at the closing brace with no newline.
    EXPECT_EQ(text, config::serialize_settings_pretty(stored));
    EXPECT_EQ(text.back(), '}');
    // The plain key must appear nowhere in the file.
    EXPECT_EQ(text.find("sk-user"), std::string::npos);
    EXPECT_EQ(mode_of(file()), 0600u);

    ASSERT_TRUE(config::save_settings(settings));
    // Saving unchanged settings again must give identical bytes.
    EXPECT_EQ(read_file(file()), text) << "the same settings give the same bytes";
    auto const loaded = load();
    EXPECT_EQ(loaded.settings, settings);
    // Only settings.json remains: the file used for writing has been renamed into place or
    // removed.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir()), fs::directory_iterator()), 1) << "no temporary file is left";
}

TEST_F(SettingsFile, SaveKeepsThePlainKeyWhenTheKeyringRefusesIt) {
    // Every keyring command fails, so the key cannot be stored and is written into the file as
    // plain text rather than lost.
    m_tools.set_secret_tool("exit 1");
    Settings settings = default_settings();
    settings.ai.api_key = "sk-refused";
    testing::internal::CaptureStderr();
    ASSERT_TRUE(config::save_settings(settings));
    // The warning on stderr is swallowed; only the file content matters here.
    testing::internal::GetCapturedStderr();
    // settings_from_json_text returns the stored string as it stands, marker included, so the raw
    // stored value is visible.
    auto const read = config::settings_from_json_text(read_file(file()));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->ai.api_key, "sk-refused");
    EXPECT_EQ(mode_of(file()), 0600u);
}

TEST_F(SettingsFile, SavedFileIsOwnerOnlyEvenWhenTheOldOneWasNot) {
    write_settings("{}");
    fs::permissions(file(), static_cast<fs::perms>(0644));
    // With umask 0, a file created with default modes would be readable by all, so 0600 shows save
    // sets the mode itself rather than keeping the old 0644.
    mode_t const old_mask = ::umask(0);
    auto const saved = config::save_settings(default_settings());
    ::umask(old_mask);
    ASSERT_TRUE(saved) << saved.error().message;
    EXPECT_EQ(mode_of(file()), 0600u);
    EXPECT_EQ(read_file(file()), config::serialize_settings_pretty(default_settings()));
}

TEST_F(SettingsFile, SaveCreatesTheMissingFolders) {
    // HOME points at a path whose a and b folders do not exist yet.
    m_env.set("HOME", (m_home / "a/b").string());
    // With umask 022 ordinary folders come out 0755; only the .nolu folder must be forced to 0700.
    mode_t const old_mask = ::umask(022);
    auto const saved = config::save_settings(default_settings());
    ::umask(old_mask);
    ASSERT_TRUE(saved) << saved.error().message;
    EXPECT_TRUE(fs::is_regular_file(m_home / "a/b/.nolu/settings.json"));
    EXPECT_EQ(mode_of(m_home / "a/b/.nolu"), 0700u) << "a new data folder is owner-only";
    EXPECT_EQ(mode_of(m_home / "a/b"), 0755u) << "its ancestors are made as usual";
}

// A script or an older run made the folder with the umask; another user's stays as it is.
TEST_F(SettingsFile, AnExistingDataFolderOfTheUserIsMadeOwnerOnly) {
    // For each starting mode, including one already 0700, the call yields a false result and
    // leaves the caller's folder at 0700.
    for (unsigned const mode : { 0755u, 0750u, 0700u }) {
        SCOPED_TRACE(mode);
        fs::create_directories(dir());
        fs::permissions(dir(), static_cast<fs::perms>(mode), fs::perm_options::replace);
        EXPECT_FALSE(config::create_private_directories(dir()));
        EXPECT_EQ(mode_of(dir()), 0700u);
    }
    fs::permissions(dir(), static_cast<fs::perms>(0755), fs::perm_options::replace);
    // save_settings tightens a loosened data folder as well.
    ASSERT_TRUE(config::save_settings(default_settings()));
    EXPECT_EQ(mode_of(dir()), 0700u);
    // make_config_dir_private tightens an existing folder but must not create a missing one.
    fs::permissions(dir(), static_cast<fs::perms>(0755), fs::perm_options::replace);
    config::make_config_dir_private();  // at start
    EXPECT_EQ(mode_of(dir()), 0700u);
    fs::remove_all(dir());
    config::make_config_dir_private();
    EXPECT_FALSE(fs::exists(dir())) << "the start creates no folder";

    if (::geteuid() != 0) GTEST_SKIP() << "only root can give the folder to another user";
    fs::path const others = m_home / "others";
    fs::create_directory(others);
    fs::permissions(others, static_cast<fs::perms>(0755), fs::perm_options::replace);
    // The folder is handed to another user id; the call must then leave its mode alone.
    ASSERT_EQ(::chown(others.c_str(), 65534, 65534), 0);
    EXPECT_FALSE(config::create_private_directories(others));
    EXPECT_EQ(mode_of(others), 0755u);
}

// A file that load_settings could not read holds the user's settings all the same: the
// first save over it keeps it as "settings.json.broken", and says so once.
TEST_F(SettingsFile, FirstSaveOverAFileThatCouldNotBeReadKeepsItBeside) {
    struct Case {
        char const* name;
        std::string bytes;
    };
    // A missing comma, invalid UTF-8 and an empty file all count as a file that could not be read.
    Case const cases[] = {
        { "a typing mistake", "{\n  \"dictionary\": \"用語A\"\n  \"replacements\": [{\"from\": \"a\"}]\n}" },
        { "not UTF-8", "{\"dictionary\": \"\xff\"}" },
        { "zero bytes", "" },
    };
    fs::path const kept = dir() / "settings.json.broken";
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ignored;
        fs::remove_all(dir(), ignored);
        write_settings(c.bytes);
        // The original is made 0644, while the kept copy must end up 0600.
        fs::permissions(file(), static_cast<fs::perms>(0644));
        // An existing settings.json.broken is replaced by the first save, not preserved.
        write_file(kept, "an older copy");
        // This load records that the file could not be read; that record is what makes the next
        // save keep the copy.
        load();

        Settings changed = default_settings();
        changed.model = "base";
        testing::internal::CaptureStderr();
        auto const saved = config::save_settings(changed);
        std::string const err = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(saved) << saved.error().message;
        EXPECT_TRUE(read_file(kept) == c.bytes);
        EXPECT_EQ(mode_of(kept), 0600u);
        EXPECT_EQ(err, "[config] 読み込めなかった設定ファイルを " + kept.string() + " に残しました\n");
        EXPECT_EQ(read_file(file()), config::serialize_settings_pretty(changed));

        // A second save prints no notice and leaves the copy alone: the first save cleared the
        // record.
        testing::internal::CaptureStderr();
        ASSERT_TRUE(config::save_settings(default_settings()));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_TRUE(read_file(kept) == c.bytes) << "later saves leave the copy alone";
    }
}

// Whatever stands in the file's place, or at a link's end, other than a regular file is not
// waited on (a FIFO would block the start for ever); the entry itself is moved aside.
TEST_F(SettingsFile, AnythingButARegularFileGivesTheDefaultsAndIsMovedAsideAsItIs) {
    struct Case {
        char const* name;
        std::function<void()> make;
        fs::file_type kept_type;
    };
    Case const cases[] = {
        { "a FIFO", [&] { ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0); }, fs::file_type::fifo },
        { "a link to nowhere", [&] { fs::create_symlink(m_home / "missing", file()); }, fs::file_type::symlink },
        { "a link to a FIFO", [&] {
              ASSERT_EQ(::mkfifo((m_home / "fifo").c_str(), 0600), 0);
              fs::create_symlink(m_home / "fifo", file());
          }, fs::file_type::symlink },
        { "a link to a folder", [&] { fs::create_symlink(m_home.path(), file()); }, fs::file_type::symlink },
    };
    fs::path const kept = dir() / "settings.json.broken";
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ignored;
        fs::remove_all(dir(), ignored);
        // The FIFO outside the data folder is removed separately because remove_all on the data
        // folder does not reach it.
        fs::remove(m_home / "fifo", ignored);
        fs::create_directories(dir());
        c.make();
        auto const loaded = load();
        EXPECT_EQ(loaded.settings, default_settings());
        // The message names the path and says it is not a regular file; the type is checked so a
        // FIFO is never opened for reading.
        EXPECT_EQ(loaded.err, "[config] 設定ファイルを読み込めないため既定値を使います: " + file().string() + ": 通常のファイルではありません\n");
        EXPECT_EQ(loaded.out, "");

        testing::internal::CaptureStderr();
        auto const saved = config::save_settings(default_settings());
        std::string const err = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(saved) << saved.error().message;
        EXPECT_EQ(err, "[config] 読み込めなかった設定ファイルを " + kept.string() + " に残しました\n");
        // symlink_status does not follow links, so the kept entry is the link itself, or the FIFO
        // itself, not what a link leads to.
        EXPECT_EQ(fs::symlink_status(kept).type(), c.kept_type);
        EXPECT_EQ(fs::symlink_status(file()).type(), fs::file_type::regular);
        EXPECT_EQ(read_file(file()), config::serialize_settings_pretty(default_settings()));
    }
}

// Dotfile managers link the file from a folder of their own (relative links, a link to a
// link): it is read, and a save replaces the file the link leads to, beside it.
TEST_F(SettingsFile, ALinkToARegularFileIsReadAndSavedIntoItsTarget) {
    struct Case {
        char const* name;
        std::vector<std::pair<std::string, std::string>> links;  // relative to the home: link, what it holds
    };
    Case const cases[] = {
        { "relative", { { ".nolu/settings.json", "../dotfiles/nolu.json" } } },
        { "absolute", { { ".nolu/settings.json", (m_home / "dotfiles/nolu.json").string() } } },
        { "a link to a link", { { ".nolu/settings.json", "../store/current" }, { "store/current", "../dotfiles/nolu.json" } } },
    };
    fs::path const dotfiles = m_home / "dotfiles";
    fs::path const target = dotfiles / "nolu.json";
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ignored;
        // Each row rebuilds all three folders so links and files from the previous row are gone.
        for (char const* folder : { ".nolu", "dotfiles", "store" }) fs::remove_all(m_home / folder, ignored);
        fs::create_directories(dir());
        fs::create_directories(m_home / "store");
        write_file(target, R"({"mode": "toggle", "language": "en"})");
        fs::permissions(target, static_cast<fs::perms>(0644), fs::perm_options::replace);
        // A leftover named after the target file, in the target's folder, which the sweep must
        // find by following the link.
        write_file(dotfiles / ".nolu.json.nolu-tmp-Ab3dE9", "a save cut short");
        for (auto const& [link, to] : c.links) fs::create_symlink(to, m_home / link);

        auto const loaded = load();
        EXPECT_EQ(loaded.settings.mode, "toggle");
        EXPECT_EQ(loaded.settings.language, "en");
        EXPECT_EQ(loaded.out, "[config] 設定を読み込み: " + file().string() + "\n");

        testing::internal::CaptureStdout();
        // remove_unfinished_saves looks in the folder of the file the link finally leads to,
        // through one or two links.
        config::remove_unfinished_saves();
        std::string const swept = testing::internal::GetCapturedStdout();
        EXPECT_EQ(swept, "[config] 中断された保存の一時ファイルを削除: " + (dotfiles / ".nolu.json.nolu-tmp-Ab3dE9").string() + "\n");

        Settings changed = loaded.settings;
        changed.sound_feedback = false;
        testing::internal::CaptureStderr();
        ASSERT_TRUE(config::save_settings(changed));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        // The links are unchanged: the save rewrote the target in its own folder instead of
        // replacing the link.
        for (auto const& [link, to] : c.links) EXPECT_EQ(fs::read_symlink(m_home / link), fs::path(to));
        EXPECT_EQ(read_file(target), config::serialize_settings_pretty(changed));
        // The target was 0644 before the save and is 0600 after.
        EXPECT_EQ(mode_of(target), 0600u);
        std::set<std::string> left;
        for (auto const& entry : fs::directory_iterator(dotfiles)) left.insert(entry.path().filename().string());
        // Only nolu.json is left in dotfiles: the sweep removed the leftover and the save left no
        // temporary file.
        EXPECT_EQ(left, std::set<std::string> { "nolu.json" });
        EXPECT_EQ(std::distance(fs::directory_iterator(dir()), fs::directory_iterator()), 1) << "no copy beside the link";
    }

    // A linked file that cannot be parsed: the link is moved aside and the file it leads to
    // keeps the user's text.
    std::error_code ignored;
    fs::remove_all(dir(), ignored);
    fs::create_directories(dir());
    write_file(target, "{ broken");
    fs::create_symlink("../dotfiles/nolu.json", file());
    // Unparsable text through a link gives the defaults, and the unreadable record makes the next
    // save move the link aside.
    EXPECT_EQ(load().settings, default_settings());
    testing::internal::CaptureStderr();
    ASSERT_TRUE(config::save_settings(default_settings()));
    testing::internal::GetCapturedStderr();
    // The kept entry is the link with its relative text, while the target still holds the user's
    // broken text.
    EXPECT_EQ(fs::read_symlink(dir() / "settings.json.broken"), "../dotfiles/nolu.json");
    EXPECT_EQ(fs::symlink_status(file()).type(), fs::file_type::regular);
    EXPECT_EQ(read_file(target), "{ broken");
}

// Saves cut short (the process killed) leave their new file; the next start removes those,
// and nothing that merely looks like one.
TEST_F(SettingsFile, StartRemovesOnlyTheTemporaryFilesOfSavesCutShort) {
    // A folder matching the temporary pattern is not a file and must survive.
    fs::create_directories(dir() / ".settings.json.nolu-tmp-Dir123");
    write_settings("{}");
    std::vector<std::string> const leftovers { ".settings.json.nolu-tmp-Ab3dE9", ".settings.json.nolu-tmp-zzzzzz" };
    // Names matching a leading dot, the settings file's name, .nolu-tmp- and exactly six letters
    // or digits are removed, whatever their size.
    for (auto const& name : leftovers) write_file(dir() / name, std::string(100000, '{'));
    // The user's own files, some named like a temporary without nolu's mark.
    std::vector<std::string> const others { ".settings.json.backup", ".settings.json.Before", ".settings.json.Ab3dE9",
        ".settings.json.nolu-tmp-Ab3dE", ".settings.json.nolu-tmp-Ab3dE9x", ".settings.json.nolu-tmp-Ab-dE9",
        ".history.db.nolu-tmp-Ab3dE9", "settings.json.nolu-tmp-Ab3dE9", "settings.json.broken" };
    // Each name breaks one part of the pattern: another suffix, five or seven characters, a hyphen
    // among them, another file's name, or no leading dot.
    for (auto const& name : others) write_file(dir() / name, "keep");
    write_file(m_home / "target", "keep");
    // A link matching the pattern is kept, like the folder, and its target stays untouched.
    fs::create_symlink(m_home / "target", dir() / ".settings.json.nolu-tmp-Lnk123");

    testing::internal::CaptureStdout();
    config::remove_unfinished_saves();
    std::string const out = testing::internal::GetCapturedStdout();

    std::set<std::string> left;
    for (auto const& entry : fs::directory_iterator(dir())) left.insert(entry.path().filename().string());
    std::set<std::string> expected(others.begin(), others.end());
    expected.insert({ "settings.json", ".settings.json.nolu-tmp-Dir123", ".settings.json.nolu-tmp-Lnk123" });
    EXPECT_EQ(left, expected);
    EXPECT_EQ(read_file(m_home / "target"), "keep");
    // Each removal is reported on stdout with its full path.
    for (auto const& name : leftovers)
        EXPECT_NE(out.find("[config] 中断された保存の一時ファイルを削除: " + (dir() / name).string() + "\n"), std::string::npos) << out;

    fs::remove_all(dir());
    config::remove_unfinished_saves();  // no folder: nothing to do
}

TEST_F(SettingsFile, AFullDiskFailsTheSaveAndLeavesTheFileWhole) {
    SmallDisk disk;
    // The test needs SmallDisk mounted and is skipped with its error otherwise.
    if (!disk.mounted()) GTEST_SKIP() << disk.error();
    m_env.set("HOME", disk.path().string());
    fs::path const file = disk / ".nolu" / "settings.json";
    Settings before = default_settings();
    before.model = "base";
    ASSERT_TRUE(config::save_settings(before));
    std::string const text = read_file(file);

    // Once the disk is filled, a 20000-character dictionary cannot be written, so the save fails
    // with the system's message after the prefix.
    disk.fill();
    Settings after = before;
    after.dictionary = std::string(20000, 'a');
    auto const saved = config::save_settings(after);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().message, "設定の保存に失敗: No space left on device");
    // The old file is unchanged and no temporary file remains, so the failed write never replaced
    // it.
    EXPECT_EQ(read_file(file), text);
    EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1) << "no temporary file is left";

    // With room again the same save succeeds and writes the new text.
    disk.make_room();
    ASSERT_TRUE(config::save_settings(after));
    EXPECT_EQ(read_file(file), config::serialize_settings_pretty(after));
}

TEST_F(SettingsFile, SaveOverAFileThatWasReadKeepsNoCopy) {
    struct Case {
        char const* name;
        std::optional<std::string> bytes;
    };
    Case const cases[] = { { "a good file", "{\"model\": \"base\"}" }, { "no file", std::nullopt } };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ignored;
        fs::remove_all(dir(), ignored);
        if (c.bytes) write_settings(*c.bytes);
        load();
        ASSERT_TRUE(config::save_settings(default_settings()));
        // Only a file that load could not read is kept aside; a good file or no file gives no
        // copy.
        EXPECT_FALSE(fs::exists(dir() / "settings.json.broken"));
    }
}

TEST_F(SettingsFile, SaveFailuresAreReportedWithTheirCause) {
    write_file(m_home / "plain-file", "x");
    // HOME is a regular file, so no .nolu folder can be created under it and the save stops before
    // any keyring call.
    m_env.set("HOME", (m_home / "plain-file").string());
    auto const no_folder = config::save_settings(default_settings());
    ASSERT_FALSE(no_folder);
    EXPECT_EQ(no_folder.error().message.rfind("設定ディレクトリ作成失敗: ", 0), 0u) << no_folder.error().message;
    // The message must carry a cause after the prefix, not the prefix alone.
    EXPECT_GT(no_folder.error().message.size(), std::string("設定ディレクトリ作成失敗: ").size());
    EXPECT_TRUE(m_tools.calls().empty()) << "nothing else happens";

    m_env.set("HOME", m_home.path().string());
    // A folder stands where settings.json belongs, so putting the new file in place fails and the
    // written temporary must be removed.
    fs::create_directories(file());  // a folder where the file belongs
    auto const no_file = config::save_settings(default_settings());
    ASSERT_FALSE(no_file);
    EXPECT_EQ(no_file.error().message, "設定の保存に失敗: Is a directory");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir()), fs::directory_iterator()), 1) << "no temporary file is left";
}

TEST_F(SettingsFile, ConcurrentSavesAlwaysLeaveOneWholeSave) {
    std::set<std::string> dictionaries;
    std::vector<Settings> versions;
    for (int i = 0; i < 8; ++i) {
        Settings settings = default_settings();
        // Eight versions of very different sizes, from 1000 to 36000 dictionary characters and 0
        // to 350 replacements, each with its own letter, so a torn or mixed write matches no known
        // dictionary.
        settings.dictionary = std::string(static_cast<std::size_t>(1000 + i * 5000), static_cast<char>('a' + i));
        for (int r = 0; r < 50 * i; ++r) settings.replacements.push_back({ std::string("f").append(std::to_string(r)), "t", true });
        dictionaries.insert(settings.dictionary);
        versions.push_back(std::move(settings));
    }
    ASSERT_TRUE(config::save_settings(versions[0]));

    std::atomic<bool> done = false;
    std::atomic<int> failures = 0;
    std::atomic<int> reads = 0;
    // The reader parses the file in a loop; an unparsable read or an unknown dictionary counts as
    // a failure, so a reader must never see a partial file.
    std::thread reader([&] {
        while (!done) {
            auto const read = config::settings_from_json_text(read_file(file()));
            ++reads;
            if (!read || !dictionaries.count(read->dictionary)) ++failures;
        }
    });
    std::vector<std::thread> writers;
    // Eight writers each save their own version ten times at once; any failed save also counts.
    for (auto const& version : versions)
        writers.emplace_back([&] {
            for (int round = 0; round < 10; ++round)
                if (!config::save_settings(version)) ++failures;
        });
    for (auto& writer : writers) writer.join();
    done = true;
    reader.join();
    EXPECT_EQ(failures, 0);
    EXPECT_GT(reads, 0);
    auto const last = config::settings_from_json_text(read_file(file()));
    ASSERT_TRUE(last);
    // The final file is exactly one of the versions.
    EXPECT_NE(std::find(versions.begin(), versions.end(), *last), versions.end());
}

// The empty key of a run whose stored key could not be read is not the user's choice.
TEST_F(SettingsFile, KeyThatCouldNotBeReadIsNeverCleared) {
    struct Case {
        char const* name;
        std::string bytes;
        std::string stored_after_save;
    };
    // With every keyring command failing the marker cannot be resolved: load gives an empty key
    // and key_is_unresolved holds. A save must write the marker back and never clear the entry;
    // only a broken file that held no marker saves an empty key.
    Case const cases[] = {
        { "lookup failed", R"({"ai": {"api_key": "keyring:v1"}})", "keyring:v1" },
        { "broken file that held the marker", R"({"ai": {"api_key": "keyring:v1", "enabled": null}})", "keyring:v1" },
        { "broken file without the marker", R"({"mode": null})", "" },
        { "file not UTF-8", "{\"ai\": {\"api_key\": \"keyring:v1\"}, \"x\": \"\xff\"}", "keyring:v1" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row sets up its own tools object and checks only the calls recorded on it.
        StandInKeyringTools tools;
        tools.set_secret_tool("exit 1");  // no entry can be read
        write_settings(c.bytes);
        auto const loaded = load();
        EXPECT_EQ(loaded.settings.ai.api_key, "");
        EXPECT_TRUE(storage::key_is_unresolved());

        ASSERT_TRUE(config::save_settings(loaded.settings));
        auto const stored = config::settings_from_json_text(read_file(file()));
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->ai.api_key, c.stored_after_save);
        for (auto const& call : tools.calls()) EXPECT_NE(call.args, CLEAR_ARGS);
        storage::store_api_key("sk-reset");  // leaves the unresolved state for the next row
    }
}

TEST_F(SettingsFile, EmptyKeyClearsTheEntryOnceTheKeyIsKnown) {
    // No file: a fresh start, where no key is the user's choice.
    ASSERT_TRUE(config::save_settings(load().settings));
    auto calls = m_tools.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].args, CLEAR_ARGS);

    // A lookup that failed, then a key the user typed, then the user removing it.
    m_tools.set_secret_tool("[ \"$1\" = lookup ] && exit 1; exit 0");
    write_settings(R"({"ai": {"api_key": "keyring:v1"}})");
    Settings settings = load().settings;
    settings.ai.api_key = "sk-new";
    ASSERT_TRUE(config::save_settings(settings));
    settings.ai.api_key = "";
    ASSERT_TRUE(config::save_settings(settings));
    calls = m_tools.calls();
    // After the first clear come the failed lookup at load, the store of the typed key, then a
    // clear: storing a key ended the unresolved state, so emptying it is now the user's choice.
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[1].args, LOOKUP_ARGS);
    EXPECT_EQ(calls[2].args[0], "store");
    EXPECT_EQ(calls[3].args, CLEAR_ARGS);
    auto const stored = config::settings_from_json_text(read_file(file()));
    ASSERT_TRUE(stored);
    // The file holds an empty key, not the marker, after the entry was cleared.
    EXPECT_EQ(stored->ai.api_key, "");
}

}
}
