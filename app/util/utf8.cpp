#include "app/util/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace app::util {

namespace {

// The allowed range of the second byte depends on the lead byte; that range is
// what excludes overlong forms, surrogates and values above U+10FFFF.
struct LeadInfo {
    std::uint8_t Size;  // 0: not a lead byte
    std::uint8_t Low;
    std::uint8_t High;
};

constexpr LeadInfo Lead(std::uint8_t b) {
    if (b < 0xC2) return {0, 0, 0};  // continuation bytes and overlong 2-byte leads
    if (b < 0xE0) return {2, 0x80, 0xBF};
    if (b == 0xE0) return {3, 0xA0, 0xBF};
    if (b == 0xED) return {3, 0x80, 0x9F};
    if (b < 0xF0) return {3, 0x80, 0xBF};
    if (b == 0xF0) return {4, 0x90, 0xBF};
    if (b < 0xF4) return {4, 0x80, 0xBF};
    if (b == 0xF4) return {4, 0x80, 0x8F};
    return {0, 0, 0};
}

bool IsContinuation(std::uint8_t b) { return (b & 0xC0) == 0x80; }

}  // namespace

DecodedRune DecodeRune(std::string_view s, std::size_t pos) {
    if (pos >= s.size()) return {kRuneError, 0};
    const auto* p = reinterpret_cast<const std::uint8_t*>(s.data()) + pos;
    const std::size_t left = s.size() - pos;
    const std::uint8_t b0 = p[0];
    if (b0 < 0x80) return {b0, 1};
    const LeadInfo lead = Lead(b0);
    if (lead.Size == 0 || left < lead.Size) return {kRuneError, 1};
    if (p[1] < lead.Low || p[1] > lead.High) return {kRuneError, 1};
    if (lead.Size == 2) return {char32_t(b0 & 0x1F) << 6 | char32_t(p[1] & 0x3F), 2};
    if (!IsContinuation(p[2])) return {kRuneError, 1};
    if (lead.Size == 3) {
        return {char32_t(b0 & 0x0F) << 12 | char32_t(p[1] & 0x3F) << 6 | char32_t(p[2] & 0x3F), 3};
    }
    if (!IsContinuation(p[3])) return {kRuneError, 1};
    return {char32_t(b0 & 0x07) << 18 | char32_t(p[1] & 0x3F) << 12 | char32_t(p[2] & 0x3F) << 6 |
                char32_t(p[3] & 0x3F),
            4};
}

bool ValidUtf8(std::string_view s) {
    std::size_t pos = 0;
    while (pos < s.size()) {
        // Text is mostly ASCII: skip it eight bytes at a time.
        while (s.size() - pos >= 8) {
            std::uint64_t word;
            std::memcpy(&word, s.data() + pos, 8);
            if (word & 0x8080808080808080ull) break;
            pos += 8;
        }
        if (pos == s.size()) break;
        if (static_cast<std::uint8_t>(s[pos]) < 0x80) {
            ++pos;
            continue;
        }
        const DecodedRune r = DecodeRune(s, pos);
        if (r.Rune == kRuneError && r.Size == 1) return false;
        pos += r.Size;
    }
    return true;
}

}  // namespace app::util
