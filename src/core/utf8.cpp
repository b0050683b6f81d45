/*
 * UTF-8 helpers over byte strings. decode_one checks one scalar against the well-formed byte
 * ranges, rejecting overlongs, surrogates and values past U+10FFFF. The validating, lossy-decoding
 * and trimming functions walk text with it. decode_lossy puts U+FFFD in place of each maximal
 * invalid subpart and copies valid sequences byte for byte. count_chars and take_chars only skip
 * continuation bytes and do not decode.
 */
#include "utf8.h"

namespace nolu::utf8 {
namespace {

// Decodes one scalar at `pos`; returns the length of a valid sequence, or 0 and sets
// `invalid_len` to the length of the maximal invalid subpart.
std::size_t decode_one(std::string_view s, std::size_t pos, char32_t& out, std::size_t& invalid_len) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char const b0 = byte(pos);
    invalid_len = 1;
    if (b0 < 0x80) { out = b0; return 1; }
    std::size_t need;
    char32_t value;
    // The allowed range for the second byte is narrowed for E0 (overlongs), ED (surrogates), F0
    // (overlongs) and F4 (above U+10FFFF), then reset to 80–BF for the later bytes.
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) { need = 1; value = b0 & 0x1F; }
    else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2; value = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3; value = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else return 0;
    for (std::size_t i = 1; i <= need; ++i) {
        // A truncated or broken sequence reports how many bytes came before the bad one. For
        // example, E2 82 41 gives invalid_len 2, so 41 is decoded next.
        if (pos + i >= s.size()) { invalid_len = i; return 0; }
        unsigned char const b = byte(pos + i);
        if (b < lo || b > hi) { invalid_len = i; return 0; }
        lo = 0x80; hi = 0xBF;
        value = (value << 6) | (b & 0x3F);
    }
    out = value;
    return need + 1;
}

void append(std::string& out, char32_t c) {
    if (c < 0x80) out += static_cast<char>(c);
    else if (c < 0x800) { out += static_cast<char>(0xC0 | (c >> 6)); out += static_cast<char>(0x80 | (c & 0x3F)); }
    else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// Length of the scalar that ends at `end` in valid text.
std::size_t last_char_len(std::string_view s, std::size_t end) {
    std::size_t len = 1;
    while (len < end && len < 4 && (static_cast<unsigned char>(s[end - len]) & 0xC0) == 0x80) ++len;
    return len;
}

}

bool is_valid(std::string_view bytes) {
    char32_t c;
    std::size_t invalid;
    for (std::size_t pos = 0; pos < bytes.size();) {
        std::size_t const n = decode_one(bytes, pos, c, invalid);
        if (n == 0) return false;
        pos += n;
    }
    return true;
}

std::string decode_lossy(std::string_view bytes) {
    // Valid input is copied whole, skipping the per-sequence loop.
    if (is_valid(bytes)) return std::string(bytes);
    std::string out;
    out.reserve(bytes.size() + 8);
    char32_t c;
    std::size_t invalid;
    for (std::size_t pos = 0; pos < bytes.size();) {
        std::size_t const n = decode_one(bytes, pos, c, invalid);
        if (n == 0) { out += "\xEF\xBF\xBD"; pos += invalid; }
        else { out.append(bytes.substr(pos, n)); pos += n; }
    }
    return out;
}

std::size_t count_chars(std::string_view text) {
    std::size_t count = 0;
    for (unsigned char b : text)
        if ((b & 0xC0) != 0x80) ++count;
    return count;
}

bool is_white_space(char32_t c) {
    // Matches the Unicode White_Space set.
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680
        || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F
        || c == 0x3000;
}

std::string_view trim_start(std::string_view text) {
    std::size_t pos = 0;
    char32_t c;
    std::size_t invalid;
    while (pos < text.size()) {
        std::size_t const n = decode_one(text, pos, c, invalid);
        if (n == 0 || !is_white_space(c)) break;
        pos += n;
    }
    return text.substr(pos);
}

std::string_view trim_end(std::string_view text) {
    std::size_t end = text.size();
    while (end > 0) {
        std::size_t const len = last_char_len(text, end);
        char32_t c;
        std::size_t invalid;
        // Stops at the first non-space, or at bytes that don't decode as one sequence of exactly
        // len bytes, so an invalid tail is kept.
        if (decode_one(text, end - len, c, invalid) != len || !is_white_space(c)) break;
        end -= len;
    }
    return text.substr(0, end);
}

std::string_view trim(std::string_view text) { return trim_end(trim_start(text)); }

std::string_view take_chars(std::string_view text, std::size_t count) {
    std::size_t pos = 0;
    for (std::size_t seen = 0; pos < text.size(); ++pos) {
        if ((static_cast<unsigned char>(text[pos]) & 0xC0) != 0x80) {
            // Stops at the lead byte of character count+1, so the continuation bytes of the last
            // kept character stay. For example, take_chars of 61 C3 A9 with count 1 returns just
            // 61.
            if (seen == count) break;
            ++seen;
        }
    }
    return text.substr(0, pos);
}

void append_char(std::string& out, char32_t c) { append(out, c); }

}
