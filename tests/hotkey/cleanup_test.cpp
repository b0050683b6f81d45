/*
 * Table-driven tests check the two text cleanups used on transcripts. apply_replacements runs each
 * enabled rule, in list order, on the output of the rule before it. remove_fillers deletes every
 * listed filler and then collapses runs of spaces and trims both ends. SCOPED_TRACE attaches each
 * case's name to any failure, so a bad row can be identified while the loop keeps checking the
 * other rows.
 */
#include "hotkey/hotkey.h"

#include <gtest/gtest.h>

using namespace nolu;
using namespace nolu::hotkey;

namespace {

// Longer fillers come before their own prefixes, such as えーと before えー and あのー before あの. Removal
// follows list order, so the "longer filler first" case depends on this order.
std::vector<std::string> const DEFAULT_FILLERS = { "えーと", "えっと", "あのー", "あの", "そのー", "えー", "あー",
    "うーん", "まぁ", "なんか", "こう", "ほら", "やっぱり" };

}

TEST(Replacements, ApplyInListOrderEachOnTheOutputOfTheLast) {
    // Replacement is brace-initialised as from, to and an optional enabled flag. The "disabled
    // rule" case passes false as that third value.
    struct Case { char const* name; std::string text; std::vector<Replacement> rules; std::string expected; };
    // Matching resumes after each replaced match. So "aaa" with aa→b becomes "ba": the second and
    // third a are not matched again as an overlapping pair.
    Case const cases[] = {
        { "chained", "a", { { "a", "b" }, { "b", "c" } }, "c" },
        { "chained, other order", "a", { { "b", "c" }, { "a", "b" } }, "b" },
        { "disabled rule", "a", { { "a", "b", false } }, "a" },
        { "empty from", "a", { { "", "b" } }, "a" },
        { "empty to deletes", "xaxax", { { "a", "" } }, "xxx" },
        { "case-sensitive", "Notion notion", { { "notion", "Notion" } }, "Notion Notion" },
        { "left to right, no overlap", "aaa", { { "aa", "b" } }, "ba" },
        { "neither side trimmed", "a a", { { " a", "-" } }, "a-" },
        { "every occurrence", "ノーションとノーション", { { "ノーション", "Notion" } }, "NotionとNotion" },
        { "no rules", "そのまま", {}, "そのまま" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(apply_replacements(c.text, c.rules), c.expected);
    }
}

TEST(Fillers, RemovedEverywhereThenBlanksCollapsedAndTrimmed) {
    struct Case { char const* name; std::string text; std::vector<std::string> fillers; std::string expected; };
    // The text is not rescanned after a removal. In "ええーー", removing the inner えー joins the outer
    // え and ー into a new えー, and that one stays.
    Case const cases[] = {
        { "longer filler first", "えーと今日は", DEFAULT_FILLERS, "今日は" },
        { "inside a word", "あのね", { "あの" }, "ね" },
        { "blanks of both kinds", "今日は\xE3\x80\x80 えー 晴れ", { "えー" }, "今日は 晴れ" },
        { "blank entry skipped", "a  b", { " " }, "a b" },
        { "entry trimmed", "えー晴れ", { "\xE3\x80\x80えー " }, "晴れ" },
        { "only fillers", "えーと、あの", { "えーと", "あの", "、" }, "" },
        { "outer blanks and an ideographic space trimmed", "\xE3\x80\x80 晴れ ", {}, "晴れ" },
        { "tabs are not collapsed", "a\t\tb", {}, "a\t\tb" },
        { "list order matters", "えーと", { "えー", "えーと" }, "と" },
        { "one pass per word", "ええーー", { "えー" }, "えー" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(remove_fillers(c.text, c.fillers), c.expected);
    }
}
