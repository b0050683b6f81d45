#include "config/config.h"
#include "config/settings_reader.h"

#include "ai/presets.h"
#include "core/utf8.h"

namespace nolu::config {

AiSettings default_ai_settings() {
    AiSettings ai;
    ai.presets = ai::builtin_presets();
    return ai;
}

Settings default_settings() {
    Settings settings;
    settings.ai = default_ai_settings();
    settings.fillers = { "えーと", "えっと", "あのー", "あの", "そのー", "えー", "あー", "うーん", "まぁ", "なんか", "こう", "ほら", "やっぱり" };
    return settings;
}

Result<Settings> settings_from_json_text(std::string_view text) {
    if (!utf8::is_valid(text)) return Error { "the text is not valid UTF-8" };
    constexpr std::string_view BYTE_ORDER_MARK = "\xEF\xBB\xBF";
    if (text.starts_with(BYTE_ORDER_MARK)) text.remove_prefix(BYTE_ORDER_MARK.size());
    auto tree = parse_json_text(text);
    if (!tree) return tree.error();
    return SettingsReader<TextTree>(TextTree { text }).settings(*tree);
}

Result<Settings> settings_from_json(nlohmann::ordered_json const& value) {
    return SettingsReader<ValueTree>(ValueTree {}).settings(value);
}

namespace {

nlohmann::ordered_json to_json(AiPreset const& preset) {
    return { { "id", preset.id }, { "name", preset.name }, { "prompt", preset.prompt } };
}

nlohmann::ordered_json to_json(Replacement const& rule) {
    return { { "from", rule.from }, { "to", rule.to }, { "enabled", rule.enabled } };
}

template <typename T> nlohmann::ordered_json list_json(std::vector<T> const& values) {
    auto list = nlohmann::ordered_json::array();
    for (auto const& value : values) list.push_back(to_json(value));
    return list;
}

nlohmann::ordered_json to_json(AiSettings const& ai) {
    nlohmann::ordered_json json;
    json["enabled"] = ai.enabled;
    json["provider"] = ai.provider;
    json["base_url"] = ai.base_url;
    json["model"] = ai.model;
    json["presets"] = list_json(ai.presets);
    json["active_preset"] = ai.active_preset;
    json["system_prompt"] = ai.system_prompt;
    json["api_key"] = ai.api_key;
    return json;
}

// Texts that are not UTF-8 (none come from the reader) are written with U+FFFD rather
// than failing the save.
std::string dump(nlohmann::ordered_json const& json, int indent) {
    return json.dump(indent, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}

nlohmann::ordered_json settings_to_json(Settings const& settings) {
    nlohmann::ordered_json json;
    json["hotkey"] = settings.hotkey;
    json["mode"] = settings.mode;
    json["language"] = settings.language;
    json["model"] = settings.model;
    json["dictionary"] = settings.dictionary;
    json["launch_at_login"] = settings.launch_at_login;
    json["theme"] = settings.theme;
    json["ui_language"] = settings.ui_language;
    json["sound_feedback"] = settings.sound_feedback;
    json["auto_enter"] = settings.auto_enter;
    json["restore_clipboard"] = settings.restore_clipboard;
    json["ai"] = to_json(settings.ai);
    json["replacements"] = list_json(settings.replacements);
    json["personal_learning"] = settings.personal_learning;
    json["filler_removal"] = settings.filler_removal;
    json["fillers"] = settings.fillers;
    json["correction_hotkey"] = settings.correction_hotkey;
    return json;
}

std::string serialize_settings(Settings const& settings) { return dump(settings_to_json(settings), -1); }

std::string serialize_settings_pretty(Settings const& settings) { return dump(settings_to_json(settings), 2); }

}
