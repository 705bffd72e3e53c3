#pragma once

#include "app/settings.hpp"
#include "app/util/result.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace app::scrcpy {

// What a viewer may ask of its stream in the WebSocket URL's query. An option
// not given keeps the plain launch's value.
struct StreamOptions {
    std::optional<std::int64_t> MaxFps;         // 1 to 240, or 0 for no cap
    std::optional<std::int64_t> MaxSize;        // 64 to 8192, or 0 for the device's size
    std::optional<std::int64_t> VideoBitRate;  // 100000 to 100000000

    bool any() const { return MaxFps || MaxSize || VideoBitRate; }
};

// The operator's caps on those options; nullopt is no cap.
struct StreamLimits {
    std::optional<std::int64_t> MaxFps;
    std::optional<std::int64_t> MaxSize;
    std::optional<std::int64_t> VideoBitRate;
};

// The numbers and framing of one launch of the scrcpy server.
struct LaunchParameters {
    std::int64_t MaxSize = 480;
    std::int64_t VideoBitRate = 4000000;
    std::int64_t MaxFps = 1;
    // Packet headers on the video stream, so that each picture can go out whole
    // as soon as it arrives.
    bool FrameMeta = false;
};

// Reads max_fps, max_size and video_bit_rate from a raw query; other keys are
// ignored. A value that is not a decimal integer in range, or an option given
// twice, is refused with a text that names the option.
util::Result<StreamOptions> ParseStreamOptions(const std::optional<std::string>& raw_query);

// STREAM_MAX_FPS, STREAM_MAX_SIZE and STREAM_MAX_BIT_RATE; empty means no cap.
util::Result<StreamLimits> ParseStreamLimits(const Settings& settings);

// Options above a cap are lowered to it; "no cap" (0) counts as above any cap.
StreamOptions Clamp(StreamOptions options, const StreamLimits& limits);

// The plain launch without options; with any, the options over the plain
// values, and packet headers on.
LaunchParameters LaunchFor(const StreamOptions& options);

}  // namespace app::scrcpy
