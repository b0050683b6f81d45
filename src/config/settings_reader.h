/*
 * Reads Settings from a JSON tree through one template that works with either tree adapter.
 * TextTree and ValueTree each offer the same static kind, string, boolean, items and each_member
 * calls, plus where and where_key for positions. SettingsReader picks a read overload by the
 * target's type. Records go through read_record, which looks up names in a field table whose
 * entries call back into those overloads. Each read returns an optional Error, and the first one
 * ends the whole read.
 */
#pragma once
// Internal to config: reads the records from either kind of JSON tree by one set of rules.
// A record is an object (unknown keys skipped, known ones at most once, missing ones from
// the record's defaults) or an array (values in field order); types are never converted.
#include "config/config.h"
#include "config/json_text.h"
#include "core/result.h"

#include <nlohmann/json.hpp>

#include <fmt/format.h>
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nolu::config {

// The shared classification both trees map into. Other covers any kind neither adapter names.
enum class JsonKind { Null, Boolean, Number, String, Array, Object, Other };

// Text parsed by parse_json_text: errors carry the line and column.
struct TextTree {
    using Node = JsonNode;
    // Must outlive the tree and be the exact text that was parsed, because positions are computed
    // from offsets into it.
    std::string_view text;

    static JsonKind kind(Node const& node) {
        switch (node.kind) {
        case JsonNode::Kind::Null: return JsonKind::Null;
        case JsonNode::Kind::Boolean: return JsonKind::Boolean;
        case JsonNode::Kind::Number: return JsonKind::Number;
        case JsonNode::Kind::String: return JsonKind::String;
        case JsonNode::Kind::Array: return JsonKind::Array;
        case JsonNode::Kind::Object: return JsonKind::Object;
        }
        // Reached only when node.kind holds a value outside the listed enumerators.
        return JsonKind::Other;
    }
    static std::string const& string(Node const& node) { return node.text; }
    static bool boolean(Node const& node) { return node.boolean; }
    static std::vector<JsonNode> const& items(Node const& node) { return node.items; }
    // Passes each key's offset so a duplicate key can be located. Stops at and returns the first
    // error the visitor gives.
    template <typename Visit> static std::optional<Error> each_member(Node const& node, Visit visit) {
        for (auto const& member : node.members)
            if (auto error = visit(member.key, member.key_offset, member.value)) return error;
        return std::nullopt;
    }
    // The position text is appended as is, directly after the error message.
    std::string where(Node const& node) const { return text_position(text, node.offset); }
    std::string where_key(std::size_t key_offset) const { return text_position(text, key_offset); }
};

// A value already parsed by nlohmann (a command's argument): no positions to name.
struct ValueTree {
    using Node = nlohmann::ordered_json;

    static JsonKind kind(Node const& node) {
        if (node.is_null()) return JsonKind::Null;
        if (node.is_boolean()) return JsonKind::Boolean;
        if (node.is_number()) return JsonKind::Number;
        if (node.is_string()) return JsonKind::String;
        if (node.is_array()) return JsonKind::Array;
        if (node.is_object()) return JsonKind::Object;
        return JsonKind::Other;
    }
    // get_ref and get throw on a mismatched type, so callers check kind first, as every read
    // overload does.
    static std::string const& string(Node const& node) { return node.get_ref<std::string const&>(); }
    static bool boolean(Node const& node) { return node.get<bool>(); }
    // Iterating an nlohmann array yields its elements, so the node itself serves as the item
    // range.
    static Node const& items(Node const& node) { return node; }
    template <typename Visit> static std::optional<Error> each_member(Node const& node, Visit visit) {
        // ordered_json keeps insertion order. The offset 0 is never used, because where_key
        // ignores it.
        for (auto const& [key, value] : node.items())
            if (auto error = visit(key, 0, value)) return error;
        return std::nullopt;
    }
    // Empty, so messages from an already parsed value end without a position.
    std::string where(Node const&) const { return ""; }
    std::string where_key(std::size_t) const { return ""; }
};

template <typename Tree> class SettingsReader {
public:
    using Node = typename Tree::Node;
    explicit SettingsReader(Tree tree) : m_tree(std::move(tree)) {}

    // Starts from the defaults, so any key that is absent keeps its default value.
    Result<Settings> settings(Node const& node) {
        Settings settings = default_settings();
        if (auto error = read_record(settings, node, SETTINGS_FIELDS, "struct Settings", FieldsRequired::No)) return *error;
        return settings;
    }

private:
    using Failure = std::optional<Error>;  // nothing means the value was read
    enum class FieldsRequired { No, Yes };

    // Pairs a key name with a reader for one member of Record.
    template <typename Record> struct Field {
        std::string_view name;
        Failure (*read)(SettingsReader&, Record&, Node const&);
    };
    // Member is a pointer-to-member template argument. Each instantiation is a plain function that
    // forwards to the read overload for that member's type, which lets the tables be constexpr
    // arrays of function pointers.
    template <typename Record, auto Member> static Failure field(SettingsReader& reader, Record& record, Node const& node) {
        return reader.read(record.*Member, node);
    }

    static std::string_view describe(JsonKind kind) {
        switch (kind) {
        case JsonKind::Null: return "null";
        case JsonKind::Boolean: return "boolean";
        case JsonKind::Number: return "number";
        case JsonKind::String: return "string";  // never quoted: the text could be the key
        case JsonKind::Array: return "sequence";
        case JsonKind::Object: return "map";
        case JsonKind::Other: return "value";
        }
        return "value";
    }
    // For example, a number where text belongs gives "invalid type: number, expected a string",
    // followed by the position.
    Failure invalid_type(Node const& node, std::string_view expected) {
        return Error { fmt::format("invalid type: {}, expected {}{}", describe(Tree::kind(node)), expected, m_tree.where(node)) };
    }

    // Types are never converted: a number or a boolean given for a string field is an error.
    Failure read(std::string& target, Node const& node) {
        if (Tree::kind(node) != JsonKind::String) return invalid_type(node, "a string");
        target = Tree::string(node);
        return std::nullopt;
    }
    Failure read(bool& target, Node const& node) {
        if (Tree::kind(node) != JsonKind::Boolean) return invalid_type(node, "a boolean");
        target = Tree::boolean(node);
        return std::nullopt;
    }
    // Built in a temporary so a failure leaves the target untouched. A present array replaces the
    // default as a whole, so "fillers": [] empties the default list.
    template <typename T> Failure read(std::vector<T>& target, Node const& node) {
        if (Tree::kind(node) != JsonKind::Array) return invalid_type(node, "a sequence");
        std::vector<T> values;
        for (auto const& item : Tree::items(node)) {
            T value {};
            // Recurses for element types such as AiPreset and Replacement.
            if (auto error = read(value, item)) return error;
            values.push_back(std::move(value));
        }
        target = std::move(values);
        return std::nullopt;
    }
    // Starts from default_ai_settings, not from the current target. An "ai" object holding only
    // "enabled" therefore gets the builtin presets for everything else.
    Failure read(AiSettings& target, Node const& node) {
        AiSettings ai = default_ai_settings();
        if (auto error = read_record(ai, node, AI_FIELDS, "struct AiSettings", FieldsRequired::No)) return error;
        target = std::move(ai);
        return std::nullopt;
    }
    // Every field is required, so the value{} that the vector read passes in never leaks defaults
    // into a preset.
    Failure read(AiPreset& target, Node const& node) {
        return read_record(target, node, PRESET_FIELDS, "struct AiPreset", FieldsRequired::Yes);
    }
    // Unlisted fields keep the values of a default-constructed Replacement.
    Failure read(Replacement& target, Node const& node) {
        Replacement rule;
        if (auto error = read_record(rule, node, REPLACEMENT_FIELDS, "struct Replacement", FieldsRequired::No)) return error;
        target = std::move(rule);
        return std::nullopt;
    }

    // Fills `record` (holding its defaults) from an object or an array.
    template <typename Record, std::size_t N>
    Failure read_record(Record& record, Node const& node, std::array<Field<Record>, N> const& fields,
        std::string_view expected, FieldsRequired required) {
        auto const kind = Tree::kind(node);
        if (kind == JsonKind::Array) {
            auto const& items = Tree::items(node);
            std::size_t const count = items.size();
            // With PRESET_FIELDS (3, required), a 2-item array gives "invalid length 2, expected
            // struct AiPreset with 3 elements". A 4-item Replacement array gives "...with at most
            // 3 elements". A shorter optional array leaves the later fields at their defaults.
            if (count > N || (required == FieldsRequired::Yes && count < N))
                return Error { fmt::format("invalid length {}, expected {} with {}{} elements{}", count, expected,
                    required == FieldsRequired::Yes ? "" : "at most ", N, m_tree.where(node)) };
            // The length check above keeps index below N.
            std::size_t index = 0;
            for (auto const& item : items)
                if (auto error = fields[index++].read(*this, record, item)) return error;
            return std::nullopt;
        }
        // For example, a string at the top level gives "invalid type: string, expected struct
        // Settings".
        if (kind != JsonKind::Object) return invalid_type(node, expected);
        std::array<bool, N> seen {};
        auto error = Tree::each_member(node, [&](std::string const& key, std::size_t key_offset, Node const& value) -> Failure {
            for (std::size_t i = 0; i < N; ++i) {
                // Names are compared exactly, case included, so "Mode" is skipped as unknown.
                if (fields[i].name != key) continue;
                // Refused even when the first value read fine.
                if (seen[i]) return Error { fmt::format("duplicate field `{}`{}", key, m_tree.where_key(key_offset)) };
                seen[i] = true;
                return fields[i].read(*this, record, value);
            }
            return std::nullopt;  // not a field: skipped whatever it holds
        });
        if (error) return error;
        // Checked only after every member has been read, so a type error is reported before a
        // missing field. The missing field is placed at the object itself.
        if (required == FieldsRequired::Yes)
            for (std::size_t i = 0; i < N; ++i)
                if (!seen[i]) return Error { fmt::format("missing field `{}`{}", fields[i].name, m_tree.where(node)) };
        return std::nullopt;
    }

    // The order here is the element order of the array form. Reordering entries changes what every
    // array record means.
    static constexpr std::array<Field<Settings>, 17> SETTINGS_FIELDS { {
        { "hotkey", &field<Settings, &Settings::hotkey> },
        { "mode", &field<Settings, &Settings::mode> },
        { "language", &field<Settings, &Settings::language> },
        { "model", &field<Settings, &Settings::model> },
        { "dictionary", &field<Settings, &Settings::dictionary> },
        { "launch_at_login", &field<Settings, &Settings::launch_at_login> },
        { "theme", &field<Settings, &Settings::theme> },
        { "ui_language", &field<Settings, &Settings::ui_language> },
        { "sound_feedback", &field<Settings, &Settings::sound_feedback> },
        { "auto_enter", &field<Settings, &Settings::auto_enter> },
        { "restore_clipboard", &field<Settings, &Settings::restore_clipboard> },
        { "ai", &field<Settings, &Settings::ai> },
        { "replacements", &field<Settings, &Settings::replacements> },
        { "personal_learning", &field<Settings, &Settings::personal_learning> },
        { "filler_removal", &field<Settings, &Settings::filler_removal> },
        { "fillers", &field<Settings, &Settings::fillers> },
        { "correction_hotkey", &field<Settings, &Settings::correction_hotkey> },
    } };
    static constexpr std::array<Field<AiSettings>, 8> AI_FIELDS { {
        { "enabled", &field<AiSettings, &AiSettings::enabled> },
        { "provider", &field<AiSettings, &AiSettings::provider> },
        { "base_url", &field<AiSettings, &AiSettings::base_url> },
        { "model", &field<AiSettings, &AiSettings::model> },
        { "presets", &field<AiSettings, &AiSettings::presets> },
        { "active_preset", &field<AiSettings, &AiSettings::active_preset> },
        { "system_prompt", &field<AiSettings, &AiSettings::system_prompt> },
        { "api_key", &field<AiSettings, &AiSettings::api_key> },
    } };
    static constexpr std::array<Field<AiPreset>, 3> PRESET_FIELDS { {
        { "id", &field<AiPreset, &AiPreset::id> },
        { "name", &field<AiPreset, &AiPreset::name> },
        { "prompt", &field<AiPreset, &AiPreset::prompt> },
    } };
    static constexpr std::array<Field<Replacement>, 3> REPLACEMENT_FIELDS { {
        { "from", &field<Replacement, &Replacement::from> },
        { "to", &field<Replacement, &Replacement::to> },
        { "enabled", &field<Replacement, &Replacement::enabled> },
    } };

    // Used only for position text in error messages.
    Tree m_tree;
};

}
