/*
 * Builds the JSON request body for two chat API shapes from a system prompt, a user message and a
 * model name. Both use max_tokens_for, the fixed temperature and the same serializer. They differ
 * only in where the system prompt goes: a system-role message ahead of the user message, or a
 * top-level "system" field beside a single user message.
 */
#include "ai.h"

#include <nlohmann/json.hpp>

namespace nolu::ai {
namespace {

// nlohmann::json keeps object keys in a std::map, so every level comes out sorted.
using SortedJson = nlohmann::json;

// The single-precision 0.2 widened, written as 0.20000000298023224.
constexpr double TEMPERATURE = static_cast<double>(0.2f);

std::string dump(SortedJson const& body) {
    // The output is compact, with no indentation. Passing false for ensure_ascii keeps non-ASCII
    // text as raw UTF-8, and the replace handler substitutes invalid UTF-8 in a prompt instead of
    // throwing.
    return body.dump(-1, ' ', false, SortedJson::error_handler_t::replace);
}

SortedJson message(std::string_view role, std::string_view content) {
    return SortedJson { { "content", std::string(content) }, { "role", std::string(role) } };
}

}

std::string openai_request_body(std::string_view system_prompt, std::string_view user_message, std::string_view model) {
    SortedJson body;
    body["max_tokens"] = max_tokens_for(user_message);
    body["messages"] = SortedJson::array({ message("system", system_prompt), message("user", user_message) });
    body["model"] = std::string(model);
    body["temperature"] = TEMPERATURE;
    return dump(body);
}

std::string anthropic_request_body(std::string_view system_prompt, std::string_view user_message, std::string_view model) {
    SortedJson body;
    body["max_tokens"] = max_tokens_for(user_message);
    body["messages"] = SortedJson::array({ message("user", user_message) });
    body["model"] = std::string(model);
    body["system"] = std::string(system_prompt);
    body["temperature"] = TEMPERATURE;
    return dump(body);
}

}
