// The settings reader: accepted text written back and read again gives the same settings;
// rejected text names a line and a column.
#include "config/config.h"
#include "fuzz_support.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

using namespace nolu;

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    std::string_view const text(reinterpret_cast<char const*>(data), size);
    auto const settings = config::settings_from_json_text(text);
    if (!settings) {
        auto const& message = settings.error().message;
        // A text that is not UTF-8 is refused before any position exists.
        if (message.find(" at line ") == std::string::npos && message.find("UTF-8") == std::string::npos)
            fuzz::fail("a refusal names neither a position nor the encoding");
        return 0;
    }
    for (auto const& written : { config::serialize_settings(*settings), config::serialize_settings_pretty(*settings) }) {
        auto const again = config::settings_from_json_text(written);
        fuzz::check(again.has_value(), "written settings are refused when read again");
        fuzz::check(*again == *settings, "written settings read back differently");
    }
    return 0;
}
