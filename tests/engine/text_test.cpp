/*
 * Checks the pure text helpers around the engine. split_segments cuts the user dictionary into
 * terms, build_prompt joins those terms into a prompt capped at 500 characters, and
 * transcript_lines filters the engine's stdout into kept lines.
 */
#include "engine/engine.h"

#include <gtest/gtest.h>

namespace nolu::engine {
namespace {

// Builds long inputs such as 500 copies of a three-byte character, which shows that the prompt
// limit counts characters and not bytes.
std::string repeat(std::string const& text, std::size_t times) {
    std::string result;
    for (std::size_t i = 0; i < times; ++i) result += text;
    return result;
}

// The separators are the ASCII comma, the full-width comma, the ideographic comma, LF and CR.
// Empty pieces are dropped, so CR LF yields no empty term. A space inside a term is not a
// separator.
TEST(DictionaryTerms, CutAtTheFiveSeparatorsAndTrimmed) {
    struct Case { std::string dictionary; std::vector<std::string> terms; };
    Case const cases[] = {
        { "議事録, 見積書\n、 ,請求書", { "議事録", "見積書", "請求書" } },
        { "a\r\nb，c、d,e", { "a", "b", "c", "d", "e" } },
        { "\u3000全角\u3000, \t tab \t", { "全角", "tab" } },  // U+3000 is white space too
        { " 、 ,\n\r ，", {} },
        { "", {} },
        { "two words", { "two words" } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.dictionary);
        EXPECT_EQ(split_segments(c.dictionary), c.terms);
    }
}

// A term is added only while the characters so far plus that term stay under 500, not counting the
// separator. With 499 plus 1 the total reaches 500, so the second term goes. Once a term is
// refused, the building stops: after 300 + 300, the one-character c is not added even though it
// would fit.
TEST(DictionaryPrompt, StopsBeforeATermThatReachesFiveHundredCharacters) {
    struct Case { char const* name; std::string dictionary; std::string prompt; };
    Case const cases[] = {
        { "joined by the ideographic comma", "議事録, 見積書\n、 ,請求書", "議事録、見積書、請求書" },
        { "only separators", " 、 ,\n ", "" },
        { "a first term of 500", repeat("あ", 500), "" },
        { "499 then 1", repeat("あ", 499) + ",い", repeat("あ", 499) },
        // The test leaves the coming separator out: 498 + 1 = 499 passes, and the prompt has 500.
        { "498 then 1", repeat("a", 498) + ",b", repeat("a", 498) + "、b" },
        { "no later term once stopped", repeat("a", 300) + "," + repeat("b", 300) + ",c", repeat("a", 300) },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(build_prompt(c.dictionary), c.prompt);
    }
}

// After trimming, a line is dropped when it is empty, or when it is at least two characters long
// and opens and closes with one of the pairs [], (), full-width parentheses, lenticular brackets
// or **. Mismatched ends such as "(x]" stay. Only LF ends a line, and a CR just before it is
// trimmed away.
TEST(TranscriptLines, DropsBlankLinesAndBracketedAnnotations) {
    struct Case { char const* name; std::string output; std::vector<std::string> lines; };
    Case const cases[] = {
        { "the five pairs", "[音楽]\n (拍手) \n（笑）\n【BGM】\n*music*\nこんにちは\n", { "こんにちは" } },
        { "trimmed, CR LF, last line without LF", " こんにちは \r\n\r\n世界", { "こんにちは", "世界" } },
        { "one star stays, two go", "*\n**\n[a\na]\n(x]\n", { "*", "[a", "a]", "(x]" } },
        { "a lone bracket character stays", "[\n", { "[" } },
        { "CR alone does not cut", "a\rb\n", { "a\rb" } },
        { "empty", "", {} },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(transcript_lines(c.output), c.lines);
    }
}

}
}
