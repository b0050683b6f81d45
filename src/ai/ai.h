#pragma once
// The AI formatting request: one HTTPS request per call, in the OpenAI-compatible
// chat-completions form or the Anthropic messages form, chosen by the provider id.
#include "config/settings.h"
#include "core/http.h"
#include "core/result.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nolu::ai {

inline constexpr char const TRANSCRIPT_START[] = "<<<TRANSCRIPT_START>>>";
inline constexpr char const TRANSCRIPT_END[] = "<<<TRANSCRIPT_END>>>";
inline constexpr char const FALLBACK_INSTRUCTION[] = "意味を変えずに読みやすく整える。";
inline constexpr char const AI_TEST_SAMPLE[] = "きょうは えー てすとです";
inline constexpr int REQUEST_TIMEOUT_SECONDS = 20;
inline constexpr std::size_t MAX_TRANSCRIPT_CHARS = 8000;
inline constexpr std::size_t MAX_REPLY_BYTES = 4 * 1024 * 1024;

// Sends `text` to the configured provider and returns its rewording, or a Japanese error
// text for the user. Blocks the calling thread for the exchange (at most 20 s); takes no
// lock and keeps nothing between calls. A blank text gives "" without a request.
[[nodiscard]] Result<std::string> cleanup_with_ai(std::string_view text, AiSettings const& ai);

// The body of the `ai_test` command. The caller copies AiSettings under the settings lock
// and releases it first; `enabled` is not looked at.
[[nodiscard]] Result<std::string> ai_test(AiSettings const& ai);

// The instruction of the active preset, always from builtin_presets() (or system_prompt
// for "custom"); never from ai.presets.
std::string active_prompt(AiSettings const& ai);
// The fixed system prompt with the two markers and `instruction` filled in.
std::string system_prompt_for(std::string_view instruction);
// The start marker, the text without any marker, the end marker, on three lines.
std::string wrap_transcript(std::string_view text);
// 3 × characters + 512, at most 8192.
unsigned max_tokens_for(std::string_view user_message);
std::string resolve_model(AiSettings const& ai);

struct ProviderDefaults {
    std::string base_url;  // empty for "custom": base_url must be set
    std::string model;
};
ProviderDefaults provider_defaults(std::string_view provider);
// The base URL without trailing "/", or "APIのURL（base URL）が未設定です" for "custom".
[[nodiscard]] Result<std::string> resolve_base_url(AiSettings const& ai);
// A client with the program's user agent, the 20 s limit, no redirects and the reply cap.
[[nodiscard]] Result<http::Client> build_http_client();

// Compact JSON with every object's keys in sorted byte order.
std::string openai_request_body(std::string_view system_prompt, std::string_view user_message, std::string_view model);
std::string anthropic_request_body(std::string_view system_prompt, std::string_view user_message, std::string_view model);

std::string strip_code_fence(std::string_view reply);
std::string http_error_message(long status, std::string_view body);
std::string transport_error_message(http::Failure const& error, std::string_view url);

struct OpenAiMessage {
    std::optional<std::string> content;  // absent or null: no text
};
struct OpenAiChoice {
    OpenAiMessage message;
};
struct OpenAiReply {
    std::vector<OpenAiChoice> choices;
};
struct AnthropicBlock {
    std::string text;  // absent: ""
};
struct AnthropicReply {
    std::vector<AnthropicBlock> content;
};
// The error is the JSON reader's text.
[[nodiscard]] Result<OpenAiReply> parse_openai_reply(std::string_view body);
[[nodiscard]] Result<AnthropicReply> parse_anthropic_reply(std::string_view body);

// The reply body as UTF-8 text, decoded by the charset the content type names (UTF-8
// when none); invalid bytes become U+FFFD.
std::string decode_reply_body(std::string_view bytes, std::string_view content_type);

}
