/*
 * A Writer appends JSON straight into one string, member by member in the fixed order of
 * settings(). The nested calls share two pieces of state: the depth, which open() raises and
 * close() lowers, and a flag telling whether the innermost container has anything in it yet, which
 * decides whether separate() writes a comma. In pretty layout separate() and close() also start a
 * new line indented two spaces per level. Text values are escaped minimally; bytes above 0x7F are
 * copied unchanged.
 */
#include "config/json_writer.h"

#include "core/utf8.h"

#include <string_view>

namespace nolu::config {
namespace {

class Writer {
public:
    explicit Writer(JsonLayout layout) : m_pretty(layout == JsonLayout::Pretty) {}

    // Moves the text out; call once, after settings().
    std::string take() { return std::move(m_out); }

    // This order is the key order of every written form; a new Settings field needs its own line
    // here to be saved.
    void settings(Settings const& s) {
        open('{');
        text_member("hotkey", s.hotkey);
        text_member("mode", s.mode);
        text_member("language", s.language);
        text_member("model", s.model);
        text_member("dictionary", s.dictionary);
        flag_member("launch_at_login", s.launch_at_login);
        text_member("theme", s.theme);
        text_member("ui_language", s.ui_language);
        flag_member("sound_feedback", s.sound_feedback);
        flag_member("auto_enter", s.auto_enter);
        flag_member("restore_clipboard", s.restore_clipboard);
        key("ai");
        ai(s.ai);
        key("replacements");
        list(s.replacements, [&](Replacement const& rule) { replacement(rule); });
        flag_member("personal_learning", s.personal_learning);
        flag_member("filler_removal", s.filler_removal);
        key("fillers");
        list(s.fillers, [&](std::string const& filler) { text(filler); });
        text_member("correction_hotkey", s.correction_hotkey);
        close('}');
    }

private:
    void ai(AiSettings const& ai) {
        open('{');
        flag_member("enabled", ai.enabled);
        text_member("provider", ai.provider);
        text_member("base_url", ai.base_url);
        text_member("model", ai.model);
        key("presets");
        // `this->` is needed because the lambda's parameter named preset hides the member
        // function.
        list(ai.presets, [&](AiPreset const& preset) { this->preset(preset); });
        text_member("active_preset", ai.active_preset);
        text_member("system_prompt", ai.system_prompt);
        text_member("api_key", ai.api_key);
        close('}');
    }

    void preset(AiPreset const& preset) {
        open('{');
        text_member("id", preset.id);
        text_member("name", preset.name);
        text_member("prompt", preset.prompt);
        close('}');
    }

    void replacement(Replacement const& rule) {
        open('{');
        text_member("from", rule.from);
        text_member("to", rule.to);
        flag_member("enabled", rule.enabled);
        close('}');
    }

    template <typename T, typename Write> void list(std::vector<T> const& values, Write write) {
        // Without this, pretty text would give "[", a new line and an indented "]" for an empty
        // list.
        if (values.empty()) {
            m_out += "[]";
            return;
        }
        open('[');
        for (auto const& value : values) {
            separate();
            write(value);
        }
        close(']');
    }

    // Before each member or item: a comma unless it is the first in its container, and in
    // pretty text a new line at the container's depth.
    void separate() {
        // E.g. compact members come out as {"a":true,"b":false}.
        if (!m_first) m_out += ',';
        m_first = false;
        if (m_pretty) {
            m_out += '\n';
            // Two spaces per level: members of the ai object, at depth 2, get four.
            m_out.append(m_depth * 2, ' ');
        }
    }
    void open(char bracket) {
        m_out += bracket;
        ++m_depth;
        m_first = true;
    }
    void close(char bracket) {
        // Leaves m_first false, so the member after a nested container, such as the key after
        // "ai", gets its comma.
        --m_depth;
        if (m_pretty) {
            m_out += '\n';
            m_out.append(m_depth * 2, ' ');
        }
        m_out += bracket;
        m_first = false;
    }
    void key(std::string_view name) {
        separate();
        m_out += '"';
        m_out += name;
        // Names are written unescaped; every caller passes a fixed plain name.
        m_out += m_pretty ? "\": " : "\":";
    }
    void text_member(std::string_view name, std::string const& value) {
        key(name);
        text(value);
    }
    void flag_member(std::string_view name, bool value) {
        key(name);
        m_out += value ? "true" : "false";
    }

    void text(std::string const& value) {
        // Texts that are not UTF-8 (none come from the reader) are written with U+FFFD.
        if (!utf8::is_valid(value)) return escaped(utf8::decode_lossy(value));
        escaped(value);
    }

    void escaped(std::string_view value) {
        static constexpr char HEX[] = "0123456789abcdef";
        m_out += '"';
        std::size_t run = 0;
        for (std::size_t i = 0; i < value.size(); ++i) {
            unsigned char const c = static_cast<unsigned char>(value[i]);
            // Bytes from 0x20 up, 0x7F and '/' included, stay in the pending run and are copied in
            // one append.
            if (c >= 0x20 && c != '"' && c != '\\') continue;
            m_out.append(value.substr(run, i - run));
            run = i + 1;
            switch (c) {
            case '"': m_out += "\\\""; break;
            case '\\': m_out += "\\\\"; break;
            case '\b': m_out += "\\b"; break;
            case '\f': m_out += "\\f"; break;
            case '\n': m_out += "\\n"; break;
            case '\r': m_out += "\\r"; break;
            case '\t': m_out += "\\t"; break;
            default:
                m_out += "\\u00";
                m_out += HEX[c >> 4];
                m_out += HEX[c & 0xF];
            }
        }
        // Copies whatever follows the last escaped byte.
        m_out.append(value.substr(run));
        m_out += '"';
    }

    bool m_pretty;
    std::string m_out;
    std::size_t m_depth = 0;
    bool m_first = true;  // nothing written yet in the innermost open container
};

}

// A fresh Writer per call, so no state carries over between calls.
std::string write_settings_json(Settings const& settings, JsonLayout layout) {
    Writer writer(layout);
    writer.settings(settings);
    return writer.take();
}

}
