// The texts around the engine: the dictionary prompt and the transcript filter.
#include "engine.h"

#include "core/utf8.h"

#include <utility>

namespace nolu::engine {
namespace {

constexpr std::size_t PROMPT_LIMIT = 500;
// "、" and "，" are multibyte and compared as byte strings; none of the separators is a prefix of
// another.
constexpr std::string_view TERM_SEPARATORS[] = { "\n", "\r", ",", "、", "，" };
constexpr std::pair<std::string_view, std::string_view> ANNOTATION_PAIRS[] = {
    { "[", "]" }, { "(", ")" }, { "（", "）" }, { "【", "】" }, { "*", "*" },
};

// Returns the byte length of the separator at `at`, or 0 when there is none.
std::size_t separator_at(std::string_view text, std::size_t at) {
    for (auto separator : TERM_SEPARATORS)
        if (text.substr(at).starts_with(separator)) return separator.size();
    return 0;
}

// Steps back over continuation bytes (10xxxxxx) to the lead byte: "】" at the end yields its three
// bytes.
std::string_view last_char(std::string_view text) {
    std::size_t start = text.size();
    while (start > 0) {
        --start;
        if ((static_cast<unsigned char>(text[start]) & 0xC0) != 0x80) break;
    }
    return text.substr(start);
}

bool is_annotation(std::string_view line) {
    // A line of one character is never an annotation, so a lone "*" or "(" stays. Only both ends
    // matter: "(笑)" is dropped, "(a) b" is kept.
    if (utf8::count_chars(line) < 2) return false;
    std::string_view const first = utf8::take_chars(line, 1);
    std::string_view const last = last_char(line);
    for (auto const& [open, close] : ANNOTATION_PAIRS)
        if (first == open && last == close) return true;
    return false;
}

}

std::vector<std::string> split_segments(std::string_view dictionary) {
    std::vector<std::string> terms;
    auto keep = [&](std::string_view piece) {
        std::string_view const trimmed = utf8::trim(piece);
        if (!trimmed.empty()) terms.emplace_back(trimmed);
    };
    std::size_t start = 0;
    for (std::size_t at = 0; at < dictionary.size();) {
        if (std::size_t const length = separator_at(dictionary, at); length > 0) {
            keep(dictionary.substr(start, at - start));
            at += length;
            start = at;
        } else {
            ++at;
        }
    }
    // The piece after the last separator, or the whole text when it has none.
    keep(dictionary.substr(start));
    return terms;
}

std::string build_prompt(std::string_view dictionary) {
    std::string prompt;
    std::size_t chars = 0;
    for (auto const& term : split_segments(dictionary)) {
        std::size_t const term_chars = utf8::count_chars(term);
        // The separator about to be added is not counted, so a prompt can reach the limit.
        if (chars + term_chars >= PROMPT_LIMIT) break;
        // The "、" joiner counts as one character.
        if (!prompt.empty()) {
            prompt += "、";
            ++chars;
        }
        prompt += term;
        chars += term_chars;
    }
    return prompt;
}

std::vector<std::string> transcript_lines(std::string_view output) {
    std::vector<std::string> lines;
    while (!output.empty()) {
        std::size_t const end = output.find('\n');
        std::string_view line = output.substr(0, end);
        output = end == std::string_view::npos ? std::string_view() : output.substr(end + 1);
        // A CR is removed only from lines that ended in a newline, so CRLF output reads like LF
        // output.
        if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        line = utf8::trim(line);
        if (line.empty() || is_annotation(line)) continue;
        lines.emplace_back(line);
    }
    return lines;
}

}
