// The bridge's reading of a page message: never a crash, and a message with a usable id always
// gets exactly one outcome that answers it (a call or a refusal), whatever its strings hold.
#include "core/utf8.h"
#include "fuzz_support.h"
#include "shell/internal.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

using namespace nolu;
using shell::PageCall;

namespace {

// The code units as a page's JSON.stringify writes them: every unit escaped, lone halves of
// surrogate pairs included. Also gives the text's UTF-8 and whether a half stands alone.
struct Escaped {
    std::string json;
    std::string utf8;
    bool has_lone_half = false;
};

Escaped escape_units(std::string_view bytes) {
    Escaped out { "\"", "", false };
    std::size_t const count = bytes.size() / 2;
    for (std::size_t i = 0; i < count; ++i) {
        unsigned const unit = static_cast<unsigned char>(bytes[2 * i]) | static_cast<unsigned char>(bytes[2 * i + 1]) << 8;
        char buffer[8];
        std::snprintf(buffer, sizeof buffer, "\\u%04x", unit);
        out.json += buffer;
        bool const high = unit >= 0xD800 && unit <= 0xDBFF;
        bool const low = unit >= 0xDC00 && unit <= 0xDFFF;
        if (high && i + 1 < count) {
            unsigned const next = static_cast<unsigned char>(bytes[2 * i + 2]) | static_cast<unsigned char>(bytes[2 * i + 3]) << 8;
            if (next >= 0xDC00 && next <= 0xDFFF) {
                std::snprintf(buffer, sizeof buffer, "\\u%04x", next);
                out.json += buffer;
                utf8::append_char(out.utf8, 0x10000 + ((unit - 0xD800) << 10) + (next - 0xDC00));
                ++i;
                continue;
            }
        }
        if (high || low) {
            out.has_lone_half = true;
            continue;
        }
        utf8::append_char(out.utf8, unit);
    }
    out.json += '"';
    return out;
}

}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    std::string_view const raw(reinterpret_cast<char const*>(data), size);

    // Any text: no crash; a call always carries an object of arguments.
    PageCall const any = shell::decode_page_message(raw);
    if (any.outcome == PageCall::Outcome::Call) fuzz::check(any.args.is_object(), "a call whose arguments are not an object");
    if (any.outcome == PageCall::Outcome::Refuse) fuzz::check(!any.refusal.empty(), "a refusal without a text");

    // A well-formed call whose one string argument holds any code units.
    auto const parts = fuzz::split_input(data, size, 2);
    std::int64_t const id = static_cast<std::int64_t>(parts[0].size()) * 7919 - 100000;
    std::string const command = utf8::decode_lossy(parts[0].substr(0, 40));
    Escaped const text = escape_units(parts[1]);
    std::string const message = "{\"id\":" + std::to_string(id) + ",\"cmd\":" + shell::Json(command).dump() + ",\"args\":{\"text\":" + text.json + ",\"n\":1}}";
    PageCall const call = shell::decode_page_message(message);
    fuzz::check(call.outcome != PageCall::Outcome::Ignore, "a message with an id got no answer");
    fuzz::check(call.id == id, "the answer goes to another id");
    fuzz::check(call.command == command, "the answer names another command");
    if (text.has_lone_half) {
        fuzz::check(call.outcome == PageCall::Outcome::Refuse, "a cut string reached a command");
        fuzz::check(call.refusal == shell::argument_error_message(command, "text"), "a cut string refused with another text");
    } else {
        fuzz::check(call.outcome == PageCall::Outcome::Call, "a whole string was refused");
        fuzz::check(call.args["text"] == text.utf8, "a string arrived changed");
    }
    return 0;
}
