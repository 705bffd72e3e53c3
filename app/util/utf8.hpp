#pragma once

#include <cstddef>
#include <string_view>

namespace app::util {

inline constexpr char32_t kRuneError = U'\uFFFD';

struct DecodedRune {
    char32_t Rune;
    std::size_t Size;  // bytes consumed; 0 only at or past the end
};

// One code point starting at pos. Anything that is not a complete, shortest,
// non-surrogate encoding of a value <= U+10FFFF gives {U+FFFD, 1}, so callers
// that replace bad input emit one U+FFFD per bad byte. At or past the end: {U+FFFD, 0}.
DecodedRune DecodeRune(std::string_view s, std::size_t pos);

bool ValidUtf8(std::string_view s);

}  // namespace app::util
