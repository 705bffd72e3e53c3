// The NAL unit splitter on arbitrary bytes: units and remainder tile the input,
// and the stream cut into reads of varying size (as the video pump reads it,
// resuming each scan) gives the same units as one call. The first input byte
// seeds the read sizes.

#include "app/scrcpy/nalu.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <vector>

namespace {

using app::scrcpy::Nalu;

void Check(bool condition) {
    if (!condition) std::abort();
}

std::string Bytes(std::span<const std::uint8_t> bytes) { return {bytes.begin(), bytes.end()}; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::span<const std::uint8_t> stream(data + 1, size - 1);

    std::vector<Nalu> units;
    const auto remainder = app::scrcpy::SplitNalu(stream, units);
    std::vector<std::string> whole;
    std::string joined;
    for (const Nalu& unit : units) {
        Check(!unit.Data.empty() && unit.Type < 32);
        whole.push_back(Bytes(unit.Data));
        joined += whole.back();
    }
    Check(joined + Bytes(remainder) == Bytes(stream));

    std::vector<std::uint8_t> buffer;
    std::size_t resume_at = 0;
    std::vector<std::string> pieces;
    std::uint32_t state = data[0] * 2654435761u + 1;
    for (std::size_t at = 0; at < stream.size();) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        const std::size_t count = std::min<std::size_t>(state % 8 == 0 ? state % 4096 + 1 : state % 7 + 1,
                                                        stream.size() - at);
        buffer.insert(buffer.end(), stream.begin() + at, stream.begin() + at + count);
        at += count;
        const auto kept = app::scrcpy::SplitNalu(buffer, units, resume_at);
        for (const Nalu& unit : units) pieces.push_back(Bytes(unit.Data));
        const std::vector<std::uint8_t> rest(kept.begin(), kept.end());
        buffer = rest;
        resume_at = app::scrcpy::NaluResumeAt(buffer);
    }
    Check(pieces == whole);
    Check(Bytes(buffer) == Bytes(remainder));
    return 0;
}
