// Reading a correction rule (from → to) out of a spoken Japanese sentence.
#include "hotkey/hotkey.h"

#include "core/utf8.h"

#include <array>

namespace nolu::hotkey {

namespace {

constexpr std::array<std::string_view, 7> CORRECTION_TRAILING_MARKS { "。", ".", "、", "！", "!", "？", "?" };
constexpr std::array<std::string_view, 6> CORRECTION_PARTICLES { "ですね", "だね", "でしょう", "でしょ", "ね", "よ" };
constexpr std::array<std::string_view, 4> CORRECTION_ENDINGS { "にしてください", "にして", "にする", "に" };
constexpr std::array<std::string_view, 4> CORRECTION_SEPARATORS { "じゃなくて", "ではなくて", "ではなく", "じゃなく" };
constexpr std::string_view FORM_A_MARKER = "を";
constexpr std::string_view FORM_C_MARKER = "は";
constexpr std::string_view TTE = "って";

std::string_view strip_trailing_marks(std::string_view text) {
    // Passes repeat until one cuts nothing, so stacked marks in any order all go: "Notionに。！" ends
    // as "Notionに".
    for (bool cut = true; cut;) {
        cut = false;
        for (auto mark : CORRECTION_TRAILING_MARKS) {
            if (text.ends_with(mark)) {
                text.remove_suffix(mark.size());
                cut = true;
            }
        }
    }
    return text;
}

// Only the first entry in list order that ends the text is cut, and `cut` reports whether one was;
// the lists put longer endings first, so "にしてください" wins over "に".
template <std::size_t N> std::string_view cut_first_suffix(std::string_view text, std::array<std::string_view, N> const& list,
    bool& cut) {
    cut = false;
    for (auto entry : list) {
        if (text.ends_with(entry)) {
            cut = true;
            return text.substr(0, text.size() - entry.size());
        }
    }
    return text;
}

}

std::optional<CorrectionRule> make_correction_rule(std::string_view from, std::string_view to) {
    auto const trimmed_from = utf8::trim(from);
    auto const trimmed_to = utf8::trim(to);
    // A rule with an empty side, or one that maps a word to itself, is refused.
    if (trimmed_to.empty() || trimmed_from.empty() || trimmed_from == trimmed_to) return std::nullopt;
    return CorrectionRule { std::string(trimmed_from), std::string(trimmed_to) };
}

std::string strip_tte(std::string_view text) {
    text = utf8::trim(text);
    while (text.starts_with(TTE)) text.remove_prefix(TTE.size());
    return std::string(utf8::trim(text));
}

std::optional<CorrectionRule> parse_correction(std::string_view sentence) {
    auto text = utf8::trim(sentence);
    text = utf8::trim(strip_trailing_marks(text));
    bool cut = false;
    // At most one particle is cut: "…にしてね" → "…にして".
    text = utf8::trim(cut_first_suffix(text, CORRECTION_PARTICLES, cut));

    // Form A: X を Y に (and its longer endings).
    if (auto const marker = text.find(FORM_A_MARKER); marker != std::string_view::npos) {
        auto const rest = utf8::trim(text.substr(marker + FORM_A_MARKER.size()));
        auto const target = cut_first_suffix(rest, CORRECTION_ENDINGS, cut);
        // The first を splits the sentence: "ノーションを Notion に" gives ノーション → Notion. Once an ending
        // is cut, this result is returned even when it is refused, so forms B and C are not tried;
        // without an ending they are.
        if (cut) return make_correction_rule(text.substr(0, marker), target);
    }
    // Form B: X じゃなくて Y.
    for (auto separator : CORRECTION_SEPARATORS) {
        // Separators are tried in list order and the first one found wins, at its first
        // occurrence.
        if (auto const found = text.find(separator); found != std::string_view::npos)
            return make_correction_rule(text.substr(0, found), strip_tte(text.substr(found + separator.size())));
    }
    // Form C: X は Y.
    if (auto const marker = text.find(FORM_C_MARKER); marker != std::string_view::npos)
        return make_correction_rule(text.substr(0, marker), strip_tte(text.substr(marker + FORM_C_MARKER.size())));
    return std::nullopt;
}

}
