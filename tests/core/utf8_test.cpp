/*
 * Checks the UTF-8 helpers and the kernel thread name against tables of inputs and expected
 * outputs. The helpers covered are lossy decoding, validity, trimming of white space, and counting
 * and taking whole characters.
 */
#include "core/thread.h"
#include "core/utf8.h"

#include <gtest/gtest.h>

using namespace nolu;

TEST(Utf8, LossyDecodingReplacesEachMaximalInvalidPart) {
    struct Case { std::string in, out; };
    Case const cases[] = {
        { "plain", "plain" },
        { "\xE3\x81\x82", "あ" },
        { "a\xFF" "b", "a\xEF\xBF\xBD" "b" },
        { "\xE3\x81", "\xEF\xBF\xBD" },                        // cut sequence: one replacement
        { "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD" },  // surrogate
        { "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD" },            // overlong
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(utf8::decode_lossy(c.in), c.out);
        // An input is valid exactly when lossy decoding leaves it unchanged, so the same table
        // checks is_valid without a second column.
        EXPECT_EQ(utf8::is_valid(c.in), c.in == c.out);
    }
}

TEST(Utf8, TrimRemovesUnicodeWhiteSpaceOnly) {
    struct Case { std::string in, out; };
    Case const cases[] = {
        { "  a b  ", "a b" },
        { "\xE3\x80\x80" "あ" "\xE3\x80\x80", "あ" },  // U+3000
        { "\xC2\xA0x\xC2\xA0", "x" },                 // U+00A0
        { "\t\r\n", "" },
        { "\xE2\x80\x8B" "x", "\xE2\x80\x8B" "x" },     // U+200B is not White_Space
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(utf8::trim(c.in), c.out);
    }
}

TEST(Utf8, CountsAndTakesScalarValues) {
    EXPECT_EQ(utf8::count_chars("aあ😀"), 3u);
    EXPECT_EQ(utf8::take_chars("aあ😀b", 3), "aあ😀");
    // Asking for more characters than exist returns the whole string rather than failing.
    EXPECT_EQ(utf8::take_chars("ab", 5), "ab");
}

TEST(ThreadName, CutToFifteenBytesOnACharacterBoundary) {
    // ASCII names are cut at exactly fifteen bytes: the 18-byte name keeps its first 15, and a
    // 10-byte name passes unchanged.
    EXPECT_EQ(kernel_thread_name("nolu-whisper-check"), "nolu-whisper-ch");
    EXPECT_EQ(kernel_thread_name("nolu-audio"), "nolu-audio");
    EXPECT_EQ(kernel_thread_name("nolu-あいうえお"), "nolu-あいう");  // 14 bytes, not a cut character
}
