// Semantic-version precedence: major.minor.patch, then the pre-release identifiers; build
// metadata is ignored.
#include "updater.h"

#include <charconv>
#include <vector>

namespace nolu::shell::updater {
namespace {

struct Version {
    std::uint64_t numbers[3] {};
    std::vector<std::string_view> pre_release;
};

// Parses a decimal number for a version core or a numeric pre-release identifier. It rejects empty
// text and leading zeros, so "0" passes but "01" does not. It also rejects trailing characters and
// values too large for 64 bits, because from_chars then reports out of range.
std::optional<std::uint64_t> number_of(std::string_view text) {
    // A lone "0" is allowed. Any longer text starting with '0' is refused before parsing.
    if (text.empty() || (text.size() > 1 && text[0] == '0')) return std::nullopt;
    std::uint64_t value = 0;
    auto const [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Allows only ASCII letters, digits and '-', and never an empty string. An empty string comes from
// "1.0.0-", "1.0.0-a..b" or a trailing dot.
bool is_identifier(std::string_view text) {
    if (text.empty()) return false;
    for (char const c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-')) return false;
    return true;
}

// Always returns at least one part. Separators at the edges or side by side give empty parts: ""
// gives {""}, and "1..2" gives {"1", "", "2"}.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    while (true) {
        auto const at = text.find(separator);
        parts.push_back(text.substr(0, at));
        if (at == std::string_view::npos) return parts;
        text.remove_prefix(at + 1);
    }
}

std::optional<Version> parse(std::string_view text) {
    // One leading 'v' or 'V' is dropped, so "v1.2.3" and "1.2.3" parse alike.
    if (!text.empty() && (text[0] == 'v' || text[0] == 'V')) text.remove_prefix(1);
    // Build metadata after the first '+' is only checked, then cut off. This runs before the '-'
    // search, so a '-' inside the metadata is never taken as a pre-release.
    if (auto const plus = text.find('+'); plus != std::string_view::npos) {
        for (auto part : split(text.substr(plus + 1), '.'))
            if (!is_identifier(part)) return std::nullopt;
        text = text.substr(0, plus);
    }
    Version version;
    // The first '-' starts the pre-release, so later dashes stay inside identifiers: "1.0.0-rc-1"
    // gives the single identifier "rc-1".
    if (auto const dash = text.find('-'); dash != std::string_view::npos) {
        version.pre_release = split(text.substr(dash + 1), '.');
        for (auto part : version.pre_release) {
            // An all-digit identifier must also pass number_of, which refuses "01" but accepts
            // "0a" as alphanumeric.
            bool const numeric = part.find_first_not_of("0123456789") == std::string_view::npos;
            if (!is_identifier(part) || (numeric && !number_of(part))) return std::nullopt;
        }
        text = text.substr(0, dash);
    }
    auto const core = split(text, '.');
    if (core.size() != 3) return std::nullopt;
    for (int i = 0; i < 3; ++i) {
        auto const number = number_of(core[i]);
        if (!number) return std::nullopt;
        version.numbers[i] = *number;
    }
    return version;
}

// Returns -1, 0 or 1. Two numbers compare by value, so "2" < "10". Two alphanumeric identifiers
// compare bytewise in ASCII, so "RC" < "alpha".
int compare_identifiers(std::string_view a, std::string_view b) {
    auto const number_a = number_of(a);
    auto const number_b = number_of(b);
    if (number_a && number_b) return *number_a < *number_b ? -1 : *number_a > *number_b;
    if (number_a) return -1;  // numeric identifiers sort before alphanumeric ones
    if (number_b) return 1;
    return a.compare(b) < 0 ? -1 : a.compare(b) > 0;
}

}

// Returns nullopt when either side fails to parse, otherwise -1, 0 or 1. For example "1.0.0-alpha"
// < "1.0.0-alpha.1" < "1.0.0-beta" < "1.0.0-rc.1" < "1.0.0", and "1.0.0+a" equals "1.0.0+b".
std::optional<int> compare_versions(std::string_view a, std::string_view b) {
    auto const left = parse(a);
    auto const right = parse(b);
    if (!left || !right) return std::nullopt;
    for (int i = 0; i < 3; ++i)
        if (left->numbers[i] != right->numbers[i]) return left->numbers[i] < right->numbers[i] ? -1 : 1;
    // A version without pre-release identifiers ranks above one with them.
    if (left->pre_release.empty() || right->pre_release.empty())
        return left->pre_release.empty() == right->pre_release.empty() ? 0 : (left->pre_release.empty() ? 1 : -1);
    // The first differing identifier decides. When one list is a prefix of the other, the shorter
    // list ranks lower.
    for (std::size_t i = 0; i < left->pre_release.size() && i < right->pre_release.size(); ++i)
        if (int const order = compare_identifiers(left->pre_release[i], right->pre_release[i]); order != 0) return order;
    if (left->pre_release.size() == right->pre_release.size()) return 0;
    return left->pre_release.size() < right->pre_release.size() ? -1 : 1;
}

}
