// Reading the provider's reply: code fences, error bodies, transport errors and the two
// reply shapes.
#include "ai/ai.h"

#include <gtest/gtest.h>

namespace nolu::ai {
namespace {

// Builds a string of count copies of piece; with a multibyte piece such as "あ" (three bytes in
// UTF-8), the byte length and the character count differ, which the error-body cut must respect.
std::string repeat(std::string_view piece, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) out += piece;
    return out;
}

// Per the cases, a fence is removed only when the trimmed reply both opens and closes with three
// backticks. The rest of the opening line is dropped as a language tag unless it holds an ASCII
// space, in which case it stays as text. Six backticks in a row count as no fence, and neither
// does a fence that starts after other text.
TEST(AiReply, CodeFencesAreStrippedOnlyWhenTheyWrapTheWholeReply) {
    struct Case { std::string reply; std::string expected; };
    Case const cases[] = {
        { "  ただの文です \n", "ただの文です" },
        { "```json\n{\"a\":1}\n```", "{\"a\":1}" },                         // language tag dropped
        { "```\n本文です\n```", "本文です" },                                 // leading line feed dropped
        { "```これは日本語の文です\n本文\n```", "本文" },                      // no ASCII blank: dropped
        { "```a sentence here\nbody\n```", "a sentence here\nbody" },         // blank: kept
        { "```inline```", "inline" },
        { "``````", "``````" },                                              // six backticks: no fence
        { "```x", "```x" },
        { "text ```x```", "text ```x```" },
    };
    for (auto const& c : cases) {
        // Names the failing reply in the output, since one test runs every case.
        SCOPED_TRACE(c.reply);
        EXPECT_EQ(strip_code_fence(c.reply), c.expected);
    }
}

// The expected message is a prefix chosen by status (401 and 403 share one), then the status in
// full-width parentheses, then a detail. The detail is error.message when that is a string, else
// error when that is a string, else the raw body. An error.message of 5 or a top-level "message"
// therefore falls back to the body.
TEST(AiReply, HttpErrorsNameTheStatusAndTheDetail) {
    // 300 characters, over the 200-character cut applied to raw bodies.
    std::string const long_text(300, 'x');
    struct Case { long status; std::string body; std::string expected; };
    Case const cases[] = {
        { 401, R"({"error":{"message":"bad key"}})", "APIキーが正しくないか、権限がありません（401）: bad key" },
        { 403, R"({"error":{"message":"bad key","type":"x"}})", "APIキーが正しくないか、権限がありません（403）: bad key" },
        { 404, R"({"error":"no model"})", "モデル名かAPIのURLが正しくありません（404）: no model" },
        { 429, R"({"error":"quota"})", "APIの利用上限に達しました（429）: quota" },
        { 500, long_text, "AIがエラーを返しました（500）: " + std::string(200, 'x') },
        { 502, R"({"error":{"message":5}})", R"(AIがエラーを返しました（502）: {"error":{"message":5}})" },
        { 503, R"({"message":"x"})", R"(AIがエラーを返しました（503）: {"message":"x"})" },
        { 500, repeat("あ", 250), "AIがエラーを返しました（500）: " + repeat("あ", 200) },  // characters, not bytes
        { 302, "", "AIがエラーを返しました（302）: " },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.status);
        EXPECT_EQ(http_error_message(c.status, c.body), c.expected);
    }
}

// Timeout and Connect get fixed messages, the latter quoting the URL passed beside the failure.
// BadUrl and Other both append the failure's own text.
TEST(AiReply, TransportErrorsAreClassed) {
    using Kind = http::Failure::Kind;
    struct Case { Kind kind; std::string expected; };
    Case const cases[] = {
        { Kind::Timeout, "AIの応答が 20秒以内に返りませんでした" },
        { Kind::Connect, "AIに接続できません（オフライン? / http://h/v1/messages）" },
        { Kind::BadUrl, "AIへの送信に失敗しました: curl text" },
        { Kind::Other, "AIへの送信に失敗しました: curl text" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(transport_error_message(http::Failure { c.kind, 7, "curl text", std::nullopt }, "http://h/v1/messages"), c.expected);
    }
}

// A case with a non-empty error must fail with exactly that message; otherwise it must parse with
// the given choice count. A null or absent content both read as nullopt, and an empty choices
// array is accepted, while a missing choices or message field fails.
TEST(AiReply, OpenAiReplyShapes) {
    struct Case { std::string body; std::optional<std::string> first_content; std::size_t choices; std::string error; };
    Case const cases[] = {
        { R"({"choices":[{"message":{"content":"A"}},{"message":{"content":"B"}}]})", "A", 2, "" },
        { R"({"choices":[{"message":{"content":null}}]})", std::nullopt, 1, "" },
        { R"({"choices":[{"message":{}}],"id":"x"})", std::nullopt, 1, "" },
        { R"({"choices":[]})", std::nullopt, 0, "" },
        { R"({"id":"x"})", std::nullopt, 0, "missing field `choices`" },
        { R"({"choices":[{"text":"A"}]})", std::nullopt, 0, "missing field `message`" },
        { R"({"choices":[{"message":{"content":3}}]})", std::nullopt, 0, "invalid type: integer `3`, expected a string" },
        { R"({"choices":null})", std::nullopt, 0, "invalid type: null, expected a sequence" },
        { R"("hello")", std::nullopt, 0, "invalid type: string \"hello\", expected struct Resp" },
        { R"({"choices":[1]})", std::nullopt, 0, "invalid type: integer `1`, expected struct Choice" },
        { R"({"choices":[{"message":[]}]})", std::nullopt, 0, "invalid type: sequence, expected struct Msg" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.body);
        auto reply = parse_openai_reply(c.body);
        if (!c.error.empty()) {
            ASSERT_FALSE(reply);
            EXPECT_EQ(reply.error().message, c.error);
            continue;
        }
        // The streamed message is evaluated only when the assertion fails, so error() is never
        // read from a successful reply.
        ASSERT_TRUE(reply) << reply.error().message;
        ASSERT_EQ(reply->choices.size(), c.choices);
        // first_content is only compared when a first choice exists.
        if (c.choices > 0) {
            EXPECT_EQ(reply->choices[0].message.content, c.first_content);
        }
    }
    // Text that is not JSON at all is only required to mention "parse error", not to match a fixed
    // message.
    auto not_json = parse_openai_reply("<html>");
    ASSERT_FALSE(not_json);
    EXPECT_NE(not_json.error().message.find("parse error"), std::string::npos) << not_json.error().message;
}

TEST(AiReply, AnthropicReplyShapes) {
    // Blocks of any type, or with no type, are kept; a block without text contributes an empty
    // string, so the three texts join to "前後".
    auto reply = parse_anthropic_reply(R"({"content":[{"type":"text","text":"前"},{"type":"tool_use"},{"text":"後"}]})");
    ASSERT_TRUE(reply) << reply.error().message;
    ASSERT_EQ(reply->content.size(), 3u);
    EXPECT_EQ(reply->content[0].text + reply->content[1].text + reply->content[2].text, "前後");

    struct Case { std::string body; std::string error; };
    Case const cases[] = {
        { R"({"type":"message"})", "missing field `content`" },
        { R"({"content":"text"})", "invalid type: string \"text\", expected a sequence" },
        { R"({"content":[{"text":null}]})", "invalid type: null, expected a string" },
        { R"({"content":["x"]})", "invalid type: string \"x\", expected struct Block" },
        { "[]", "invalid type: sequence, expected struct Resp" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.body);
        auto failed = parse_anthropic_reply(c.body);
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().message, c.error);
    }
}

// The charset parameter of Content-Type picks the decoding. Without one, UTF-8 is assumed, and an
// invalid byte becomes U+FFFD (EF BF BD). A quoted charset value is accepted. An unknown charset
// does not fail: ASCII bytes come back unchanged.
TEST(AiReply, BodyIsDecodedByTheCharsetOfItsContentType) {
    struct Case { std::string bytes; std::string content_type; std::string expected; };
    Case const cases[] = {
        { "caf\xc3\xa9", "application/json", "café" },
        { "caf\xe9", "application/json; charset=ISO-8859-1", "café" },
        { "caf\xe9", "application/json", "caf\xef\xbf\xbd" },  // not UTF-8: replacement character
        { "\x82\xa0", "text/plain; charset=\"Shift_JIS\"", "あ" },
        { "ok", "application/json; charset=no-such-charset", "ok" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.content_type);
        EXPECT_EQ(decode_reply_body(c.bytes, c.content_type), c.expected);
    }
}

}
}
