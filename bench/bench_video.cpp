/*
 * Cuts an H.264 byte stream into NAL units, groups them into pictures and builds the bytes a
 * device would write for them. LoadVideo finds the units first, because the grouping pass reads
 * them through Video::Unit, and it throws when the file doesn't open with a start code or holds no
 * picture. PictureBytes then copies ranges of the loaded bytes by unit index, and Loop joins its
 * results for one pass over the pictures.
 */
#include "bench/bench_video.hpp"

#include "app/scrcpy/packet_reader.hpp"

#include <fstream>
#include <iterator>
#include <stdexcept>

namespace bench {

namespace {

constexpr std::uint8_t kSlice = 1, kIdrSlice = 5, kSps = 7, kPps = 8;
using app::scrcpy::PacketHeader;
constexpr std::uint64_t kMicrosecondsPerPicture = 33'333;

// The first four bytes are the start code, and the low five bits of the fifth are the type: 0x65
// gives 5, an IDR slice. A bare start code gives 0, which matches none of the types tested here.
std::uint8_t UnitType(std::span<const std::uint8_t> unit) { return unit.size() > 4 ? unit[4] & 0x1f : 0; }

// A slice whose first_mb_in_slice is 0 (its Exp-Golomb code is the single bit 1) begins a picture.
bool BeginsPicture(std::span<const std::uint8_t> unit) {
    const std::uint8_t type = UnitType(unit);
    return (type == kSlice || type == kIdrSlice) && unit.size() > 5 && (unit[5] & 0x80) != 0;
}

// Writes 8 bytes of timestamp and flags, then 4 of size, most significant byte first: a size of
// 300 ends as 00 00 01 2C.
void AppendHeader(Bytes& out, std::uint64_t pts_and_flags, std::size_t size) {
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(pts_and_flags >> shift));
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(size >> shift));
}

}  // namespace

Video LoadVideo(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) throw std::runtime_error("cannot read " + path);
    Video video;
    video.bytes.assign(std::istreambuf_iterator<char>(file), {});
    // Only four-byte start codes split units; a three-byte one stays inside its unit. Adding to
    // `at` instead of subtracting from the size avoids wrapping on a file shorter than 4 bytes.
    for (std::size_t at = 0; at + 4 <= video.bytes.size(); ++at) {
        if (video.bytes[at] == 0 && video.bytes[at + 1] == 0 && video.bytes[at + 2] == 0 && video.bytes[at + 3] == 1) {
            video.offsets.push_back(at);
        }
    }
    if (video.offsets.empty() || video.offsets.front() != 0) throw std::runtime_error(path + ": no start code at 0");
    for (std::size_t i = 0; i < video.offsets.size(); ++i) {
        const std::size_t end = i + 1 < video.offsets.size() ? video.offsets[i + 1] : video.bytes.size();
        video.sizes.push_back(end - video.offsets[i]);
    }
    // Units before a picture's first slice (parameter sets, SEI) go with it;
    // later slices of the same picture join it.
    Picture next;
    // False while `next` holds only units that precede a slice. For SPS, PPS, IDR slice, slice,
    // the pictures become units 0 to 2 (two of them config, key) and unit 3.
    bool in_picture = false;
    for (std::size_t i = 0; i < video.sizes.size(); ++i) {
        const auto unit = video.Unit(i);
        const std::uint8_t type = UnitType(unit);
        if (BeginsPicture(unit) || (!in_picture && (type == kSlice || type == kIdrSlice))) {
            if (in_picture) {
                video.pictures.push_back(next);
                next = Picture{i, 0, 0, false};
            }
            in_picture = true;
        } else if (in_picture && (type == kSps || type == kPps || type == 6 || type == 9)) {
            video.pictures.push_back(next);
            next = Picture{i, 0, 0, false};
            in_picture = false;
        }
        // Counts only an unbroken run at the front, so the config part is one contiguous range:
        // SPS, SEI, PPS counts 1.
        if (!in_picture && next.config_units == next.units && (type == kSps || type == kPps)) ++next.config_units;
        next.key = next.key || type == kIdrSlice;
        ++next.units;
    }
    // Trailing units without a slice form no picture, though they remain in `bytes` and `sizes`.
    if (in_picture) video.pictures.push_back(next);
    if (video.pictures.empty()) throw std::runtime_error(path + ": no picture");
    return video;
}

Bytes Video::PictureBytes(std::size_t k, bool frame_meta) const {
    // Only the picture index wraps; k itself keeps growing for the timestamp below.
    const Picture& picture = pictures[k % pictures.size()];
    const auto span_of = [&](std::size_t first, std::size_t count) {
        const std::size_t begin = offsets[first];
        const std::size_t end = first + count < offsets.size() ? offsets[first + count] : bytes.size();
        return std::span(bytes.data() + begin, end - begin);
    };
    Bytes out;
    if (!frame_meta) {
        const auto all = span_of(picture.first_unit, picture.units);
        out.assign(all.begin(), all.end());
        return out;
    }
    if (picture.config_units > 0) {
        const auto config = span_of(picture.first_unit, picture.config_units);
        AppendHeader(out, PacketHeader::kConfigFlag, config.size());
        out.insert(out.end(), config.begin(), config.end());
    }
    if (picture.units == picture.config_units) return out;
    const auto rest = span_of(picture.first_unit + picture.config_units, picture.units - picture.config_units);
    // Timestamps keep rising across loops: with 300 pictures, k = 300 sends picture 0 again at
    // 9,999,900 microseconds.
    AppendHeader(out, (k * kMicrosecondsPerPicture) | (picture.key ? PacketHeader::kKeyFrameFlag : 0), rest.size());
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
}

// Numbering starts at 0 on each call, so writing the result repeatedly repeats the same
// timestamps.
Bytes Video::Loop(bool frame_meta) const {
    Bytes out;
    for (std::size_t k = 0; k < pictures.size(); ++k) {
        const Bytes picture = PictureBytes(k, frame_meta);
        out.insert(out.end(), picture.begin(), picture.end());
    }
    return out;
}

}  // namespace bench
