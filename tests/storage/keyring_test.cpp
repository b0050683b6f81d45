/*
 * Tests store_api_key, resolve_api_key and secret_is_plaintext against scripted secret-tool and
 * which programs from StandInKeyringTools, which records each call's program, arguments, input and
 * stdin source. A store hands the key over on a pipe and returns keyring:v1. If the tool fails, it
 * prints a two-line message and returns the plain key. A lookup trims trailing line ends and
 * prints one line on failure. A failed lookup marks the key unresolved, and while it is
 * unresolved, saving an empty key keeps the marker instead of clearing the entry, until a real key
 * is stored.
 */
#include "storage/keyring.h"

#include "support/keyring.h"
#include "support/support.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace nolu::storage {
namespace {

using namespace nolu::test;

std::vector<std::string> const STORE_ARGS { "store", "--label=NOLU API key", "service", "NOLU", "account", "ai-api-key" };
std::vector<std::string> const CLEAR_ARGS { "clear", "service", "NOLU", "account", "ai-api-key" };
std::vector<std::string> const LOOKUP_ARGS { "lookup", "service", "NOLU", "account", "ai-api-key" };

std::string const STORE_FAILED = "[secret] 資格情報ストアに保存できないため平文で保存します: ";
std::string const STORE_HINT = "（Linux では `libsecret-tools` を入れると保護されます）\n";
std::string const LOOKUP_FAILED = "[secret] 資格情報ストアから読めませんでした（入力し直しが必要です）: ";

std::string own_stdin() {
    char target[256] = {};
    // Resolves what this process's standard input points to, so tests can check that a child
    // inherited it. It returns empty if readlink fails.
    ssize_t const n = ::readlink("/proc/self/fd/0", target, sizeof target - 1);
    return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : "";
}

// Runs the callable and returns everything it wrote to stderr.
template <typename Run> std::string captured_stderr(Run run) {
    testing::internal::CaptureStderr();
    run();
    return testing::internal::GetCapturedStderr();
}

TEST(Keyring, StoreHandsTheKeyToSecretToolOnStdinOnly) {
    StandInKeyringTools tools;
    tools.set_secret_tool();
    std::string const key = "sk-abc 123 鍵 ";
    std::string stored;
    EXPECT_EQ(captured_stderr([&] { stored = store_api_key(key); }), "");
    EXPECT_EQ(stored, "keyring:v1");
    auto const calls = tools.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].args, STORE_ARGS);
    EXPECT_EQ(calls[0].input, key) << "the exact bytes, no line break added";
    // The key reaches the tool only through a pipe on stdin, never as an argument.
    EXPECT_EQ(calls[0].input_source.rfind("pipe:", 0), 0u);
}

TEST(Keyring, StoreFailuresKeepThePlainKeyWithTheTwoLineMessage) {
    struct Case {
        char const* name;
        std::string body;  // nothing: secret-tool missing
        std::string error;
    };
    std::string const key = "sk-refused-key";
    // Whatever the failure, the return value is the plain key and the key never appears on stderr.
    // Tool stderr is trimmed of surrounding blanks and line ends, invalid bytes are replaced, and
    // an echoed key is masked as ***.
    Case const cases[] = {
        { "non-zero exit", "printf '  \\t secret service locked \\n' >&2; exit 3", "secret service locked" },
        { "empty standard error", "exit 1", "" },
        { "death by signal", "kill -9 $$", "" },
        { "invalid UTF-8", "printf 'bad \\377 byte' >&2; exit 2", "bad \xEF\xBF\xBD byte" },
        { "the tool quotes the key", "printf 'rejected: %s' \"$(cat \"$call/input\")\" >&2; exit 4", "rejected: ***" },
        { "missing tool", "", "secret-tool を実行できません: No such file or directory" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        StandInKeyringTools tools;
        if (!c.body.empty()) tools.set_secret_tool(c.body);
        std::string stored;
        auto const err = captured_stderr([&] { stored = store_api_key(key); });
        EXPECT_EQ(stored, key);
        EXPECT_EQ(err, STORE_FAILED + c.error + "\n" + STORE_HINT);
        EXPECT_EQ(err.find(key), std::string::npos);
    }
}

// A keyring that never answers (its prompt left open) is given up at the limit: the store
// falls back as for a refusal and its line is kept for the saver's status, the lookup gives "".
TEST(Keyring, AKeyringThatNeverAnswersIsGivenUpAtTheTimeLimit) {
    StandInKeyringTools tools;
    tools.set_secret_tool("sleep 300 & wait");
    // The limit is lowered to 300 ms for the two calls and restored before any check runs.
    set_keyring_time_limit(std::chrono::milliseconds(300));
    std::string const no_answer = "secret-tool が 1 秒以内に応答しません";
    auto const started = std::chrono::steady_clock::now();
    std::string key = "unset";
    auto const lookup_err = captured_stderr([&] { key = resolve_api_key("keyring:v1"); });
    std::string stored;  // a key of the user's own: no longer unresolved
    auto const store_err = captured_stderr([&] { stored = store_api_key("sk-waiting"); });
    auto const took = std::chrono::steady_clock::now() - started;
    set_keyring_time_limit(KEYRING_TIME_LIMIT);

    EXPECT_EQ(stored, "sk-waiting");
    EXPECT_EQ(store_err, STORE_FAILED + no_answer + "\n" + STORE_HINT);
    EXPECT_EQ(last_store_failure(), "資格情報ストアに保存できないため平文で保存します: " + no_answer);
    EXPECT_EQ(key, "");
    EXPECT_EQ(lookup_err, LOOKUP_FAILED + no_answer + "\n");
    EXPECT_LT(took, std::chrono::seconds(30));
    EXPECT_FALSE(key_is_unresolved());
}

TEST(Keyring, EmptyKeyRunsTheClearCommandAndStoresNothing) {
    struct Case {
        char const* name;
        std::string body;
    };
    Case const cases[] = { { "clear succeeds", "exit 0" }, { "clear fails", "echo no >&2; exit 1" }, { "missing tool", "" } };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        StandInKeyringTools tools;
        if (!c.body.empty()) tools.set_secret_tool(c.body);
        std::string stored = "unset";
        EXPECT_EQ(captured_stderr([&] { stored = store_api_key(""); }), "");
        EXPECT_EQ(stored, "");
        auto const calls = tools.calls();
        // With no tool present, nothing is recorded, so only the return value and the empty stderr
        // are checked.
        if (c.body.empty()) continue;
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].args, CLEAR_ARGS);
        EXPECT_EQ(calls[0].input_source, own_stdin()) << "clear inherits stdin";
    }
}

TEST(Keyring, LookupReadsTheKeyOrReportsWhyItCannot) {
    struct Case {
        char const* name;
        std::string body;  // nothing: secret-tool missing
        std::string key;
        std::string error;  // empty: no message
    };
    Case const cases[] = {
        { "trailing CR and LFs", "printf 'sk-1\\r\\n\\n'", "sk-1", "" },
        { "mixed line ends", "printf 'sk-2\\n\\r\\r\\n'", "sk-2", "" },
        { "blanks are kept", "printf ' sk-3 \\n'", " sk-3 ", "" },
        { "inner line break kept", "printf 'a\\nb\\n'", "a\nb", "" },
        { "empty output", "exit 0", "", "" },
        { "invalid UTF-8", "printf 'k\\377'", "k\xEF\xBF\xBD", "" },
        { "no entry", "echo 'not found' >&2; exit 1", "", "項目が見つかりません" },
        { "death by signal", "kill -9 $$", "", "項目が見つかりません" },
        { "missing tool", "", "", "secret-tool を実行できません: No such file or directory" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        StandInKeyringTools tools;
        if (!c.body.empty()) tools.set_secret_tool(c.body);
        std::string key = "unset";
        auto const err = captured_stderr([&] { key = resolve_api_key("keyring:v1"); });
        EXPECT_EQ(key, c.key);
        EXPECT_EQ(err, c.error.empty() ? "" : LOOKUP_FAILED + c.error + "\n");
        EXPECT_EQ(key_is_unresolved(), !c.error.empty());
        if (c.body.empty()) continue;
        auto const calls = tools.calls();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].args, LOOKUP_ARGS);
        // The lookup gives the tool /dev/null as stdin, unlike clear and which, which inherit it.
        EXPECT_EQ(calls[0].input_source, "/dev/null");
    }
}

TEST(Keyring, StoredValuesOtherThanTheMarkerNeedNoKeyring) {
    struct Case {
        std::string stored;
        std::string key;
    };
    // Only the exact string keyring:v1 runs the tool. In these cases a value with an enc:v1:
    // prefix resolves to empty, and anything else, near misses included, comes back as is.
    Case const cases[] = {
        { "", "" },
        { "enc:v1:c2VjcmV0", "" },
        { "enc:v1:", "" },
        { "enc:v1", "enc:v1" },
        { "sk-plain", "sk-plain" },
        { "x", "x" },
        { "keyring:v1 ", "keyring:v1 " },
        { "KEYRING:V1", "KEYRING:V1" },
    };
    StandInKeyringTools tools;
    tools.set_secret_tool();
    for (auto const& c : cases) {
        SCOPED_TRACE(c.stored);
        EXPECT_EQ(captured_stderr([&] { EXPECT_EQ(resolve_api_key(c.stored), c.key); }), "");
    }
    EXPECT_TRUE(tools.calls().empty());
}

TEST(Keyring, UnreadableKeyIsKeptUntilTheUserSetsOne) {
    StandInKeyringTools tools;
    // This script fails only lookups; store and clear succeed.
    tools.set_secret_tool("[ \"$1\" = lookup ] && exit 1; exit 0");
    captured_stderr([] { EXPECT_EQ(resolve_api_key("keyring:v1"), ""); });
    ASSERT_TRUE(key_is_unresolved());
    // While the key is unresolved, saving an empty key returns the marker and runs nothing, so the
    // unreadable entry survives.
    EXPECT_EQ(store_api_key(""), "keyring:v1");
    EXPECT_EQ(store_api_key(""), "keyring:v1");
    EXPECT_EQ(tools.calls().size(), 1u) << "no clear while the key is unknown";

    EXPECT_EQ(store_api_key("sk-typed"), "keyring:v1");
    EXPECT_FALSE(key_is_unresolved());
    EXPECT_EQ(store_api_key(""), "");
    auto const calls = tools.calls();
    // The three calls are the failed lookup, the store of sk-typed, and the clear.
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[1].args, STORE_ARGS);
    EXPECT_EQ(calls[2].args, CLEAR_ARGS);

    // After mark_key_unresolved(""), saving an empty key returns "" and runs no tool.
    mark_key_unresolved("");
    EXPECT_EQ(store_api_key(""), "");
    EXPECT_EQ(tools.calls().size(), 3u);
}

TEST(Keyring, PlaintextProbeAsksWhichForSecretTool) {
    struct Case {
        char const* name;
        std::string which;  // nothing: no `which`
        bool plaintext;
    };
    Case const cases[] = {
        { "found", "exit 0", false },
        { "not found", "exit 1", true },
        { "killed", "kill -9 $$", true },
        { "no which", "", true },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        StandInKeyringTools tools;
        // The extra output lines check that only the exit status of which decides the answer.
        if (!c.which.empty()) tools.set_which(c.which + "\necho noise; echo noise >&2");
        // Plaintext is reported unless which exits 0. A kill, a failed search or a missing which
        // all count as plaintext.
        EXPECT_EQ(secret_is_plaintext(), c.plaintext);
        if (c.which.empty()) continue;
        auto const calls = tools.calls();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].program, "which");
        EXPECT_EQ(calls[0].args, std::vector<std::string> { "secret-tool" });
        EXPECT_EQ(calls[0].input_source, own_stdin());
    }
}

}
}
