// The strict JSON text reader against nlohmann-json on the same bytes: where both accept the
// text and no object repeats a key, the two values are equal.
#include "config/json_text.h"
#include "core/utf8.h"
#include "fuzz_support.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string_view>

using namespace nolu;
using Json = nlohmann::json;

namespace {

// The node as nlohmann's value; nothing when an object repeats a key.
std::optional<Json> to_json(config::JsonNode const& node) {
    using Kind = config::JsonNode::Kind;
    switch (node.kind) {
    case Kind::Null: return Json(nullptr);
    case Kind::Boolean: return Json(node.boolean);
    case Kind::String: return Json(node.text);
    case Kind::Number: {
        Json number = Json::parse(node.text, nullptr, false);
        fuzz::check(number.is_number(), "a number literal that nlohmann does not read as a number");
        return number;
    }
    case Kind::Array: {
        Json array = Json::array();
        for (auto const& item : node.items) {
            auto value = to_json(item);
            if (!value) return std::nullopt;
            array.push_back(std::move(*value));
        }
        return array;
    }
    case Kind::Object: {
        Json object = Json::object();
        std::set<std::string> seen;
        for (auto const& member : node.members) {
            if (!seen.insert(member.key).second) return std::nullopt;
            auto value = to_json(member.value);
            if (!value) return std::nullopt;
            object[member.key] = std::move(*value);
        }
        return object;
    }
    }
    return std::nullopt;
}

}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    std::string_view const text(reinterpret_cast<char const*>(data), size);
    if (!utf8::is_valid(text)) return 0;  // the reader's callers hand it UTF-8 only
    auto const ours = config::parse_json_text(text);
    Json const theirs = Json::parse(text, nullptr, false);
    if (!ours) {
        fuzz::check(ours.error().message.find(" at line ") != std::string::npos, "a refusal names no position");
        return 0;
    }
    if (theirs.is_discarded()) return 0;
    auto const mine = to_json(*ours);
    if (!mine) return 0;
    fuzz::check(*mine == theirs, "the two readers disagree on an accepted text");
    return 0;
}
