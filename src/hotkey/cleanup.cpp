// Text clean-up of a transcript: the user's replacement rules and filler removal.
#include "hotkey/hotkey.h"
#include "hotkey/text_edit.h"

#include "core/utf8.h"

namespace nolu::hotkey {

// Matches are taken left to right without overlap and the search resumes past each one, so `to` is
// never searched again: "aaa" with "aa" → "b" gives "ba". An empty `from` would match without
// advancing, so the text comes back unchanged.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
    if (from.empty()) return std::string(text);
    std::string out;
    out.reserve(text.size());
    std::size_t start = 0;
    for (auto found = text.find(from); found != std::string_view::npos; found = text.find(from, start)) {
        out.append(text.substr(start, found - start));
        out.append(to);
        start = found + from.size();
    }
    out.append(text.substr(start));
    return out;
}

// Each rule works on the previous rule's output, so with A → B and then B → C, an A ends as C.
std::string apply_replacements(std::string_view text, std::vector<Replacement> const& rules) {
    std::string current(text);
    for (auto const& rule : rules)
        if (rule.enabled && !rule.from.empty()) current = replace_all(current, rule.from, rule.to);
    return current;
}

namespace {

constexpr std::string_view IDEOGRAPHIC_SPACE = "\xE3\x80\x80";  // U+3000

// Every run of U+0020 and U+3000, in any mix, becomes one U+0020.
std::string collapse_blanks(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool in_run = false;
    for (std::size_t i = 0; i < text.size();) {
        std::size_t blank = 0;
        if (text[i] == ' ') blank = 1;
        else if (text.substr(i, IDEOGRAPHIC_SPACE.size()) == IDEOGRAPHIC_SPACE) blank = IDEOGRAPHIC_SPACE.size();
        if (blank > 0) {
            // Only a run's first blank writes a space: " " + U+3000 + " " becomes one U+0020.
            if (!in_run) out.push_back(' ');
            in_run = true;
            i += blank;
        } else {
            in_run = false;
            out.push_back(text[i]);
            ++i;
        }
    }
    return out;
}

}

std::string remove_fillers(std::string_view text, std::vector<std::string> const& fillers) {
    std::string current(text);
    for (auto const& filler : fillers) {
        // A filler is removed wherever it occurs, inside longer words too; a filler that is blank
        // after trimming is skipped.
        auto const word = utf8::trim(filler);
        if (!word.empty()) current = replace_all(current, word, "");
    }
    // Removing a filler leaves the blanks around it: "えー 今日は" with filler "えー" becomes " 今日は",
    // then "今日は" after collapse and trim.
    return std::string(utf8::trim(collapse_blanks(current)));
}

}
