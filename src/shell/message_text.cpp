// Reads the messages that pages send to the bridge, including those whose strings hold half of a
// surrogate pair (a string cut inside an emoji), which a strict JSON reader refuses.
#include "internal.h"

#include <charconv>

namespace nolu::shell {
namespace {

// The code unit of the escape "\uXXXX" starting at `at`, if there is one.
std::optional<unsigned> escaped_unit(std::string_view text, std::size_t at) {
    if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return std::nullopt;
    unsigned unit = 0;
    auto const* first = text.data() + at + 2;
    auto const [end, error] = std::from_chars(first, first + 4, unit, 16);
    if (error != std::errc {} || end != first + 4) return std::nullopt;
    return unit;
}

// The first argument that holds a replacement character, else "args".
std::string key_with_replacement(Json const& args) {
    for (auto const& [key, value] : args.items())
        if (value.dump(-1, ' ', false, Json::error_handler_t::replace).find("\xEF\xBF\xBD") != std::string::npos)
            return key;
    return "args";
}

bool is_high(unsigned unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low(unsigned unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

}

std::optional<std::string> replace_lone_surrogates(std::string_view json_text) {
    std::string out;
    out.reserve(json_text.size());
    bool in_string = false;
    bool replaced = false;
    for (std::size_t i = 0; i < json_text.size();) {
        char const c = json_text[i];
        if (!in_string) {
            if (c == '"') in_string = true;
            out += c;
            ++i;
            continue;
        }
        if (c == '"') {
            in_string = false;
            out += c;
            ++i;
            continue;
        }
        if (c != '\\' || i + 1 >= json_text.size()) {
            out += c;
            ++i;
            continue;
        }
        auto const unit = escaped_unit(json_text, i);
        if (!unit) {  // another escape: both characters as they are
            out.append(json_text.substr(i, 2));
            i += 2;
            continue;
        }
        if (is_high(*unit)) {
            if (auto const next = escaped_unit(json_text, i + 6); next && is_low(*next)) {
                out.append(json_text.substr(i, 12));
                i += 12;
                continue;
            }
        }
        if (is_high(*unit) || is_low(*unit)) {
            out += "\\ufffd";
            replaced = true;
        } else {
            out.append(json_text.substr(i, 6));
        }
        i += 6;
    }
    if (!replaced) return std::nullopt;
    return out;
}

PageCall decode_page_message(std::string_view raw) {
    PageCall call;
    Json message = Json::parse(raw, nullptr, false);
    // A string cut inside an emoji leaves half a surrogate pair, which the reader refuses: the
    // repaired text gives the id, and the call is answered as one whose arguments don't decode.
    bool const has_cut_text = message.is_discarded();
    if (has_cut_text) {
        if (auto repaired = replace_lone_surrogates(raw)) message = Json::parse(*repaired, nullptr, false);
        if (message.is_discarded()) return call;
    }
    if (!message.is_object() || !message.contains("id") || !message["id"].is_number_integer()) return call;
    call.id = message["id"].get<std::int64_t>();
    bool const has_command = message.contains("cmd") && message["cmd"].is_string();
    if (has_command) call.command = message["cmd"].get<std::string>();
    call.outcome = PageCall::Outcome::Refuse;
    if (!has_command) {
        call.refusal = "コマンド名がありません";
        return call;
    }
    if (message.contains("args") && !message["args"].is_null()) {
        if (!message["args"].is_object()) {
            call.refusal = "コマンド " + call.command + " の引数がオブジェクトではありません";
            return call;
        }
        call.args = std::move(message["args"]);
    }
    if (has_cut_text) {
        call.refusal = argument_error_message(call.command, key_with_replacement(call.args));
        return call;
    }
    call.outcome = PageCall::Outcome::Call;
    return call;
}

}
