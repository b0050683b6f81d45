/*
 * Builds the default settings and moves settings between JSON and memory. Text is checked as
 * UTF-8, loses a leading byte order mark, is parsed into a tree that keeps offsets and is read by
 * SettingsReader. An already parsed value goes through the same reader without positions. Output
 * always comes from write_settings_json.
 */
#include "config/config.h"
#include "config/json_writer.h"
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
    // Checked before the mark is removed, so invalid bytes anywhere in the input are refused.
    if (!utf8::is_valid(text)) return Error { "the text is not valid UTF-8" };
    constexpr std::string_view BYTE_ORDER_MARK = "\xEF\xBB\xBF";
    if (text.starts_with(BYTE_ORDER_MARK)) text.remove_prefix(BYTE_ORDER_MARK.size());
    auto tree = parse_json_text(text);
    if (!tree) return tree.error();
    // The reader is given the same view that was parsed, so node offsets map to the right line and
    // column.
    return SettingsReader<TextTree>(TextTree { text }).settings(*tree);
}

Result<Settings> settings_from_json(nlohmann::ordered_json const& value) {
    return SettingsReader<ValueTree>(ValueTree {}).settings(value);
}

nlohmann::ordered_json settings_to_json(Settings const& settings) {
    // The writer is the one place that knows the key order; its text always parses.
    return nlohmann::ordered_json::parse(write_settings_json(settings, JsonLayout::Compact), nullptr, false);
}

std::string serialize_settings(Settings const& settings) { return write_settings_json(settings, JsonLayout::Compact); }

std::string serialize_settings_pretty(Settings const& settings) { return write_settings_json(settings, JsonLayout::Pretty); }

}
