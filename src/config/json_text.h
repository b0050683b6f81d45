#pragma once
// Internal to config: a strict JSON text parser that keeps what the settings reader needs
// and nlohmann's parser drops: every member of an object (duplicates too, in text order)
// and where each value stands in the text.
#include "core/result.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace nolu::config {

struct JsonMember;

struct JsonNode {
    enum class Kind { Null, Boolean, Number, String, Array, Object };
    Kind kind = Kind::Null;
    bool boolean = false;
    std::string text;  // a string's value or a number's literal
    std::vector<JsonNode> items;
    std::vector<JsonMember> members;
    std::size_t offset = 0;  // byte offset of the value's first character
};

struct JsonMember {
    std::string key;
    std::size_t key_offset = 0;
    JsonNode value;
};

// One JSON value, optionally surrounded by space, tab, line feed or carriage return.
// `text` must be valid UTF-8. Errors name the line and column.
Result<JsonNode> parse_json_text(std::string_view text);

// " at line L column C" for a byte offset into `text` (columns count characters).
std::string text_position(std::string_view text, std::size_t offset);

}
