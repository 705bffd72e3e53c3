#include "app/util/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using app::util::DecodeRune;
using app::util::ValidUtf8;

constexpr char32_t kBad = U'\uFFFD';

struct DecodeCase {
    std::string_view input;
    char32_t rune;
    std::size_t size;
};

TEST(Utf8, DecodeRuneAtStart) {
    const DecodeCase cases[] = {
        {"", kBad, 0},
        {std::string_view("\0", 1), 0, 1},
        {"a", 'a', 1},
        {"\x7F", 0x7F, 1},
        {"\xC2\x80", 0x80, 2},
        {"\xDF\xBF", 0x7FF, 2},
        {"\xE0\xA0\x80", 0x800, 3},
        {"\xED\x9F\xBF", 0xD7FF, 3},
        {"\xEE\x80\x80", 0xE000, 3},
        {"\xEF\xBF\xBD", 0xFFFD, 3},
        {"\xEF\xBF\xBF", 0xFFFF, 3},
        {"\xF0\x90\x80\x80", 0x10000, 4},
        {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4},
        {"\xE2\x82\xAC" "x", 0x20AC, 3},
        // Stray continuation bytes and bytes that never start a sequence.
        {"\x80", kBad, 1},
        {"\xBF\x80", kBad, 1},
        {"\xF5\x80\x80\x80", kBad, 1},
        {"\xF8\x88\x80\x80\x80", kBad, 1},
        {"\xFE", kBad, 1},
        {"\xFF", kBad, 1},
        // Overlong forms.
        {"\xC0\x80", kBad, 1},
        {"\xC1\xBF", kBad, 1},
        {"\xE0\x80\x80", kBad, 1},
        {"\xE0\x9F\xBF", kBad, 1},
        {"\xF0\x80\x80\x80", kBad, 1},
        {"\xF0\x8F\xBF\xBF", kBad, 1},
        // Surrogates and values above U+10FFFF.
        {"\xED\xA0\x80", kBad, 1},
        {"\xED\xBF\xBF", kBad, 1},
        {"\xF4\x90\x80\x80", kBad, 1},
        // Truncated sequences.
        {"\xC2", kBad, 1},
        {"\xE2\x82", kBad, 1},
        {"\xF0\x9F\x98", kBad, 1},
        // A non-continuation byte inside a sequence.
        {"\xC2\x41", kBad, 1},
        {"\xC2\xC2\x80", kBad, 1},
        {"\xE2\x41\xAC", kBad, 1},
        {"\xE2\x82\x41", kBad, 1},
        {"\xF0\x9F\x41\x80", kBad, 1},
        {"\xF0\x9F\x98\x41", kBad, 1},
    };
    for (const auto& c : cases) {
        const auto r = DecodeRune(c.input, 0);
        EXPECT_EQ(r.Rune, c.rune) << testing::PrintToString(c.input);
        EXPECT_EQ(r.Size, c.size) << testing::PrintToString(c.input);
    }
}

TEST(Utf8, SteppingGivesOneReplacementPerBadByte) {
    const std::string_view input = "a\xE2\x82\xAC\xED\xA0\x80\xF0\x9F\x98\x80\xE2\x82" "b\xC0\xAF\xF4\x90";
    const std::vector<char32_t> expected = {'a',  0x20AC, kBad, kBad, kBad, 0x1F600, kBad,
                                            kBad, 'b',    kBad, kBad, kBad, kBad};
    std::vector<char32_t> runes;
    for (std::size_t pos = 0; pos < input.size();) {
        const auto r = DecodeRune(input, pos);
        runes.push_back(r.Rune);
        pos += r.Size;
    }
    EXPECT_EQ(runes, expected);
    EXPECT_EQ(DecodeRune(input, input.size()).Size, 0u);
    EXPECT_EQ(DecodeRune(input, input.size() + 5).Size, 0u);
}

// Every code point, encoded independently of the decoder.
TEST(Utf8, EveryCodePointRoundTrips) {
    for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
        std::string s;
        if (cp < 0x80) {
            s.assign(1, char(cp));
        } else if (cp < 0x800) {
            s = {char(0xC0 | cp >> 6), char(0x80 | (cp & 0x3F))};
        } else if (cp < 0x10000) {
            s = {char(0xE0 | cp >> 12), char(0x80 | (cp >> 6 & 0x3F)), char(0x80 | (cp & 0x3F))};
        } else {
            s = {char(0xF0 | cp >> 18), char(0x80 | (cp >> 12 & 0x3F)), char(0x80 | (cp >> 6 & 0x3F)),
                 char(0x80 | (cp & 0x3F))};
        }
        const bool surrogate = cp >= 0xD800 && cp <= 0xDFFF;
        const auto r = DecodeRune(s, 0);
        if (surrogate) {
            ASSERT_EQ(r.Rune, kBad);
            ASSERT_EQ(r.Size, 1u);
        } else {
            ASSERT_EQ(r.Rune, cp);
            ASSERT_EQ(r.Size, s.size());
        }
        ASSERT_EQ(ValidUtf8(s), !surrogate) << std::hex << std::uint32_t(cp);
        // The same inside an ASCII run that crosses word boundaries.
        ASSERT_EQ(ValidUtf8("abcdefghijk" + s + "lmnop"), !surrogate) << std::hex << std::uint32_t(cp);
    }
}

TEST(Utf8, ValidUtf8) {
    const std::pair<std::string_view, bool> cases[] = {
        {"", true},
        {"plain ascii text that is longer than a word", true},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", true},
        {"\xEF\xBF\xBD", true},
        {"\x80", false},
        {"abc\xC3", false},
        {"\xC3\xA9\xC3", false},
        {"\xC0\x80", false},
        {"\xED\xA0\x80\xED\xB0\x80", false},  // a surrogate pair written as two code points
        {"\xF4\x90\x80\x80", false},
        {"\xFF", false},
    };
    for (const auto& [input, valid] : cases) EXPECT_EQ(ValidUtf8(input), valid) << testing::PrintToString(input);
}

TEST(Utf8, ValidUtf8FindsABadByteAtEveryOffset) {
    for (std::size_t before = 0; before < 24; ++before) {
        for (std::size_t after = 0; after < 10; ++after) {
            const std::string good = std::string(before, 'a') + "\xC3\xA9" + std::string(after, 'b');
            EXPECT_TRUE(ValidUtf8(good)) << before << " " << after;
            const std::string bad = std::string(before, 'a') + "\xC3" + std::string(after, 'b');
            EXPECT_FALSE(ValidUtf8(bad)) << before << " " << after;
        }
    }
}

}  // namespace
