// The correction thread on its real pieces: stand-in engine, settings file, injector.
#include "rig/dictation_rig.h"

#include "config/config.h"
#include "support/small_disk.h"

#include <gtest/gtest.h>
#include <optional>

using namespace nolu;
using namespace nolu::test;

namespace {

using Lines = std::vector<std::string>;

// Builds rig options with personal_learning on, which run_correction needs before it runs the
// engine. With learning off, only an empty status is sent. display chooses whether the rig has a
// target window to paste into. Without one, retyping fails and is reported on stderr.
DictationRig::Options learning(bool display) {
    auto options = DictationRig::defaults();
    options.display = display;
    options.settings.personal_learning = true;
    return options;
}

// Reads back settings.json from the rig's data folder, so the tests check the written file and not
// only the in-memory settings. A file that does not parse fails the test and yields an empty list.
std::vector<Replacement> saved_rules(DictationRig const& rig) {
    auto const saved = config::settings_from_json_text(read_file(rig.data_dir() / "settings.json"));
    EXPECT_TRUE(saved.has_value());
    return saved ? saved->replacements : std::vector<Replacement> {};
}

}

// The learnt rule is applied to the last dictated text, so ノーションで書く becomes Notionで書く. That text
// is pasted again and replaces last_text. auto_enter is on, yet no Return key may follow the
// retype.
TEST(Correction, LearnsTheRuleSavesItAndTypesTheLastTextAgainWithoutEnter) {
    auto options = learning(true);
    options.settings.auto_enter = true;
    DictationRig rig(options);
    rig.state().last_text->replace("ノーションで書く");
    rig.engine().set_transcript("ノーションを Notion にしてください。");
    rig.record_tone(1.0);

    hotkey::run_correction(rig.correction_job());

    auto const shared = rig.state().settings->copy();
    Replacement const rule { "ノーション", "Notion", true };
    EXPECT_EQ(shared.replacements, std::vector { rule });
    EXPECT_EQ(saved_rules(rig), std::vector { rule });
    // The events must come in this order: the recognising status, then settings-changed carrying
    // the serialized shared settings, then the learnt-rule status.
    EXPECT_EQ(rig.event_lines(), (Lines { "status \"訂正を認識中…\"", "settings-changed " + config::serialize_settings(shared),
                                     "status \"覚えました：ノーション → Notion\"" }));
    ASSERT_TRUE(rig.target().wait_for_pastes(1));
    EXPECT_EQ(rig.target().pastes()[0].text, "Notionで書く");
    EXPECT_EQ(rig.state().last_text->copy(), "Notionで書く");
    EXPECT_EQ(rig.target().return_keys(), 0u);
}

TEST(Correction, AnEqualRuleIsNotAddedAgainButTheSettingsAreSavedEachTime) {
    auto options = learning(false);
    // The rule already present is disabled. The learnt rule has the same from and to, so the list
    // keeps that single disabled entry and does not gain a second one.
    options.settings.replacements = { { "ノーション", "Notion", false } };
    DictationRig rig(options);
    rig.engine().set_transcript("ノーションじゃなくって Notion");
    for (int i = 0; i < 2; ++i) {
        rig.record_tone(1.0);
        // Stderr is captured around each run. last_text is empty, so nothing is retyped and no
        // retype failure may be printed.
        testing::internal::CaptureStderr();
        hotkey::run_correction(rig.correction_job());
        // Nothing was dictated yet: nothing is typed, so no typing error either.
        EXPECT_EQ(testing::internal::GetCapturedStderr().find("入れ直し失敗"), std::string::npos);
    }
    Replacement const disabled { "ノーション", "Notion", false };
    EXPECT_EQ(rig.state().settings->copy().replacements, std::vector { disabled });
    EXPECT_EQ(saved_rules(rig), std::vector { disabled });
    // Each of the two runs still sends settings-changed, even though the rule list did not change.
    EXPECT_EQ(rig.events().payloads("settings-changed").size(), 2u);
    EXPECT_EQ(rig.events().payloads("status").back(), "\"覚えました：ノーション → Notion\"");
    EXPECT_EQ(rig.state().last_text->copy(), "");
}

// "覚えました" would promise a rule that is gone at the next start.
TEST(Correction, AFailedSaveIsShownKeepsTheRuleInMemoryAndGoesOn) {
    // A save can fail in two ways here: a directory sitting where settings.json should go, or a
    // small filled disk used as HOME. cause is the error text expected after the save-failure
    // prefix.
    struct Case { char const* name; bool full_disk; std::string cause; };
    Case const cases[] = {
        { "a folder in the file's place", false, "設定の保存に失敗: Is a directory" },
        { "a full disk", true, "設定の保存に失敗: No space left on device" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        DictationRig rig(learning(false));
        std::optional<SmallDisk> disk;
        ScopedEnv env;
        fs::path data = rig.data_dir();
        // The rig's data folder is copied onto the small disk before the disk is filled. HOME then
        // points there, so the run still finds the engine and model files that the copy carries.
        if (c.full_disk) {
            disk.emplace();
            if (!disk->mounted()) GTEST_SKIP() << disk->error();
            data = *disk / ".nolu";
            fs::copy(rig.data_dir(), data, fs::copy_options::recursive);  // the stand-in engine and the model
            env.set("HOME", disk->path().string());
            disk->fill();
        } else {
            fs::create_directories(data / "settings.json");  // cannot be replaced by a file
        }
        rig.state().last_text->replace("ノーション");
        rig.engine().set_transcript("ノーションは Notion");
        rig.record_tone(1.0);
        testing::internal::CaptureStderr();
        hotkey::run_correction(rig.correction_job());
        auto const errors = testing::internal::GetCapturedStderr();
        EXPECT_NE(errors.find("[correction] ルール保存失敗: " + c.cause), std::string::npos) << errors;
        // Display is off, so retyping the corrected text also fails and is reported. last_text is
        // still set to Notion.
        EXPECT_NE(errors.find("[correction] 入れ直し失敗: "), std::string::npos) << errors;
        auto const statuses = rig.events().payloads("status");
        ASSERT_FALSE(statuses.empty());
        EXPECT_EQ(statuses.back(), "\"ルールを保存できませんでした（ノーション → Notion）: " + c.cause + "\"");
        // No status at any point may say the rule was learnt.
        for (auto const& status : statuses) EXPECT_EQ(status.find("覚えました"), std::string::npos) << status;
        // The rule stays in the shared settings and settings-changed is sent once, even though the
        // file was never written.
        EXPECT_EQ(rig.state().settings->copy().replacements.size(), 1u);
        EXPECT_EQ(rig.events().payloads("settings-changed").size(), 1u);
        EXPECT_EQ(rig.state().last_text->copy(), "Notion");
        // On the full disk, neither settings.json nor any leftover file whose name contains
        // .settings.json. may remain in the data folder.
        if (c.full_disk) {
            EXPECT_FALSE(fs::exists(data / "settings.json"));
            for (auto const& entry : fs::directory_iterator(data))
                EXPECT_EQ(entry.path().filename().string().find(".settings.json."), std::string::npos) << entry.path();
        }
    }
}

// Each early ending leaves the rule list empty and writes no settings file. runs is 0 when
// learning is off or the recording is too short, and 1 otherwise. The engine's message appears
// inside a whisper-cli exit report, and a transcript such as (拍手) counts as empty.
TEST(Correction, EndsEarlyAndSaysWhy) {
    struct Case { char const* name; bool learning; double seconds; std::optional<std::string> failure;
        std::string transcript; Lines events; std::size_t runs; };
    Case const cases[] = {
        { "learning off", false, 1.0, std::nullopt, "ノーションを Notion に", { "status \"\"" }, 0 },
        { "too short", true, 0.1, std::nullopt, "ノーションを Notion に", { "status \"\"" }, 0 },
        { "engine error", true, 1.0, "boom", "x",
            { "status \"訂正を認識中…\"", "status \"認識エラー: whisper-cli 異常終了: 終了コード 1: boom\"" }, 1 },
        { "empty transcript", true, 1.0, std::nullopt, "(拍手)", { "status \"訂正を認識中…\"", "status \"\"" }, 1 },
        { "sentence rejected", true, 1.0, std::nullopt, "ノーションを Notion",
            { "status \"訂正を認識中…\"", "status \"訂正を認識できませんでした（例:「ノーションを Notion に」）\"" }, 1 },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto options = learning(false);
        options.settings.personal_learning = c.learning;
        DictationRig rig(options);
        rig.engine().set_transcript(c.transcript);
        if (c.failure) rig.engine().fail_with(*c.failure);
        rig.record_tone(c.seconds);
        hotkey::run_correction(rig.correction_job());
        EXPECT_EQ(rig.event_lines(), c.events);
        EXPECT_EQ(rig.engine().runs(), c.runs);
        EXPECT_TRUE(rig.state().settings->copy().replacements.empty());
        EXPECT_FALSE(std::filesystem::exists(rig.data_dir() / "settings.json"));
    }
}
