#include "hotkey/hotkey.h"

#include <gtest/gtest.h>

using namespace nolu::hotkey;

TEST(CorrectionSentence, ReadsFormsABAndCOrRejects) {
    struct Case { std::string sentence; std::optional<CorrectionRule> expected; };
    auto const notion = CorrectionRule { "ノーション", "Notion" };
    Case const cases[] = {
        // Form A: X を Y に, with its endings, after marks and one particle.
        { "ノーションを Notion に", notion },
        { "ノーションをNotionにしてください。", notion },
        { "ノーションを Notion にしてね！", notion },
        { " ノーションを Notion にする?!。 ", notion },
        { "ノーションを Notion にですね", notion },
        { "ノーションを Notion にねよ", std::nullopt },  // only "よ" goes; "ね" is no ending
        { "Notion を Notion に", std::nullopt },         // equal sides; B and C are not tried
        { "を Notion に", std::nullopt },
        { "ノーションを に", std::nullopt },
        { "ノーションを Notion", std::nullopt },         // no ending, separator or "は"
        { "はてなを Hatena に", CorrectionRule { "はてな", "Hatena" } },
        // Form B: X じゃなくて Y.
        { "ノーションじゃなくって Notion", notion },
        { "ノーションじゃなくて Notion", notion },
        { "ノーションではなく Notion だね", notion },
        { "ノーションではなくてってって Notion", notion },
        { "ノーションを Notion じゃなくて ノート", CorrectionRule { "ノーションを Notion", "ノート" } },
        { "じゃなくて Notion", std::nullopt },
        // Form C: X は Y.
        { "ノーションは Notion です", CorrectionRule { "ノーション", "Notion です" } },
        { "ノーションはって Notion", notion },
        { "ノーションは", std::nullopt },
        { "こんにちは世界", CorrectionRule { "こんにち", "世界" } },  // "は" inside a word counts too
        { "何でもない文", std::nullopt },
        { "", std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.sentence);
        EXPECT_EQ(parse_correction(c.sentence), c.expected);
    }
}

TEST(CorrectionSentence, RuleCheckAndTteStripping) {
    EXPECT_EQ(make_correction_rule(" a ", "\xE3\x80\x80" "b"), (CorrectionRule { "a", "b" }));
    EXPECT_EQ(make_correction_rule("a", " "), std::nullopt);
    EXPECT_EQ(make_correction_rule("", "b"), std::nullopt);
    EXPECT_EQ(make_correction_rule("a ", " a"), std::nullopt);
    EXPECT_EQ(make_correction_rule("A", "a"), (CorrectionRule { "A", "a" }));

    EXPECT_EQ(strip_tte("ってって Notion"), "Notion");
    EXPECT_EQ(strip_tte(" って Notion "), "Notion");
    EXPECT_EQ(strip_tte("って って"), "って");
    EXPECT_EQ(strip_tte("Notionって"), "Notionって");
}
