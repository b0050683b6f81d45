// The command-argument decoding as the bridge delivers page arguments: no crash; a whole number
// is taken exactly when its text is a signed 64-bit integer; accepted settings survive being
// written and read again; a file-name stamp never makes a path.
#include "config/config.h"
#include "fuzz_support.h"
#include "lib/command_arguments.h"
#include "report/report.h"
#include "shell/internal.h"

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

using namespace nolu;

namespace {

// The number's own text read as a signed 64-bit integer, independently of the JSON library.
std::optional<std::int64_t> integer_text(shell::Json const& value) {
    // Any non-number (string, boolean, object) gives nullopt, so integer() must refuse it.
    if (!value.is_number()) return std::nullopt;
    std::string const text = value.dump();
    std::int64_t number = 0;
    // from_chars has to consume the whole text: "42" gives 42, "1.5" stops at the dot so end falls
    // short and gives nullopt, and "9223372036854775808" sets result_out_of_range and gives
    // nullopt.
    auto const [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (error != std::errc {} || end != text.data() + text.size()) return std::nullopt;
    return number;
}

}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    std::string_view const args_json(reinterpret_cast<char const*>(data), size);
    // The input becomes the args of a well-formed message; input that does not decode as a call
    // (bad JSON, args not an object) ends the run here.
    shell::PageCall call = shell::decode_page_message("{\"id\":1,\"cmd\":\"fuzz\",\"args\":" + std::string(args_json) + "}");
    if (call.outcome != shell::PageCall::Outcome::Call) return 0;

    shell::Invocation invocation { call.command, call.args, "main", {} };
    app::Arguments arguments(invocation);
    // The same checks run for both keys against the independent reading of their text.
    for (char const* key : { "id", "limit" }) {
        auto const* value = call.args.contains(key) ? &call.args[key] : nullptr;
        auto const expected = value ? integer_text(*value) : std::nullopt;
        auto const taken = arguments.integer(key);
        fuzz::check(taken == expected, "a whole number taken or refused against its text");
        auto const optional = arguments.optional_integer(key);
        // A missing key or a JSON null must come back as an engaged optional that holds no value,
        // not as a refusal.
        if (!value || value->is_null()) fuzz::check(optional && !*optional, "a missing number not taken as absent");
        else fuzz::check(optional.has_value() == expected.has_value() && (!optional || *optional == expected), "an optional number decoded wrongly");
    }
    (void)arguments.text("text");
    (void)arguments.boolean("enabled");

    if (auto settings = arguments.settings("settings")) {
        // A settings object that was accepted must serialize, read back and compare equal.
        auto const again = config::settings_from_json_text(config::serialize_settings(*settings));
        fuzz::check(again && *again == *settings, "accepted settings read back differently");
    }
    if (auto report = arguments.report("report")) {
        // A fixed timestamp and no third value keep the output dependent only on the fuzzed
        // report.
        auto const text = report::report_file_text(*report, "2026-01-01T00:00:00.000Z", std::nullopt);
        fuzz::check(shell::Json::accept(text), "a report file that is not JSON");
    }
    if (auto stamp = arguments.text("stamp")) {
        // The stamp is cut to 1 to 32 characters from letters, digits, '_' and '-', so neither '/'
        // nor '.' can reach a file name.
        std::string const safe = report::safe_stamp(*stamp);
        fuzz::check(!safe.empty() && safe.size() <= 32, "a stamp that is empty or too long");
        for (char const c : safe)
            fuzz::check((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-',
                "a stamp character that could make a path");
    }
    return 0;
}
