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
    bool Audio = false;                          // audio=1: the phone's sound too
    std::optional<std::int64_t> AudioBitRate;    // 6000 to 512000
    // thumbnail=1: a small picture in an overview, which neither counts as a
    // viewer nor keeps the screen on.
    bool Thumbnail = false;

    bool any() const { return MaxFps || MaxSize || VideoBitRate || Audio || AudioBitRate; }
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
    // A key picture at least every this many seconds while the screen moves
    // (scrcpy's video_codec_options); 0 leaves the encoder's own 10 s.
    std::int64_t KeyFrameInterval = 0;
    bool Audio = false;
    std::int64_t AudioBitRate = 0;  // 0: scrcpy's own 128 kbit/s
};

// Reads max_fps, max_size, video_bit_rate, audio (0 or 1) and audio_bit_rate
// from a raw query; other keys are ignored. A value that is not a decimal
// integer in range, or an option given twice, is refused with a text that
// names the option.
util::Result<StreamOptions> ParseStreamOptions(const std::optional<std::string>& raw_query);

// STREAM_MAX_FPS, STREAM_MAX_SIZE and STREAM_MAX_BIT_RATE; empty means no cap.
util::Result<StreamLimits> ParseStreamLimits(const Settings& settings);

// Options above a cap are lowered to it; "no cap" (0) counts as above any cap.
StreamOptions Clamp(StreamOptions options, const StreamLimits& limits);

// The plain launch without options (unless `packets`: a client of the channel
// wire always gets packet headers); with any, the options over the plain
// values, packet headers on and a key picture at least every 2 s, which bounds
// what a viewer that starts or recovers mid-stream waits for.
LaunchParameters LaunchFor(const StreamOptions& options, bool packets = false);

inline constexpr std::int64_t kOptionKeyFrameInterval = 2;

}  // namespace app::scrcpy
