#include "config/json_text.h"

#include "core/utf8.h"

#include <fmt/format.h>
#include <optional>

namespace nolu::config {
namespace {

// Deeper nesting is refused rather than risking the stack on a hostile file.
constexpr int MAX_DEPTH = 128;

class Parser {
public:
    explicit Parser(std::string_view text) : m_text(text) {}

    Result<JsonNode> parse() {
        JsonNode root;
        skip_space();
        if (!value(root, 0)) return take_error();
        skip_space();
        if (m_pos < m_text.size()) return Error { "trailing characters" + text_position(m_text, m_pos) };
        return root;
    }

private:
    bool at_end() const { return m_pos >= m_text.size(); }
    // Callers check at_end() first; number() relies on value() having done so.
    char peek() const { return m_text[m_pos]; }

    bool fail(std::string_view what, std::size_t offset) {
        // Only the first error is kept, so the failures it causes further up never overwrite its
        // position.
        if (!m_error) m_error = Error { std::string(what) + text_position(m_text, offset) };
        return false;
    }
    Error take_error() { return m_error.value_or(Error { "invalid JSON" }); }

    void skip_space() {
        while (!at_end()) {
            char const c = peek();
            // Only these four bytes count as white space.
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
            ++m_pos;
        }
    }

    bool value(JsonNode& node, int depth) {
        if (at_end()) return fail("EOF while parsing a value", m_pos);
        // Set before dispatch, so an array or object records the offset of its opening bracket.
        node.offset = m_pos;
        switch (peek()) {
        case '{': return object(node, depth + 1);
        case '[': return array(node, depth + 1);
        case '"':
            node.kind = JsonNode::Kind::String;
            return string(node.text);
        case 't': node.kind = JsonNode::Kind::Boolean; node.boolean = true; return literal("true");
        case 'f': node.kind = JsonNode::Kind::Boolean; return literal("false");
        case 'n': node.kind = JsonNode::Kind::Null; return literal("null");
        default:
            // A leading '+' or '.' falls through to "expected value".
            if (peek() == '-' || (peek() >= '0' && peek() <= '9')) return number(node);
            return fail("expected value", m_pos);
        }
    }

    bool literal(std::string_view word) {
        // substr is clamped at the end, so a cut-off word such as "tru" compares unequal and
        // fails. Bytes right after the word are not checked here; the caller then finds no `,`,
        // `]`, `}` or end.
        if (m_text.substr(m_pos, word.size()) != word) return fail("expected value", m_pos);
        m_pos += word.size();
        return true;
    }

    bool digits() {
        std::size_t const start = m_pos;
        while (!at_end() && peek() >= '0' && peek() <= '9') ++m_pos;
        return m_pos > start;
    }

    bool number(JsonNode& node) {
        std::size_t const start = m_pos;
        node.kind = JsonNode::Kind::Number;
        if (peek() == '-') ++m_pos;
        // A leading zero is consumed alone: in "01" the number ends at "0" and the '1' is then
        // refused by whoever reads next. A bare "-" fails in digits().
        if (!at_end() && peek() == '0') ++m_pos;
        else if (!digits()) return fail("invalid number", start);
        if (!at_end() && peek() == '.') {
            ++m_pos;
            if (!digits()) return fail("invalid number", start);
        }
        if (!at_end() && (peek() == 'e' || peek() == 'E')) {
            ++m_pos;
            if (!at_end() && (peek() == '+' || peek() == '-')) ++m_pos;
            if (!digits()) return fail("invalid number", start);
        }
        // Kept as its literal text; no conversion or range check happens here.
        node.text = std::string(m_text.substr(start, m_pos - start));
        return true;
    }

    std::optional<char32_t> hex4() {
        // Fewer than four bytes left, or a non-hex byte, gives nullopt, and m_pos moves only on
        // success.
        if (m_pos + 4 > m_text.size()) return std::nullopt;
        char32_t value = 0;
        for (int i = 0; i < 4; ++i) {
            char const c = m_text[m_pos + i];
            value <<= 4;
            if (c >= '0' && c <= '9') value |= static_cast<char32_t>(c - '0');
            else if (c >= 'a' && c <= 'f') value |= static_cast<char32_t>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') value |= static_cast<char32_t>(c - 'A' + 10);
            else return std::nullopt;
        }
        m_pos += 4;
        return value;
    }

    bool unicode_escape(std::string& out) {
        // string() has already stepped past the backslash and the 'u'.
        std::size_t const start = m_pos - 2;  // at the backslash
        auto first = hex4();
        if (!first) return fail("invalid escape", start);
        if (*first >= 0xDC00 && *first <= 0xDFFF) return fail("lone trailing surrogate in hex escape", start);
        if (*first >= 0xD800 && *first <= 0xDBFF) {
            if (m_text.substr(m_pos, 2) != "\\u") return fail("lone leading surrogate in hex escape", start);
            m_pos += 2;
            auto second = hex4();
            if (!second) return fail("invalid escape", start);
            if (*second < 0xDC00 || *second > 0xDFFF) return fail("lone leading surrogate in hex escape", start);
            utf8::append_char(out, 0x10000 + ((*first - 0xD800) << 10) + (*second - 0xDC00));
            return true;
        }
        utf8::append_char(out, *first);
        return true;
    }

    bool string(std::string& out) {
        std::size_t const start = m_pos;
        ++m_pos;  // opening quote
        while (true) {
            std::size_t const run = m_pos;
            while (!at_end() && peek() != '"' && peek() != '\\' && static_cast<unsigned char>(peek()) >= 0x20) ++m_pos;
            out.append(m_text.substr(run, m_pos - run));
            // Errors at the end of the text point at the string's opening quote.
            if (at_end()) return fail("EOF while parsing a string", start);
            char const c = peek();
            if (c == '"') {
                ++m_pos;
                return true;
            }
            // A raw byte below 0x20, tab and line feed included, cannot stand inside a string.
            if (c != '\\') return fail("control character (\\u0000-\\u001F) found while parsing a string", m_pos);
            // A backslash as the very last byte.
            if (m_pos + 1 >= m_text.size()) return fail("EOF while parsing a string", start);
            char const escape = m_text[m_pos + 1];
            m_pos += 2;
            switch (escape) {
            case '"': out.push_back('"'); break;
            case '\\': out.push_back('\\'); break;
            case '/': out.push_back('/'); break;
            case 'b': out.push_back('\b'); break;
            case 'f': out.push_back('\f'); break;
            case 'n': out.push_back('\n'); break;
            case 'r': out.push_back('\r'); break;
            case 't': out.push_back('\t'); break;
            case 'u':
                if (!unicode_escape(out)) return false;
                break;
            // An unknown escape such as \x is reported at its backslash.
            default: return fail("invalid escape", m_pos - 2);
            }
        }
    }

    bool array(JsonNode& node, int depth) {
        // The top-level container has depth 1, so 128 nested brackets are accepted and the 129th
        // fails.
        if (depth > MAX_DEPTH) return fail("recursion limit exceeded", m_pos);
        node.kind = JsonNode::Kind::Array;
        ++m_pos;
        skip_space();
        // The empty case is taken before the loop, so a ']' met at the top of the loop can only
        // follow a comma, as in "[1,]".
        if (!at_end() && peek() == ']') {
            ++m_pos;
            return true;
        }
        while (true) {
            skip_space();
            if (!at_end() && peek() == ']') return fail("trailing comma", m_pos);
            // The item is added first and filled in place; on failure the whole parse is abandoned
            // anyway.
            JsonNode& item = node.items.emplace_back();
            if (!value(item, depth)) return false;
            skip_space();
            if (at_end()) return fail("EOF while parsing a list", m_pos);
            if (peek() == ']') {
                ++m_pos;
                return true;
            }
            if (peek() != ',') return fail("expected `,` or `]`", m_pos);
            ++m_pos;
        }
    }

    bool object(JsonNode& node, int depth) {
        if (depth > MAX_DEPTH) return fail("recursion limit exceeded", m_pos);
        node.kind = JsonNode::Kind::Object;
        ++m_pos;
        skip_space();
        if (!at_end() && peek() == '}') {
            ++m_pos;
            return true;
        }
        while (true) {
            skip_space();
            if (at_end()) return fail("EOF while parsing an object", m_pos);
            // As in array(), a '}' here can only follow a comma.
            if (peek() == '}') return fail("trailing comma", m_pos);
            if (peek() != '"') return fail("key must be a string", m_pos);
            // Each key gets its own member, so duplicates stay visible with their offsets.
            JsonMember& member = node.members.emplace_back();
            member.key_offset = m_pos;
            if (!string(member.key)) return false;
            skip_space();
            if (at_end()) return fail("EOF while parsing an object", m_pos);
            if (peek() != ':') return fail("expected `:`", m_pos);
            ++m_pos;
            skip_space();
            if (!value(member.value, depth)) return false;
            skip_space();
            if (at_end()) return fail("EOF while parsing an object", m_pos);
            if (peek() == '}') {
                ++m_pos;
                return true;
            }
            if (peek() != ',') return fail("expected `,` or `}`", m_pos);
            ++m_pos;
        }
    }

    // Only a view: the text must outlive the parser, which parse_json_text keeps within one call.
    // Node texts are copies.
    std::string_view m_text;
    std::size_t m_pos = 0;
    std::optional<Error> m_error;
};

}

Result<JsonNode> parse_json_text(std::string_view text) { return Parser(text).parse(); }

// Lines count line feeds only, so a lone carriage return starts no line. Columns count bytes that
// are not UTF-8 continuation bytes: in "aéx" the x, at byte offset 3, is column 3.
std::string text_position(std::string_view text, std::size_t offset) {
    std::size_t line = 1;
    std::size_t column = 1;
    for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
        unsigned char const byte = static_cast<unsigned char>(text[i]);
        if (byte == '\n') {
            ++line;
            column = 1;
        } else if ((byte & 0xC0) != 0x80) {
            ++column;
        }
    }
    return fmt::format(" at line {} column {}", line, column);
}

}
