/*
 * Runs one formatting exchange with the AI provider. cleanup_with_ai trims and bounds the
 * transcript and builds the system prompt and wrapped user message with the helpers in prompt.cpp.
 * It then picks the Anthropic or OpenAI-compatible URL, headers and body by provider, and sends
 * them with a client made for this call. The reply body is decoded to UTF-8: a non-2xx status
 * becomes an error text, and a 2xx body is parsed, its answer text joined and stripped of a code
 * fence. Error texts built from server replies, transport failures and reply parsing pass through
 * without_key; ai_test reuses the whole path on a fixed sample.
 */
#include "ai.h"

#include "core/log.h"
#include "core/utf8.h"
#include "nolu/version.h"

#include <fmt/format.h>

namespace nolu::ai {
namespace {

// A control character in the key would end the header line and start another one.
bool has_control_character(std::string_view text) {
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7f) return true;
    return false;
}

// A server may echo the key in its error body; it never reaches the user's error text.
Error without_key(std::string text, std::string_view key) {
    // Searching again from at + 3 steps past the "***" just written; cleanup_with_ai only calls
    // this with a key it has checked is non-empty.
    for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 3))
        text.replace(at, key.size(), "***");
    return Error { std::move(text) };
}

std::string answer_text(OpenAiReply const& reply) {
    // Only the first choice counts; no choices or a null content give "", which cleanup_with_ai
    // reports as an empty answer.
    if (reply.choices.empty()) return "";
    return reply.choices.front().message.content.value_or("");
}

std::string answer_text(AnthropicReply const& reply) {
    std::string text;
    // Blocks without a text field add nothing; the rest are joined in order with no separator.
    for (auto const& block : reply.content) text += block.text;
    return text;
}

Result<std::string> parse_answer(bool is_anthropic, std::string const& body) {
    if (is_anthropic) {
        auto reply = parse_anthropic_reply(body);
        if (!reply) return Error { "応答を解釈できません: " + reply.error().message };
        return answer_text(*reply);
    }
    auto reply = parse_openai_reply(body);
    if (!reply) return Error { "応答を解釈できません: " + reply.error().message };
    return answer_text(*reply);
}

}

// cleanup_with_ai makes one client per request and keeps none between calls.
Result<http::Client> build_http_client() {
    http::ClientOptions options;
    options.user_agent = USER_AGENT;
    options.timeout = std::chrono::seconds(REQUEST_TIMEOUT_SECONDS);
    options.max_body_bytes = MAX_REPLY_BYTES;
    // A redirect could carry the key header to another host.
    options.redirects = http::Redirects::Refuse;
    auto client = http::Client::create(std::move(options));
    if (!client) return Error { "HTTPクライアントを作れません: " + client.error().message };
    return client;
}

Result<std::string> cleanup_with_ai(std::string_view text, AiSettings const& ai) {
    std::string_view transcript = utf8::trim(text);
    if (transcript.empty()) return std::string();
    std::string const key(utf8::trim(ai.api_key));
    if (key.empty()) return Error { "APIキーが未設定です" };
    if (has_control_character(key)) return Error { "APIキーに使えない文字（改行など）が含まれています" };

    // Counted and cut in characters, so no multibyte character is split; e.g. 9000 characters
    // become the first 8000.
    if (utf8::count_chars(transcript) > MAX_TRANSCRIPT_CHARS) {
        log::warn("[ai] 入力が長いため {} 文字で切りました", MAX_TRANSCRIPT_CHARS);
        transcript = utf8::take_chars(transcript, MAX_TRANSCRIPT_CHARS);
    }

    std::string instruction = active_prompt(ai);
    // A blank custom prompt would otherwise leave the instruction line of the system prompt empty.
    if (utf8::trim(instruction).empty()) instruction = FALLBACK_INSTRUCTION;
    std::string const system_prompt = system_prompt_for(instruction);
    std::string const user_message = wrap_transcript(transcript);
    bool const is_anthropic = ai.provider == "anthropic";

    auto base_url = resolve_base_url(ai);
    if (!base_url) return base_url.error();
    http::Request request;
    request.method = "POST";
    request.url = *base_url + (is_anthropic ? "/messages" : "/chat/completions");
    if (is_anthropic) {
        request.headers.push_back({ "x-api-key", key });
        request.headers.push_back({ "anthropic-version", "2023-06-01" });
        request.body = anthropic_request_body(system_prompt, user_message, resolve_model(ai));
    } else {
        request.headers.push_back({ "Authorization", "Bearer " + key });
        request.body = openai_request_body(system_prompt, user_message, resolve_model(ai));
    }
    request.headers.push_back({ "Content-Type", "application/json" });

    auto client = build_http_client();
    if (!client) return client.error();
    http::Outcome const outcome = client->send(request);
    http::Reply reply;
    // TooLarge is checked first: its fixed text names the cap and carries nothing from the server.
    if (outcome.failure) {
        if (outcome.failure->kind == http::Failure::Kind::TooLarge)
            return Error { fmt::format("応答を解釈できません: 応答が {} MiB を超えています", MAX_REPLY_BYTES / (1024 * 1024)) };
        // The status came but the body broke off: the body counts as empty. The time limit
        // covers the body too, so a reply still coming when it runs out is a time-out.
        if (!outcome.failure->status || *outcome.failure->status == 0 || outcome.failure->kind == http::Failure::Kind::Timeout)
            return without_key(transport_error_message(*outcome.failure, request.url), key);
        // reply.body stays empty here, so the status alone decides the error text below.
        reply.status = *outcome.failure->status;
    } else {
        reply = *outcome.reply;
    }
    std::string const body = decode_reply_body(reply.body, reply.content_type);
    // E.g. a 401 becomes the key-rejected text; any status outside 200–299, 3xx included since
    // redirects are refused, is an error.
    if (reply.status < 200 || reply.status > 299) return without_key(http_error_message(reply.status, body), key);

    auto answer = parse_answer(is_anthropic, body);
    if (!answer) return without_key(answer.error().message, key);
    std::string formatted = strip_code_fence(*answer);
    // A reply that was only whitespace or an empty fence ends up here.
    if (formatted.empty()) return Error { "AIの応答が空でした" };
    return formatted;
}

Result<std::string> ai_test(AiSettings const& ai) { return cleanup_with_ai(AI_TEST_SAMPLE, ai); }

}
