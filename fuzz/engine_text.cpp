// The engine's output and the dictionary prompt: valid UTF-8 out for any bytes in, and the
// prompt never longer than its limit.
#include "core/utf8.h"
#include "engine/engine.h"
#include "fuzz_support.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

using namespace nolu;

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    std::string_view const bytes(reinterpret_cast<char const*>(data), size);

    // The transcript as the runner builds it from the engine's standard output.
    std::string transcript;
    for (auto const& line : engine::transcript_lines(utf8::decode_lossy(bytes))) {
        fuzz::check(!line.empty(), "an empty transcript line");
        fuzz::check(utf8::is_valid(line), "a transcript line that is not UTF-8");
        transcript += line;
    }
    fuzz::check(utf8::is_valid(transcript), "a joined transcript that is not UTF-8");

    // The dictionary is UTF-8 text (the settings reader refuses anything else).
    std::string const dictionary = utf8::decode_lossy(bytes);
    for (auto const& term : engine::split_segments(dictionary)) {
        fuzz::check(!term.empty(), "an empty dictionary term");
        fuzz::check(utf8::is_valid(term), "a dictionary term that is not UTF-8");
    }
    std::string const prompt = engine::build_prompt(dictionary);
    fuzz::check(utf8::is_valid(prompt), "a prompt that is not UTF-8");
    fuzz::check(utf8::count_chars(prompt) <= 500, "a prompt longer than 500 characters");

    // Raw bytes must not crash the building blocks either.
    (void)engine::split_segments(bytes);
    (void)engine::build_prompt(bytes);
    return 0;
}
