/*
 * Tests the settings JSON codec in both directions: the pretty and compact writers, the text
 * reader `settings_from_json_text`, the value reader `settings_from_json` over
 * `nlohmann::ordered_json`, and `settings_to_json`. Golden-byte tests fix the exact field order,
 * spacing and escaping of the defaults. Round-trip tests write settings and read them back,
 * expecting equal `Settings`. Table-driven cases feed inputs to a reader and expect either success
 * plus a check lambda, or an error message. A missing field takes its default, an unknown key is
 * skipped, and a record may also be given as a positional array.
 */
#include "ai/presets.h"
#include "config/config.h"

#include <functional>
#include <gtest/gtest.h>

namespace nolu {
namespace {

using config::default_settings;
using config::settings_from_json;
using config::settings_from_json_text;

// The three preset prompts are spliced into both golden texts so each text keeps one copy of them.
// They contain no double quote, backslash or control character, so both writers emit them
// unchanged.
std::string const TIDY_PROMPT = "語順・言い回し・情報量を極力変えずに整える。句読点を補い、漢字とかなを適正化し、明らかな誤変換と「えー」「あの」などのフィラー・言い直しを取り除く。要約・省略・言い換えはしない。";
std::string const ORGANIZE_PROMPT = "口述された考えを、要点を保ったまま論理的な順序に整理する。必要なら短い段落や箇条書きに再構成してよい。ただし**書かれていない内容を補ってはいけない**。話し手が述べた事柄だけで構成する。";
std::string const REWRITE_PROMPT = "意図を保ったまま、自然で明瞭な日本語に書き換える。冗長な繰り返しや言い淀みを整理し、読みやすい言い回しにする。内容の意味を変えたり、新しい情報を足したりしない。";

// The pretty form uses two-space indentation, `": "` after each key and raw UTF-8 for non-ASCII
// text. An empty array stays on one line as `[]`, and there is no newline after the closing brace.
TEST(SettingsJson, DefaultsWritePrettyGoldenBytes) {
    std::string const expected = R"({
  "hotkey": "AltRight",
  "mode": "hold",
  "language": "ja",
  "model": "small",
  "dictionary": "",
  "launch_at_login": false,
  "theme": "system",
  "ui_language": "ja",
  "sound_feedback": true,
  "auto_enter": false,
  "restore_clipboard": true,
  "ai": {
    "enabled": false,
    "provider": "openai",
    "base_url": "",
    "model": "",
    "presets": [
      {
        "id": "tidy",
        "name": "整える（読みやすく）",
        "prompt": ")" + TIDY_PROMPT + R"("
      },
      {
        "id": "organize",
        "name": "整理する（要点を整理）",
        "prompt": ")" + ORGANIZE_PROMPT + R"("
      },
      {
        "id": "rewrite",
        "name": "リライト（自然な文章へ）",
        "prompt": ")" + REWRITE_PROMPT + R"("
      },
      {
        "id": "custom",
        "name": "カスタム",
        "prompt": ""
      }
    ],
    "active_preset": "tidy",
    "system_prompt": "",
    "api_key": ""
  },
  "replacements": [],
  "personal_learning": false,
  "filler_removal": false,
  "fillers": [
    "えーと",
    "えっと",
    "あのー",
    "あの",
    "そのー",
    "えー",
    "あー",
    "うーん",
    "まぁ",
    "なんか",
    "こう",
    "ほら",
    "やっぱり"
  ],
  "correction_hotkey": "ControlRight"
})";
    // The comparison is byte for byte, so any change to field order, indentation or a default
    // value fails it.
    EXPECT_EQ(config::serialize_settings_pretty(default_settings()), expected);
}

// The compact form has the same fields in the same order as the pretty form, with no whitespace at
// all between tokens.
TEST(SettingsJson, DefaultsWriteCompactGoldenBytes) {
    std::string const expected = R"({"hotkey":"AltRight","mode":"hold","language":"ja","model":"small","dictionary":"",)"
        R"("launch_at_login":false,"theme":"system","ui_language":"ja","sound_feedback":true,"auto_enter":false,)"
        R"("restore_clipboard":true,"ai":{"enabled":false,"provider":"openai","base_url":"","model":"","presets":[)"
        R"({"id":"tidy","name":"整える（読みやすく）","prompt":")" + TIDY_PROMPT + R"("},)"
        R"({"id":"organize","name":"整理する（要点を整理）","prompt":")" + ORGANIZE_PROMPT + R"("},)"
        R"({"id":"rewrite","name":"リライト（自然な文章へ）","prompt":")" + REWRITE_PROMPT + R"("},)"
        R"({"id":"custom","name":"カスタム","prompt":""}],"active_preset":"tidy","system_prompt":"","api_key":""},)"
        R"("replacements":[],"personal_learning":false,"filler_removal":false,)"
        R"("fillers":["えーと","えっと","あのー","あの","そのー","えー","あー","うーん","まぁ","なんか","こう","ほら","やっぱり"],)"
        R"("correction_hotkey":"ControlRight"})";
    EXPECT_EQ(config::serialize_settings(default_settings()), expected);
}

TEST(SettingsJson, WritersEscapeOnlyQuotesBackslashesAndControlCharacters) {
    Settings settings = default_settings();
    settings.ai.presets.clear();
    settings.ai.api_key = "sk-plain";
    settings.fillers.clear();
    // `Replacement` fields are from, to and enabled, as the expected output shows. The "to" text
    // carries a newline, a tab, byte 0x01, a slash and é.
    settings.replacements = { { "a\"b\\c", "行\n\t\x01/é", false } };
    std::string const pretty = config::serialize_settings_pretty(settings);
    // An empty preset list is written as `[]` in pretty form too, and the API key is written as
    // plain text.
    EXPECT_NE(pretty.find(R"("presets": [],)"), std::string::npos);
    EXPECT_NE(pretty.find(R"("api_key": "sk-plain")"), std::string::npos);
    EXPECT_NE(pretty.find("  \"replacements\": [\n    {\n      \"from\": \"a\\\"b\\\\c\",\n"
                          "      \"to\": \"行\\n\\t\\u0001/é\",\n      \"enabled\": false\n    }\n  ],\n"),
        std::string::npos)
        << pretty;
    EXPECT_NE(config::serialize_settings(settings).find(R"("replacements":[{"from":"a\"b\\c","to":"行\n\t\u0001/é","enabled":false}])"),
        std::string::npos);
}

// The round trip covers duplicate preset ids, duplicate replacements, an empty "from" and repeated
// fillers. The reader keeps all of them as given, in order.
TEST(SettingsJson, WrittenTextReadsBackToTheSameSettings) {
    Settings settings = default_settings();
    settings.hotkey = "F13";
    // A newline, quotes and a backslash in one value check that reading undoes exactly what
    // writing escaped.
    settings.dictionary = "改行\nと \"引用\" と \\";
    settings.ai.enabled = true;
    settings.ai.presets.push_back({ "tidy", "二つ目", "同じ id" });
    settings.ai.api_key = "sk-123";
    settings.replacements = { { "a", "b", true }, { "a", "b", true }, { "", "x", false } };
    settings.fillers = { "えー", "えー" };
    auto const pretty = settings_from_json_text(config::serialize_settings_pretty(settings));
    ASSERT_TRUE(pretty) << pretty.error().message;
    EXPECT_EQ(*pretty, settings);
    auto const compact = settings_from_json_text(config::serialize_settings(settings));
    ASSERT_TRUE(compact) << compact.error().message;
    EXPECT_EQ(*compact, settings);
}

// One text-reader case. `error` is matched as a substring, and `check` runs only when reading
// succeeds and it is set.
struct ReaderCase {
    char const* name;
    std::string text;
    std::string error;  // a part of the expected error text; empty when the text reads
    std::function<void(Settings const&)> check = {};
};

TEST(SettingsJson, TextReaderFollowsTheRecordRules) {
    // These are the UTF-8 byte-order mark bytes. One leading mark is skipped, but a second one is
    // an error at column 1, so columns are counted after the first mark.
    std::string const bom = "\xEF\xBB\xBF";
    // An unknown key whose value is 200 nested arrays. Skipped values are still parsed under a
    // nesting limit, which this depth exceeds.
    std::string deep = R"({"unknown": )" + std::string(200, '[') + std::string(200, ']') + "}";
    // This builds an array of 18 strings. The array form of `Settings` takes at most 17 elements,
    // one per field in written order.
    std::string eighteen = "[";
    for (int i = 0; i < 18; ++i) eighteen += i ? ",\"x\"" : "\"x\"";
    eighteen += "]";
    ReaderCase const cases[] = {
        { "empty object", "{}", "", [](Settings const& s) { EXPECT_EQ(s, default_settings()); } },
        { "white space around", " \r\n\t{}\n ", "", [](Settings const& s) { EXPECT_EQ(s, default_settings()); } },
        { "empty text", "", "EOF while parsing a value at line 1 column 1" },
        { "white space only", " \n \t", "EOF while parsing a value at line 2 column 3" },
        { "one byte-order mark", bom + R"({"mode":"toggle"})", "", [](Settings const& s) { EXPECT_EQ(s.mode, "toggle"); } },
        { "two byte-order marks", bom + bom + "{}", "expected value at line 1 column 1" },
        { "null text", R"({"hotkey": null})", "invalid type: null, expected a string at line 1 column 12" },
        { "null position on a later line", "{\n  \"mode\": null\n}", "invalid type: null, expected a string at line 2 column 11" },
        { "columns count characters", "{\"dictionary\": \"日本\", \"theme\": 1}", "invalid type: number, expected a string at line 1 column 31" },
        { "flag given as text", R"({"launch_at_login": "true"})", "invalid type: string, expected a boolean" },
        { "flag given as number", R"({"auto_enter": 1})", "invalid type: number, expected a boolean" },
        { "list given as text", R"({"fillers": "えーと"})", "invalid type: string, expected a sequence" },
        { "list item of another kind", R"({"fillers": ["a", 2]})", "invalid type: number, expected a string" },
        { "null list", R"({"replacements": null})", "invalid type: null, expected a sequence" },
        { "duplicate field", R"({"hotkey": "a", "hotkey": "b"})", "duplicate field `hotkey` at line 1 column 17" },
        { "duplicate nested field", R"({"ai": {"model": "a", "model": "a"}})", "duplicate field `model`" },
        { "duplicate unknown key", R"({"x": 1, "x": 2, "mode": "toggle"})", "", [](Settings const& s) { EXPECT_EQ(s.mode, "toggle"); } },
        { "unknown keys at every level",
            R"({"future": [1, {"a": null}], "ai": {"extra": null, "presets": [{"id": "a", "name": "b", "prompt": "c", "more": {}}]},)"
            R"( "replacements": [{"from": "x", "junk": true}], "mode": "toggle"})",
            "",
            [](Settings const& s) {
                // Unknown keys are skipped at every depth, including inside preset and replacement
                // objects, whatever shape their values have.
                EXPECT_EQ(s.mode, "toggle");
                EXPECT_EQ(s.ai.presets, (std::vector<AiPreset> { { "a", "b", "c" } }));
                // An `ai` object without `provider` still gets the default provider, so missing
                // nested fields default one by one.
                EXPECT_EQ(s.ai.provider, "openai");
                // A replacement missing "to" and "enabled" reads as an empty "to" and enabled
                // true. A preset, by contrast, needs all three fields, as the missing-prompt case
                // shows.
                EXPECT_EQ(s.replacements, (std::vector<Replacement> { { "x", "", true } }));
            } },
        { "missing ai is the default ai", R"({"hotkey": "F1"})", "", [](Settings const& s) { EXPECT_EQ(s.ai, config::default_ai_settings()); } },
        { "missing presets are the built-in ones", R"({"ai": {"enabled": true}})", "",
            [](Settings const& s) {
                EXPECT_TRUE(s.ai.enabled);
                // Leaving out `presets` gives the built-in list, while an explicit `[]` stays
                // empty, as the next case shows.
                EXPECT_EQ(s.ai.presets, ai::builtin_presets());
            } },
        { "empty presets stay empty when read", R"({"ai": {"presets": []}, "fillers": []})", "",
            [](Settings const& s) {
                EXPECT_TRUE(s.ai.presets.empty());
                EXPECT_TRUE(s.fillers.empty());
            } },
        { "preset without prompt", R"({"ai": {"presets": [{"id": "a", "name": "b"}]}})", "missing field `prompt` at line 1 column 21" },
        { "preset of null", R"({"ai": {"presets": [null]}})", "invalid type: null, expected struct AiPreset" },
        { "preset array of two", R"({"ai": {"presets": [["a", "b"]]}})", "invalid length 2, expected struct AiPreset with 3 elements" },
        { "preset array of three", R"({"ai": {"presets": [["a", "b", "c"]]}})", "",
            [](Settings const& s) { EXPECT_EQ(s.ai.presets, (std::vector<AiPreset> { { "a", "b", "c" } })); } },
        { "rule in array form", R"({"replacements": [["a"], ["b", "c", false]]})", "",
            [](Settings const& s) { EXPECT_EQ(s.replacements, (std::vector<Replacement> { { "a", "", true }, { "b", "c", false } })); } },
        { "rule array too long", R"({"replacements": [["a", "b", true, 1]]})", "invalid length 4, expected struct Replacement with at most 3 elements" },
        { "ai of the wrong kind", R"({"ai": "x"})", "invalid type: string, expected struct AiSettings" },
        { "rule of the wrong kind", R"({"replacements": [true]})", "invalid type: boolean, expected struct Replacement" },
        { "settings of the wrong kind", R"("text")", "invalid type: string, expected struct Settings" },
        { "settings of null", "null", "invalid type: null, expected struct Settings" },
        { "array of one", R"(["F13"])", "",
            [](Settings const& s) {
                // In array form, fields are filled by position: the one element sets `hotkey`, and
                // every later field keeps its default.
                Settings expected = default_settings();
                expected.hotkey = "F13";
                EXPECT_EQ(s, expected);
            } },
        { "array of seventeen fields' worth", R"(["a","b","c","d","e",true,"f","g",false,true,false,[],[],true,true,[],""])", "",
            [](Settings const& s) {
                // Positions 0 to 16 map in field order. Position 5 is `launch_at_login` (true), 11
                // is `ai` given as `[]`, 15 is `fillers` (`[]`) and 16 is `correction_hotkey`
                // (`""`).
                EXPECT_EQ(s.correction_hotkey, "");
                // An empty `ai` array supplies none of its positional fields, so every `ai` field
                // defaults, the built-in presets included.
                EXPECT_EQ(s.ai, config::default_ai_settings());  // an empty array: every default
                EXPECT_TRUE(s.fillers.empty());
                EXPECT_TRUE(s.launch_at_login);
            } },
        { "array of eighteen", eighteen, "invalid length 18, expected struct Settings with at most 17 elements" },
        { "trailing characters", "{} x", "trailing characters at line 1 column 4" },
        { "two values", "{}{}", "trailing characters" },
        { "trailing comma", R"({"mode": "hold",})", "trailing comma" },
        { "unclosed object", R"({"mode": "hold")", "EOF while parsing an object" },
        { "surrogate pair", R"({"dictionary": "\ud83d\ude00\u00e9"})", "",
            [](Settings const& s) { EXPECT_EQ(s.dictionary, "😀é"); } },
        { "lone surrogate", R"({"dictionary": "\ud83d"})", "lone leading surrogate" },
        { "raw control character", "{\"dictionary\": \"a\tb\"}", "control character" },
        { "unknown value nested too deep", deep, "recursion limit exceeded" },
        { "not UTF-8", "{\"mode\": \"\xff\"}", "not valid UTF-8" },
    };
    // `SCOPED_TRACE` adds the case name to every failure. The `ASSERT`s end only the current test,
    // so a failing case stops the loop.
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const read = settings_from_json_text(c.text);
        if (c.error.empty()) {
            ASSERT_TRUE(read) << read.error().message;
            if (c.check) c.check(*read);
        } else {
            ASSERT_FALSE(read);
            EXPECT_NE(read.error().message.find(c.error), std::string::npos) << read.error().message;
        }
    }
}

TEST(SettingsJson, ErrorsNeverQuoteTheTextsTheyRefuse) {
    // Each text puts the secret-looking string where a boolean is expected: `ai.enabled`, position
    // 0 of an `ai` array, and position 5 (`launch_at_login`) of a `Settings` array. The messages
    // name the type, never the value.
    for (auto const* text : { R"({"ai": {"enabled": "sk-secret-1"}})", R"({"ai": ["sk-secret-1"]})", R"(["a", "b", "c", "d", "e", "sk-secret-1"])" }) {
        SCOPED_TRACE(text);
        auto const read = settings_from_json_text(text);
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().message.find("sk-secret-1"), std::string::npos) << read.error().message;
    }
}

// The value reader applies the same rules to an already-parsed `ordered_json`. Its messages are
// compared whole and carry no line and column, since a value has no text positions.
TEST(SettingsJson, ValueReaderFollowsTheSameRecordRules) {
    using nlohmann::ordered_json;
    struct ValueCase {
        char const* name;
        ordered_json value;
        std::string error;
        std::function<void(Settings const&)> check = {};
    };
    ValueCase const cases[] = {
        { "missing keys take defaults", ordered_json { { "mode", "toggle" } }, "",
            [](Settings const& s) {
                Settings expected = default_settings();
                expected.mode = "toggle";
                EXPECT_EQ(s, expected);
            } },
        { "empty presets are kept", ordered_json::parse(R"({"ai": {"presets": [], "api_key": "sk-1"}})"), "",
            [](Settings const& s) {
                EXPECT_TRUE(s.ai.presets.empty());
                EXPECT_EQ(s.ai.api_key, "sk-1");
            } },
        { "unknown keys are skipped", ordered_json::parse(R"({"x": null, "ai": {"y": [1]}, "replacements": [{"from": "a", "z": 1}]})"), "",
            [](Settings const& s) { EXPECT_EQ(s.replacements, (std::vector<Replacement> { { "a", "", true } })); } },
        { "array form", ordered_json::parse(R"(["F13", "toggle"])"), "",
            [](Settings const& s) {
                EXPECT_EQ(s.hotkey, "F13");
                EXPECT_EQ(s.mode, "toggle");
            } },
        { "null text", ordered_json::parse(R"({"hotkey": null})"), "invalid type: null, expected a string" },
        { "integer flag", ordered_json::parse(R"({"sound_feedback": 0})"), "invalid type: number, expected a boolean" },
        { "float text", ordered_json::parse(R"({"model": 1.5})"), "invalid type: number, expected a string" },
        { "preset without name", ordered_json::parse(R"({"ai": {"presets": [{"id": "a", "prompt": "c"}]}})"), "missing field `name`" },
        { "settings of the wrong kind", ordered_json(5), "invalid type: number, expected struct Settings" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const read = settings_from_json(c.value);
        if (c.error.empty()) {
            ASSERT_TRUE(read) << read.error().message;
            if (c.check) c.check(*read);
        } else {
            ASSERT_FALSE(read);
            // Exact equality, unlike the text reader's substring match, also fixes the wording of
            // each message.
            EXPECT_EQ(read.error().message, c.error);
        }
    }
}

TEST(SettingsJson, JsonValueHoldsTheSameKeysAndValuesAsTheText) {
    Settings settings = default_settings();
    settings.replacements = { { "a", "b", false } };
    settings.ai.api_key = "sk-plain";
    // The dumped value must match the compact writer byte for byte, which needs matching key order
    // and escaping. `ordered_json` keeps keys in insertion order.
    EXPECT_EQ(config::settings_to_json(settings).dump(), config::serialize_settings(settings));
}

TEST(SettingsJson, SerializedSettingsReadBackAsAValue) {
    Settings settings = default_settings();
    settings.ai.api_key = "sk-plain";
    settings.replacements = { { "x", "y", false } };
    // The compact text is parsed by nlohmann first, so this checks the value reader against the
    // writer's own output.
    auto const read = settings_from_json(nlohmann::ordered_json::parse(config::serialize_settings(settings)));
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(*read, settings);
}

// Each call builds new containers, so clearing one result's fillers and presets leaves a later
// call's 13 fillers and 4 presets intact.
TEST(SettingsJson, DefaultsAreBuiltFreshAtEachCall) {
    Settings first = default_settings();
    first.fillers.clear();
    first.ai.presets.clear();
    Settings const second = default_settings();
    EXPECT_EQ(second.fillers.size(), 13u);
    EXPECT_EQ(second.ai.presets.size(), 4u);
    EXPECT_EQ(second.correction_hotkey, "ControlRight");
    EXPECT_TRUE(second.replacements.empty());
}

}
}
