// The AI reply readers of both forms, the error-body reader and the body decoding: no crash,
// UTF-8 text out.
#include "ai/ai.h"
#include "core/utf8.h"
#include "fuzz_support.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

using namespace nolu;

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    // Two parts: the content type, capped at 200 bytes, and the body bytes.
    auto const parts = fuzz::split_input(data, size, 2);
    std::string_view const content_type = parts[0].substr(0, 200);
    std::string_view const bytes = parts[1];

    // Every later reader gets this decoded body, so they are fed only what decoding actually
    // produces.
    std::string const body = ai::decode_reply_body(bytes, content_type);
    fuzz::check(utf8::is_valid(body), "a decoded body that is not UTF-8");
    // Choices without content are skipped, so only texts that are present are checked.
    if (auto const reply = ai::parse_openai_reply(body)) {
        for (auto const& choice : reply->choices)
            if (choice.message.content) fuzz::check(utf8::is_valid(*choice.message.content), "an OpenAI text that is not UTF-8");
    }
    if (auto const reply = ai::parse_anthropic_reply(body)) {
        for (auto const& block : reply->content) fuzz::check(utf8::is_valid(block.text), "an Anthropic text that is not UTF-8");
    }
    // One status from each kind the message may describe: 400 and 401 client errors, 429 rate
    // limiting and 500 server error; each must give a non-empty UTF-8 message.
    for (long const status : { 400L, 401L, 429L, 500L }) {
        std::string const message = ai::http_error_message(status, body);
        fuzz::check(!message.empty() && utf8::is_valid(message), "an error message that is empty or not UTF-8");
    }
    fuzz::check(utf8::is_valid(ai::strip_code_fence(body)), "a fence-stripped reply that is not UTF-8");
    return 0;
}
