// Repairs the JSON text of a page message whose strings hold half of a surrogate pair.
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

}
