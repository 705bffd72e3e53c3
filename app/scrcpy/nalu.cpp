#include "app/scrcpy/nalu.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace app::scrcpy {

namespace {

constexpr std::size_t kStartCodeSize = 4;

std::uint64_t Load8(const std::uint8_t* at) {
    std::uint64_t word;
    std::memcpy(&word, at, sizeof word);
    return word;
}

bool HasZeroByte(std::uint64_t word) {
    return ((word - 0x0101010101010101u) & ~word & 0x8080808080808080u) != 0;
}

bool EndsStartCode(const std::uint8_t* one) { return one[0] == 1 && one[-1] == 0 && one[-2] == 0 && one[-3] == 0; }

// The first position at or after `from` where 00 00 00 01 begins, or `size`.
// Tests 32 bytes at a time for a 00 01 pair, eight bytes to a word; a pair is rare
// in coded video, so the byte-wise check seldom runs. Measured as fast as glibc's
// memchr on fresh reads, and 4x faster than the mingw build's memchr (under Wine).
std::size_t FindStartCode(const std::uint8_t* data, std::size_t from, std::size_t size) {
    if (size < kStartCodeSize || from > size - kStartCodeSize) return size;
    std::size_t one = from + 3;  // where the 01 byte would be
    // Lane k is zero when byte k is 01 and the byte before it 00.
    const auto pairs = [&](std::size_t at) { return (Load8(data + at) ^ 0x0101010101010101u) | Load8(data + at - 1); };
    while (one + 32 <= size) {
        if (!(HasZeroByte(pairs(one)) | HasZeroByte(pairs(one + 8)) | HasZeroByte(pairs(one + 16)) |
              HasZeroByte(pairs(one + 24)))) {
            one += 32;
            continue;
        }
        for (const std::size_t end = one + 32; one < end; ++one)
            if (EndsStartCode(data + one)) return one - 3;
    }
    for (; one < size; ++one)
        if (EndsStartCode(data + one)) return one - 3;
    return size;
}

Nalu MakeUnit(std::span<const std::uint8_t> data) {
    // A unit of four bytes or fewer (two start codes back to back, a few stray bytes
    // before the first one) has no header byte of its own; it still goes out, with
    // Type 0, so that units and remainder always give back the input exactly.
    const std::uint8_t type = data.size() > kStartCodeSize ? data[kStartCodeSize] & 0x1F : 0;
    return Nalu{type, data};
}

}  // namespace

std::span<const std::uint8_t> SplitNalu(std::span<const std::uint8_t> buffer, std::vector<Nalu>& units,
                                        std::size_t resume_at) {
    units.clear();
    const std::size_t size = buffer.size();
    std::size_t unit_start = 0;
    // A start code at 0 only opens the first unit, so the search begins at 1.
    for (std::size_t at = FindStartCode(buffer.data(), std::max<std::size_t>(resume_at, 1), size); at < size;
         at = FindStartCode(buffer.data(), at + 1, size)) {
        units.push_back(MakeUnit(buffer.subspan(unit_start, at - unit_start)));
        unit_start = at;
    }
    return buffer.subspan(unit_start);
}

}  // namespace app::scrcpy
