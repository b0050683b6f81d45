// cleanup_with_ai against a loopback HTTP server standing in for the providers.
#include "ai/ai.h"
#include "ai/presets.h"
#include "support/http_server.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <future>

namespace nolu::ai {
namespace {

using test::HttpRoute;
using test::HttpServer;

// A distinctive key, so that every error message can be searched for it to show the key is never
// echoed back.
constexpr char const KEY[] = "sk-test-secret-0123";

// The smallest reply shape the chat-completions path reads: the text at
// choices[0].message.content.
std::string openai_reply(std::string const& content) {
    return nlohmann::json { { "choices", { { { "message", { { "content", content } } } } } } }.dump();
}

// The key is padded with spaces and a newline, yet the tests expect the bare KEY in the headers,
// so the client must trim it before use.
AiSettings openai_at(HttpServer const& server, std::string path = "/v1") {
    AiSettings ai;
    ai.provider = "openai";
    ai.base_url = server.url(path);
    ai.api_key = std::string("  ") + KEY + "\n";
    return ai;
}

// Dumping a JSON string gives its quoted, escaped form, ready to splice into an expected body.
std::string json_string(std::string const& text) { return nlohmann::json(text).dump(); }

// Default AiSettings are expected to use the instruction of the first built-in preset.
std::string tidy_prompt() { return builtin_presets().front().prompt; }

// The expected body has its keys in sorted order and shows the float temperature 0.2 widened to a
// double. The input is trimmed to "きょうは えー いい天気", which is 12 characters.
TEST(AiCleanup, OpenAiFormSendsExactPathHeadersAndBody) {
    HttpServer server({ { "POST", "/v1/chat/completions", 200, { { "Content-Type", "application/json" } }, openai_reply("整えた文。") } });
    auto result = cleanup_with_ai("  きょうは えー いい天気  ", openai_at(server));
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(*result, "整えた文。");

    auto const requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    auto const& request = requests[0];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, "/v1/chat/completions");
    EXPECT_EQ(request.header("Authorization"), std::string("Bearer ") + KEY);
    EXPECT_EQ(request.header("x-api-key"), std::nullopt);
    EXPECT_EQ(request.header("anthropic-version"), std::nullopt);
    EXPECT_EQ(request.header("User-Agent"), "NOLU/0.1.7");
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    // The trimmed text sits between the two markers; the markers and the two newlines add 44
    // characters.
    std::string const user = "<<<TRANSCRIPT_START>>>\nきょうは えー いい天気\n<<<TRANSCRIPT_END>>>";
    // The token budget is three per character of the user message plus 512: 3 × (12 + 44) + 512 =
    // 680.
    std::string const expected = R"({"max_tokens":)" + std::to_string(3 * (12 + 44) + 512) + R"(,"messages":[{"content":)"
        + json_string(system_prompt_for(tidy_prompt())) + R"(,"role":"system"},{"content":)" + json_string(user)
        + R"(,"role":"user"}],"model":"gpt-4o-mini","temperature":0.20000000298023224})";
    EXPECT_EQ(request.body, expected);
}

// The base "/api//" loses its trailing slashes before "/messages" is added. A blank custom
// instruction is replaced by a fixed built-in one. The reply's text blocks are joined with no
// separator, and the "thinking" block, which has no text, adds nothing.
TEST(AiCleanup, AnthropicFormSendsKeyHeaderVersionAndSystemField) {
    HttpServer server({ { "POST", "/api/messages", 200, {},
        R"({"content":[{"type":"text","text":"前半"},{"type":"thinking"},{"type":"text","text":"後半"}]})" } });
    // openai_at fixes the provider as "openai", so the provider is switched afterwards.
    AiSettings ai = openai_at(server, "/api//");
    ai.provider = "anthropic";
    ai.model = "claude-x";
    ai.active_preset = "custom";
    ai.system_prompt = "  ";
    auto result = cleanup_with_ai("テスト", ai);
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(*result, "前半後半");

    auto const requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    auto const& request = requests[0];
    EXPECT_EQ(request.path, "/api/messages");
    EXPECT_EQ(request.header("x-api-key"), KEY);
    EXPECT_EQ(request.header("anthropic-version"), "2023-06-01");
    EXPECT_EQ(request.header("Authorization"), std::nullopt);
    EXPECT_EQ(request.header("User-Agent"), "NOLU/0.1.7");
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    std::string const user = "<<<TRANSCRIPT_START>>>\nテスト\n<<<TRANSCRIPT_END>>>";
    // The instruction moves to a top-level "system" field, so messages holds only the user turn.
    // The budget is 3 × (3 + 44) + 512 = 653.
    std::string const expected = R"({"max_tokens":)" + std::to_string(3 * (3 + 44) + 512) + R"(,"messages":[{"content":)"
        + json_string(user) + R"(,"role":"user"}],"model":"claude-x","system":)"
        + json_string(system_prompt_for("意味を変えずに読みやすく整える。")) + R"(,"temperature":0.20000000298023224})";
    EXPECT_EQ(request.body, expected);
}

// Only the exact id "anthropic" selects the other request form, so "Anthropic" is sent as chat
// completions. deepseek and kie default to deepseek-chat, and the rest default to gpt-4o-mini. The
// base URL's trailing slash is dropped before "/chat/completions" is added.
TEST(AiCleanup, EveryOpenAiCompatibleProviderUsesChatCompletionsUnderItsBaseUrl) {
    HttpServer server({ { "POST", "", 200, {}, openai_reply("ok") } });
    struct Case { std::string provider; std::string model; };
    Case const cases[] = { { "deepseek", "deepseek-chat" }, { "kie", "deepseek-chat" }, { "custom", "gpt-4o-mini" },
        { "Anthropic", "gpt-4o-mini" } };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.provider);
        AiSettings ai = openai_at(server, "/" + c.provider + "/v1/");
        ai.provider = c.provider;
        auto result = cleanup_with_ai("x", ai);
        ASSERT_TRUE(result) << result.error().message;
        // One server collects the requests of all cases, so each check reads the newest one.
        auto const last = server.requests().back();
        EXPECT_EQ(last.path, "/" + c.provider + "/v1/chat/completions");
        EXPECT_EQ(last.header("Authorization"), std::string("Bearer ") + KEY);
        EXPECT_EQ(nlohmann::json::parse(last.body)["model"], c.model);
    }
}

// Each case gives a status, a body and the expected text: "=" marks a success followed by its
// text, and "" marks a parse failure that is checked by prefix only. Statuses 401/403, 404 and 429
// get their own wording plus the provider's error message. Other statuses use a general wording,
// followed by the message or, when the body holds none, its first 200 characters.
TEST(AiCleanup, RepliesAndStatusesGiveTheirMessages) {
    HttpServer server;
    // 406 characters that are not JSON, so the 500 case shows only the first 200 of them.
    std::string const long_page = "<html>" + std::string(400, 'z');
    struct Case {
        int status;
        std::string body;
        std::string expected;  // "=" + text for success
        std::string provider = "openai";
    };
    Case const cases[] = {
        { 401, R"({"error":{"message":"Incorrect API key","type":"invalid_request_error"}})",
            "APIキーが正しくないか、権限がありません（401）: Incorrect API key" },
        { 403, R"({"error":{"message":"bad key"}})", "APIキーが正しくないか、権限がありません（403）: bad key" },
        { 401, std::string(R"({"error":{"message":"Incorrect API key provided: )") + KEY + R"("}})",
            "APIキーが正しくないか、権限がありません（401）: Incorrect API key provided: ***" },  // an echoed key is hidden
        { 404, R"({"error":"model not found"})", "モデル名かAPIのURLが正しくありません（404）: model not found" },
        { 429, R"({"error":{"message":"quota"}})", "APIの利用上限に達しました（429）: quota" },
        { 500, long_page, "AIがエラーを返しました（500）: " + long_page.substr(0, 200) },
        { 200, R"({"choices":[{"message":{"content":null}}]})", "AIの応答が空でした" },
        { 200, R"({"choices":[]})", "AIの応答が空でした" },
        { 200, R"({"choices":[{"message":{"content":"```\n  \n```"}}]})", "AIの応答が空でした" },
        { 200, R"({"choices":[{"message":{"content":"```markdown\n- 一\n- 二\n```"}}]})", "=- 一\n- 二" },
        { 200, long_page, "" },  // checked below: a parse failure
        { 200, R"({"choices":"x"})", "応答を解釈できません: invalid type: string \"x\", expected a sequence" },
        { 200, R"({"content":[{"text":"A"},{"type":"image"},{"text":"B"}]})", "=AB", "anthropic" },
        { 200, R"({"content":[]})", "AIの応答が空でした", "anthropic" },
        { 529, R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})",
            "AIがエラーを返しました（529）: Overloaded", "anthropic" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + " " + c.body.substr(0, 60));
        // The one server is given a new single route for each case.
        server.set_routes({ { "POST", "", c.status, { { "Content-Type", "application/json" } }, c.body } });
        AiSettings ai = openai_at(server);
        ai.provider = c.provider;
        auto result = cleanup_with_ai("テキスト", ai);
        if (c.expected.starts_with("=")) {
            ASSERT_TRUE(result) << result.error().message;
            EXPECT_EQ(*result, c.expected.substr(1));
            continue;
        }
        ASSERT_FALSE(result);
        // A 200 reply whose body is not JSON fails at parsing, and the parser's exact text is not
        // pinned.
        if (c.expected.empty()) EXPECT_TRUE(result.error().message.starts_with("応答を解釈できません: ")) << result.error().message;
        else EXPECT_EQ(result.error().message, c.expected);
        // The key never reaches an error message, even when the provider echoes it back.
        EXPECT_EQ(result.error().message.find(KEY), std::string::npos);
    }
}

TEST(AiCleanup, BodyThatBreaksOffCountsAsEmpty) {
    HttpServer server;
    struct Case { int status; std::string expected_start; };
    Case const cases[] = { { 200, "応答を解釈できません: " }, { 500, "AIがエラーを返しました（500）: " } };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.status);
        // Announces 100 bytes, sends 10 and closes.
        server.set_routes({ { "POST", "", c.status, { { "Content-Length", "100" } }, R"({"choices")" } });
        auto result = cleanup_with_ai("x", openai_at(server));
        ASSERT_FALSE(result);
        EXPECT_TRUE(result.error().message.starts_with(c.expected_start)) << result.error().message;
        EXPECT_EQ(result.error().message.find("choices"), std::string::npos);
    }
}

TEST(AiCleanup, ReplyBodyOverFourMebibytesIsAParseFailure) {
    // The content alone is MAX_REPLY_BYTES long, so the JSON around it pushes the body past the
    // limit; the message is expected to name that limit as 4 MiB.
    std::string const huge = R"({"choices":[{"message":{"content":")" + std::string(MAX_REPLY_BYTES, 'a') + R"("}}]})";
    HttpServer server({ { "POST", "", 200, {}, huge } });
    auto result = cleanup_with_ai("x", openai_at(server));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "応答を解釈できません: 応答が 4 MiB を超えています");
}

// A blank transcript, including the full-width space U+3000, returns "" before the key is checked
// or anything is sent.
TEST(AiCleanup, BlankTextSendsNothingEvenWithoutAKey) {
    HttpServer server({ { "", "", 200, {}, openai_reply("x") } });
    AiSettings ai = openai_at(server);
    ai.api_key = "";
    auto result = cleanup_with_ai(" \n\t　", ai);
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(*result, "");

    // Non-blank text without a key fails before any request is made.
    auto missing_key = cleanup_with_ai("本文", ai);
    ASSERT_FALSE(missing_key);
    EXPECT_EQ(missing_key.error().message, "APIキーが未設定です");
    // A key made only of spaces counts as missing, for ai_test as well.
    ai.api_key = "   ";
    auto test_command = ai_test(ai);
    ASSERT_FALSE(test_command);
    EXPECT_EQ(test_command.error().message, "APIキーが未設定です");
    // None of the three calls reached the server.
    EXPECT_TRUE(server.requests().empty());
}

// ai_test ignores the enabled flag and sends a fixed sample transcript; messages[1] is the user
// turn that follows the system one.
TEST(AiCleanup, AiTestSendsTheSampleSentenceWhetherOrNotEnabled) {
    HttpServer server({ { "POST", "", 200, {}, openai_reply("今日はテストです。") } });
    AiSettings ai = openai_at(server);
    ai.enabled = false;
    auto result = ai_test(ai);
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(*result, "今日はテストです。");
    auto const body = nlohmann::json::parse(server.requests().at(0).body);
    EXPECT_EQ(body["messages"][1]["content"], "<<<TRANSCRIPT_START>>>\nきょうは えー てすとです\n<<<TRANSCRIPT_END>>>");
}

TEST(AiCleanup, LongTranscriptIsCutToEightThousandCharactersWithOneLine) {
    HttpServer server({ { "POST", "", 200, {}, openai_reply("ok") } });
    std::string text;
    // The text is 8001 characters of three UTF-8 bytes each, and the last one, "末", lies past the
    // cut.
    for (int i = 0; i < 8001; ++i) text += i == 8000 ? "末" : "あ";
    testing::internal::CaptureStderr();
    auto result = cleanup_with_ai(text, openai_at(server));
    std::string const stderr_text = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(result) << result.error().message;
    // The cut is reported once, as a single line on stderr.
    EXPECT_EQ(stderr_text, "[ai] 入力が長いため 8000 文字で切りました\n");
    auto const body = nlohmann::json::parse(server.requests().at(0).body);
    std::string const user = body["messages"][1]["content"];
    // The cut counts characters, so the 8000 characters kept are the first 24000 bytes.
    EXPECT_EQ(user, wrap_transcript(text.substr(0, 8000 * 3)));
    // 3 × (8000 + 44) + 512 = 24644 is far past the cap, so the budget is 8192.
    EXPECT_EQ(body["max_tokens"], 8192);
}

TEST(AiCleanup, RefusedPortIsAConnectionFailureNamingTheUrl) {
    // Nothing listens on this port, so the connection is refused. The message names the full URL
    // with "/chat/completions" appended.
    int const port = test::refused_loopback_port();
    AiSettings ai;
    ai.provider = "custom";
    ai.base_url = "http://127.0.0.1:" + std::to_string(port) + "/v1";
    ai.api_key = KEY;
    auto result = cleanup_with_ai("x", ai);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message,
        "AIに接続できません（オフライン? / http://127.0.0.1:" + std::to_string(port) + "/v1/chat/completions）");
}

TEST(AiCleanup, OnlyAbsoluteHttpAndHttpsUrlsAreSentTo) {
    HttpServer server({ { "", "", 200, {}, openai_reply("x") } });
    std::string const host_and_port = "127.0.0.1:" + std::to_string(server.port());
    // A base without a scheme, with a non-HTTP scheme or made of a bare path fails the URL check,
    // so nothing is sent and the key stays out of the message.
    std::string const cases[] = { host_and_port + "/v1", "file:///etc", "ftp://" + host_and_port + "/v1",
        "gopher://" + host_and_port, "///", "/v1" };
    for (auto const& base : cases) {
        SCOPED_TRACE(base);
        AiSettings ai = openai_at(server);
        ai.base_url = base;
        auto result = cleanup_with_ai("x", ai);
        ASSERT_FALSE(result);
        EXPECT_TRUE(result.error().message.starts_with("AIへの送信に失敗しました: ")) << result.error().message;
        EXPECT_EQ(result.error().message.find(KEY), std::string::npos);
    }
    EXPECT_TRUE(server.requests().empty());
}

// For either provider, a 307 is returned as an error carrying its body rather than followed, so
// the second server never sees the key.
TEST(AiCleanup, RedirectIsNotFollowedSoTheKeyStaysWithTheFirstHost) {
    HttpServer other({ { "", "", 200, {}, openai_reply("stolen") } });
    for (std::string provider : { "openai", "anthropic" }) {
        SCOPED_TRACE(provider);
        HttpServer first({ { "POST", "", 307, { { "Location", other.url("/v1/chat/completions") } }, "moved" } });
        AiSettings ai = openai_at(first);
        ai.provider = provider;
        auto result = cleanup_with_ai("x", ai);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message, "AIがエラーを返しました（307）: moved");
        EXPECT_EQ(first.requests().size(), 1u);
    }
    EXPECT_TRUE(other.requests().empty());
}

// The client gives up 20 seconds after the call starts. The dripping server sends a body of more
// than 30 bytes at one byte a second, so neither server finishes in time. Running both calls
// together keeps the test near 20 s instead of 40.
TEST(AiCleanup, ReplyNotDoneInTwentySecondsIsATimeOut) {
    // A server silent before the status line, and one that sends the status and then a byte a
    // second, never done in time. Both run at once: calls share nothing.
    std::string const body = openai_reply(std::string(30, 'a'));
    HttpServer silent({ { "POST", "", 200, {}, body, 30.0 } });
    HttpServer dripping({ { "POST", "", 200, {}, body, 0, 1, 1.0 } });
    auto const started = std::chrono::steady_clock::now();
    // Each call records its own end time, so both can be measured against one start.
    auto run = [](HttpServer const* server) {
        auto result = cleanup_with_ai("x", openai_at(*server));
        return std::pair { std::move(result), std::chrono::steady_clock::now() };
    };
    auto first = std::async(std::launch::async, run, &silent);
    auto second = std::async(std::launch::async, run, &dripping);
    for (auto* outcome : { &first, &second }) {
        auto [result, ended] = outcome->get();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message, "AIの応答が 20秒以内に返りませんでした");
        // A reply before about 20 s fails the lower bound. Waiting for either server to finish,
        // which takes over 30 s, fails the upper one.
        EXPECT_GE(ended - started, std::chrono::milliseconds(19900));
        EXPECT_LT(ended - started, std::chrono::seconds(25));
    }
}

}
}
