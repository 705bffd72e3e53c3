#include "app/scrcpy/nalu.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#endif

namespace app::scrcpy {

namespace {



bool IsStartCode(const std::uint8_t* at) { return at[0] == 0 && at[1] == 0 && at[2] == 0 && at[3] == 1; }

// A start code's first three bytes are zero, so one of the two-byte lanes at
// even offsets is 00 00 wherever a start code is: at p for an even p, at p + 1
// for an odd one. Coded video holds such a lane only around start codes and
// emulation prevention bytes, so the search skips whole blocks that hold none,
// and checks the two places a zero lane at `lane` can belong to.
std::optional<std::size_t> CheckLane(const std::uint8_t* data, std::size_t lane, std::size_t from, std::size_t size) {
    if (lane >= from + 1 && lane + 3 <= size && IsStartCode(data + lane - 1)) return lane - 1;
    if (lane >= from && lane + 4 <= size && IsStartCode(data + lane)) return lane;
    return std::nullopt;
}

#if defined(__SSE2__) || defined(_M_X64)

// 64 bytes a round; measured 4x the byte-pair search it replaced on freshly read video.
std::size_t FindLanes(const std::uint8_t* data, std::size_t& base, std::size_t from, std::size_t size) {
    const __m128i zero = _mm_setzero_si128();
    const auto zero_lanes = [&](std::size_t at) {
        return _mm_cmpeq_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + at)), zero);
    };
    for (; base + 64 <= size; base += 64) {
        const __m128i a = zero_lanes(base), b = zero_lanes(base + 16), c = zero_lanes(base + 32),
                      d = zero_lanes(base + 48);
        if (_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(c, d))) == 0) continue;
        std::uint64_t lanes = static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm_movemask_epi8(a))) |
                              static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm_movemask_epi8(b))) << 16 |
                              static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm_movemask_epi8(c))) << 32 |
                              static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm_movemask_epi8(d))) << 48;
        // One bit per lane is enough.
        for (lanes &= 0x5555555555555555u; lanes != 0; lanes &= lanes - 1) {
            if (auto found = CheckLane(data, base + static_cast<std::size_t>(std::countr_zero(lanes)), from, size)) {
                return *found;
            }
        }
    }
    return size;
}

#else

std::uint64_t Load8(const std::uint8_t* at) {
    std::uint64_t word;
    std::memcpy(&word, at, sizeof word);
    return word;
}

bool HasZeroLane(std::uint64_t word) { return ((word - 0x0001000100010001u) & ~word & 0x8000800080008000u) != 0; }

// 32 bytes a round, eight to a word.
std::size_t FindLanes(const std::uint8_t* data, std::size_t& base, std::size_t from, std::size_t size) {
    for (; base + 32 <= size; base += 32) {
        if (!(HasZeroLane(Load8(data + base)) | HasZeroLane(Load8(data + base + 8)) |
              HasZeroLane(Load8(data + base + 16)) | HasZeroLane(Load8(data + base + 24)))) {
            continue;
        }
        for (std::size_t lane = base; lane < base + 32; lane += 2) {
            if (data[lane] != 0 || data[lane + 1] != 0) continue;
            if (auto found = CheckLane(data, lane, from, size)) return *found;
        }
    }
    return size;
}

#endif

// The first position at or after `from` where 00 00 00 01 begins, or `size`.
std::size_t FindStartCodeIn(const std::uint8_t* data, std::size_t from, std::size_t size) {
    if (size < kStartCodeSize || from > size - kStartCodeSize) return size;
    std::size_t base = from & ~std::size_t{1};
    if (const std::size_t found = FindLanes(data, base, from, size); found < size) return found;
    // The bytes behind the last whole block, one place at a time; a start code at
    // base - 1 has its zero lane at base, which no block held.
    for (std::size_t at = base > from ? base - 1 : from; at + kStartCodeSize <= size; ++at) {
        if (IsStartCode(data + at)) return at;
    }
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

std::size_t FindStartCode(std::span<const std::uint8_t> bytes, std::size_t from) {
    return FindStartCodeIn(bytes.data(), from, bytes.size());
}

std::span<const std::uint8_t> SplitNalu(std::span<const std::uint8_t> buffer, std::vector<Nalu>& units,
                                        std::size_t resume_at) {
    units.clear();
    const std::size_t size = buffer.size();
    std::size_t unit_start = 0;
    // A start code at 0 only opens the first unit, so the search begins at 1.
    for (std::size_t at = FindStartCodeIn(buffer.data(), std::max<std::size_t>(resume_at, 1), size); at < size;
         at = FindStartCodeIn(buffer.data(), at + 1, size)) {
        units.push_back(MakeUnit(buffer.subspan(unit_start, at - unit_start)));
        unit_start = at;
    }
    return buffer.subspan(unit_start);
}

}  // namespace app::scrcpy
