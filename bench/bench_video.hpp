// The benchmark's video: an H.264 file cut into NAL units and pictures, and
// the bytes a scrcpy server writes for it, raw or with its packet headers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace bench {

using Bytes = std::vector<std::uint8_t>;

// One picture as the device's encoder outputs it: the parameter sets that come
// with a key picture (scrcpy's config packet), then the picture's own units.
struct Picture {
    std::size_t first_unit = 0;
    std::size_t config_units = 0;  // leading SPS and PPS units
    std::size_t units = 0;         // every unit, the config ones included
    bool key = false;              // holds an IDR slice
};

struct Video {
    Bytes bytes;
    std::vector<std::size_t> offsets;  // where each NAL unit (its start code) begins
    std::vector<std::size_t> sizes;
    std::vector<Picture> pictures;

    std::span<const std::uint8_t> Unit(std::size_t i) const {
        return std::span(bytes.data() + offsets[i % offsets.size()], sizes[i % sizes.size()]);
    }
    // What the device writes for picture k of the looped video: its units as
    // they are, or (frame_meta) a config packet if it has parameter sets, then
    // one packet of the rest, each behind its 12-byte header.
    Bytes PictureBytes(std::size_t k, bool frame_meta) const;
    // The whole video as the device writes it, picture after picture.
    Bytes Loop(bool frame_meta) const;
};

Video LoadVideo(const std::string& path);

}  // namespace bench
