// Replacement rules, filler removal and spoken corrections on any bytes: no crash, UTF-8 in
// gives UTF-8 out, and an accepted correction has two non-empty, different sides.
#include "config/settings.h"
#include "core/utf8.h"
#include "fuzz_support.h"
#include "hotkey/hotkey.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

using namespace nolu;

namespace {

// Feeds one input through all three cleanup steps; check_utf8 is false for raw bytes, where
// invalid UTF-8 in may stay invalid out, so then only the no-crash and correction-shape properties
// apply.
void run(std::string_view text, std::string_view from, std::string_view to, std::string_view filler, bool check_utf8) {
    // Two rules in opposite directions, from→to and to→from, so both directions of one pair are
    // exercised on the same text.
    std::vector<Replacement> const rules { { std::string(from), std::string(to), true }, { std::string(to), std::string(from), true } };
    std::string const replaced = hotkey::apply_replacements(text, rules);
    // `from` is also a filler word, so removal meets a word the replacement rules also target.
    std::string const cleaned = hotkey::remove_fillers(replaced, { std::string(filler), std::string(from) });
    auto const rule = hotkey::parse_correction(text);
    if (check_utf8) {
        fuzz::check(utf8::is_valid(replaced), "replacements made invalid UTF-8");
        fuzz::check(utf8::is_valid(cleaned), "filler removal made invalid UTF-8");
    }
    if (rule) {
        fuzz::check(!rule->from.empty() && !rule->to.empty(), "a correction with an empty side");
        fuzz::check(rule->from != rule->to, "a correction that changes nothing");
        if (check_utf8) fuzz::check(utf8::is_valid(rule->from) && utf8::is_valid(rule->to), "a correction that is not UTF-8");
    }
}

}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    // Four NUL-separated parts: the text, the two sides of the rule pair and a filler; any part
    // the input lacks is empty.
    auto const parts = fuzz::split_input(data, size, 4);
    run(parts[0], parts[1], parts[2], parts[3], false);
    run(utf8::decode_lossy(parts[0]), utf8::decode_lossy(parts[1]), utf8::decode_lossy(parts[2]), utf8::decode_lossy(parts[3]), true);
    return 0;
}
