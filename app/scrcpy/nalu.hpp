#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace app::scrcpy {

// The only start code the stream uses: 00 00 00 01.
inline constexpr std::size_t kStartCodeSize = 4;

// One H.264 NAL unit as it goes to the browser, start code included.
struct Nalu {
    std::uint8_t Type = 0;               // nal_unit_type, 0..31
    std::span<const std::uint8_t> Data;  // a view into the caller's buffer
};

// Splits a raw stream at 4-byte start codes (00 00 00 01) only. A unit is emitted
// once the start code after it is in the buffer, so the last unit always stays in
// the remainder, which is returned. Bytes before the first start code come out as
// a unit of their own. Units and remainder are views that tile the buffer exactly.
// `units` is cleared and filled (its storage is reused). Nothing already scanned
// is scanned again when `buffer` begins with the previous call's remainder,
// unchanged, and `resume_at` is NaluResumeAt(that remainder); 0 scans it all.
std::span<const std::uint8_t> SplitNalu(std::span<const std::uint8_t> buffer, std::vector<Nalu>& units,
                                        std::size_t resume_at = 0);

// The first position at or after `from` where 00 00 00 01 begins, or bytes.size().
std::size_t FindStartCode(std::span<const std::uint8_t> bytes, std::size_t from = 0);

// Where the next call may resume: the last three bytes of a remainder may begin a
// start code that the next read completes, everything before them has been scanned.
inline std::size_t NaluResumeAt(std::span<const std::uint8_t> remainder) {
    return remainder.size() > 3 ? remainder.size() - 3 : 0;
}

}  // namespace app::scrcpy
