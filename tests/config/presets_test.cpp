/*
 * Checks that ai::builtin_presets returns the four built-in presets in a fixed order with one-line
 * prompts, that each call builds an independent list, and that the default AI settings start from
 * that list with its first preset active.
 */
#include "ai/presets.h"
#include "config/config.h"

#include <gtest/gtest.h>

namespace nolu {
namespace {

TEST(BuiltinPresets, AreTheFourPresetsInOrder) {
    std::vector<AiPreset> const expected {
        { "tidy", "整える（読みやすく）",
            "語順・言い回し・情報量を極力変えずに整える。句読点を補い、漢字とかなを適正化し、明らかな誤変換と「えー」「あの」などのフィラー・言い直しを取り除く。要約・省略・言い換えはしない。" },
        { "organize", "整理する（要点を整理）",
            "口述された考えを、要点を保ったまま論理的な順序に整理する。必要なら短い段落や箇条書きに再構成してよい。ただし**書かれていない内容を補ってはいけない**。話し手が述べた事柄だけで構成する。" },
        { "rewrite", "リライト（自然な文章へ）",
            "意図を保ったまま、自然で明瞭な日本語に書き換える。冗長な繰り返しや言い淀みを整理し、読みやすい言い回しにする。内容の意味を変えたり、新しい情報を足したりしない。" },
        { "custom", "カスタム", "" },
    };
    auto const presets = ai::builtin_presets();
    EXPECT_EQ(presets, expected);
    // Every prompt must be a single line; the preset id is printed on failure to show which one
    // holds a newline.
    for (auto const& preset : presets) EXPECT_EQ(preset.prompt.find('\n'), std::string::npos) << preset.id;
}

TEST(BuiltinPresets, EveryCallBuildsANewList) {
    auto first = ai::builtin_presets();
    // Changing and shrinking the first list must leave the next call's result whole and unchanged.
    first[1].prompt = "changed";
    first.pop_back();
    auto const second = ai::builtin_presets();
    ASSERT_EQ(second.size(), 4u);
    EXPECT_NE(second[1].prompt, "changed");
}

TEST(BuiltinPresets, AreTheDefaultPresetsAndTidyIsActive) {
    auto const ai = config::default_ai_settings();
    EXPECT_EQ(ai.presets, ai::builtin_presets());
    EXPECT_EQ(ai.active_preset, ai.presets.front().id);
    EXPECT_EQ(config::default_settings().ai.presets, ai::builtin_presets());
}

}
}
