/*
 * Turns an HTTP reply into text and data. decode_reply_body converts the body to UTF-8, using
 * iconv for a named non-UTF-8 charset. The two parse functions read the provider's JSON into the
 * reply structs, with errors worded by unexpected and missing. strip_code_fence removes a Markdown
 * fence around the answer, and the two message functions make the Japanese error texts. A field of
 * the wrong type refuses the whole reply, while an absent or null optional field is taken as no
 * text.
 */
#include "ai.h"

#include "core/unique_fd.h"
#include "core/utf8.h"

#include <fmt/format.h>
#include <iconv.h>
#include <nlohmann/json.hpp>

#include <cerrno>

namespace nolu::ai {
namespace {

using Json = nlohmann::json;

// The reader's wording for a value of the wrong type, e.g. "invalid type: null, expected a string".
std::string unexpected(Json const& value, std::string_view expected) {
    std::string found;
    switch (value.type()) {
    case Json::value_t::null: found = "null"; break;
    case Json::value_t::boolean: found = fmt::format("boolean `{}`", value.get<bool>()); break;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: found = fmt::format("integer `{}`", value.dump()); break;
    case Json::value_t::number_float: found = fmt::format("floating point `{}`", value.dump()); break;
    // dump() keeps the JSON quotes and escapes, e.g. "invalid type: string \"x\", expected a
    // sequence".
    case Json::value_t::string: found = fmt::format("string {}", value.dump()); break;
    case Json::value_t::array: found = "sequence"; break;
    case Json::value_t::object: found = "map"; break;
    default: found = "value"; break;
    }
    return fmt::format("invalid type: {}, expected {}", found, expected);
}

std::string missing(std::string_view field) { return fmt::format("missing field `{}`", field); }

// The only caller of the throwing parser.
Result<Json> parse_json(std::string_view body) {
    try {
        // Json::parse throws on malformed input; the exception text becomes the error, which both
        // reply parsers return unchanged.
        return Json::parse(body);
    } catch (Json::exception const& e) {
        return Error { e.what() };
    }
}

Result<std::optional<std::string>> optional_text(Json const& object, char const* key) {
    auto const found = object.find(key);
    // Absent and null both mean no text; any other non-string, e.g. a number, refuses the reply.
    if (found == object.end() || found->is_null()) return std::optional<std::string> {};
    if (!found->is_string()) return Error { unexpected(*found, "a string") };
    return std::optional<std::string>(found->get<std::string>());
}

void lower_ascii(std::string& text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
}

// The charset parameter of a content type, lower-cased, or "".
std::string charset_of(std::string_view content_type) {
    std::string type(content_type);
    lower_ascii(type);
    // The whole type is lower-cased first, so "Charset=Shift_JIS" is found and returned as
    // "shift_jis".
    std::size_t const at = type.find("charset=");
    if (at == std::string::npos) return "";
    // 8 is the length of "charset="; e.g. `text/plain; charset="EUC-JP"; x=1` gives `"euc-jp"`
    // here, and the quote trimming below leaves euc-jp.
    std::string value = type.substr(at + 8);
    if (std::size_t const end = value.find(';'); end != std::string::npos) value.resize(end);
    while (!value.empty() && (value.back() == ' ' || value.back() == '"')) value.pop_back();
    while (!value.empty() && (value.front() == ' ' || value.front() == '"')) value.erase(0, 1);
    return value;
}

using Iconv = std::unique_ptr<void, ReleaseWith<iconv_close>>;

std::optional<std::string> convert_to_utf8(std::string_view bytes, std::string const& charset) {
    iconv_t const raw = iconv_open("UTF-8", charset.c_str());
    // iconv_open returns (iconv_t)-1 for a charset it does not know; the caller then decodes the
    // raw bytes as UTF-8.
    if (raw == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
    Iconv converter(raw);
    std::string out;
    std::string input(bytes);
    char* in_ptr = input.data();
    std::size_t in_left = input.size();
    char buffer[4096];
    while (in_left > 0) {
        char* out_ptr = buffer;
        std::size_t out_left = sizeof buffer;
        std::size_t const rc = iconv(converter.get(), &in_ptr, &in_left, &out_ptr, &out_left);
        // Whatever iconv wrote before stopping is kept, whether it finished, filled the buffer or
        // hit a bad byte.
        out.append(buffer, static_cast<std::size_t>(out_ptr - buffer));
        if (rc == static_cast<std::size_t>(-1)) {
            // E2BIG only means the 4096-byte buffer filled; it has just been flushed, so the loop
            // resumes with the same input.
            if (errno == E2BIG) continue;
            // An invalid or cut-off sequence: one replacement character, then go on.
            utf8::append_char(out, U'\uFFFD');
            ++in_ptr;
            --in_left;
        }
    }
    return out;
}

}

std::string decode_reply_body(std::string_view bytes, std::string_view content_type) {
    std::string const charset = charset_of(content_type);
    // UTF-8 under either spelling skips iconv; converted output still goes through decode_lossy.
    if (!charset.empty() && charset != "utf-8" && charset != "utf8")
        if (auto converted = convert_to_utf8(bytes, charset)) return utf8::decode_lossy(*converted);
    return utf8::decode_lossy(bytes);
}

std::string strip_code_fence(std::string_view reply) {
    std::string_view const t = utf8::trim(reply);
    constexpr std::string_view fence = "```";
    // At least 7 bytes: two 3-byte fences that share no backtick plus one byte between; "``````"
    // alone is returned as it is.
    if (t.size() < 7 || !t.starts_with(fence) || !t.ends_with(fence)) return std::string(t);
    std::string_view inside = t.substr(3, t.size() - 6);
    // The first line is dropped when it is empty or one word such as a language tag:
    // "```json\n{}\n```" gives "{}", while a first line with a space stays as text.
    if (std::size_t const newline = inside.find('\n'); newline != std::string_view::npos) {
        if (newline == 0) inside.remove_prefix(1);
        else if (inside.substr(0, newline).find(' ') == std::string_view::npos) inside.remove_prefix(newline + 1);
    }
    return std::string(utf8::trim(inside));
}

std::string http_error_message(long status, std::string_view body) {
    std::optional<std::string> detail;
    Json const parsed = Json::parse(body, nullptr, false);
    if (!parsed.is_discarded() && parsed.is_object()) {
        if (auto const error = parsed.find("error"); error != parsed.end()) {
            if (error->is_object()) {
                if (auto const message = error->find("message"); message != error->end() && message->is_string())
                    detail = message->get<std::string>();
            } else if (error->is_string()) {
                detail = error->get<std::string>();
            }
        }
    }
    // Without an error.message or error string in a JSON object, the first 200 characters of the
    // raw body stand in.
    if (!detail) detail = std::string(utf8::take_chars(body, 200));
    // 401 and 403 share the key text; any status not listed, 5xx included, gets the general text.
    switch (status) {
    case 401:
    case 403: return fmt::format("APIキーが正しくないか、権限がありません（{}）: {}", status, *detail);
    case 404: return fmt::format("モデル名かAPIのURLが正しくありません（{}）: {}", status, *detail);
    case 429: return fmt::format("APIの利用上限に達しました（{}）: {}", status, *detail);
    default: return fmt::format("AIがエラーを返しました（{}）: {}", status, *detail);
    }
}

std::string transport_error_message(http::Failure const& error, std::string_view url) {
    using Kind = http::Failure::Kind;
    // Timeout and Connect have fixed texts; every other kind shows the client's own error text.
    if (error.kind == Kind::Timeout) return fmt::format("AIの応答が {}秒以内に返りませんでした", REQUEST_TIMEOUT_SECONDS);
    if (error.kind == Kind::Connect) return fmt::format("AIに接続できません（オフライン? / {}）", url);
    return fmt::format("AIへの送信に失敗しました: {}", error.text);
}

Result<OpenAiReply> parse_openai_reply(std::string_view body) {
    auto parsed = parse_json(body);
    if (!parsed) return parsed.error();
    Json const& root = *parsed;
    if (!root.is_object()) return Error { unexpected(root, "struct Resp") };
    auto const choices = root.find("choices");
    if (choices == root.end()) return Error { missing("choices") };
    if (!choices->is_array()) return Error { unexpected(*choices, "a sequence") };
    OpenAiReply reply;
    // One malformed choice refuses the whole reply, even if earlier choices were fine.
    for (Json const& choice : *choices) {
        if (!choice.is_object()) return Error { unexpected(choice, "struct Choice") };
        auto const message = choice.find("message");
        if (message == choice.end()) return Error { missing("message") };
        if (!message->is_object()) return Error { unexpected(*message, "struct Msg") };
        auto content = optional_text(*message, "content");
        if (!content) return content.error();
        reply.choices.push_back({ OpenAiMessage { std::move(*content) } });
    }
    return reply;
}

Result<AnthropicReply> parse_anthropic_reply(std::string_view body) {
    auto parsed = parse_json(body);
    if (!parsed) return parsed.error();
    Json const& root = *parsed;
    if (!root.is_object()) return Error { unexpected(root, "struct Resp") };
    auto const content = root.find("content");
    if (content == root.end()) return Error { missing("content") };
    if (!content->is_array()) return Error { unexpected(*content, "a sequence") };
    AnthropicReply reply;
    for (Json const& block : *content) {
        if (!block.is_object()) return Error { unexpected(block, "struct Block") };
        std::string text;
        // A block without "text" gives "", but a "text" that is present and not a string refuses
        // the reply.
        if (auto const found = block.find("text"); found != block.end()) {
            if (!found->is_string()) return Error { unexpected(*found, "a string") };
            text = found->get<std::string>();
        }
        reply.content.push_back({ std::move(text) });
    }
    return reply;
}

}
