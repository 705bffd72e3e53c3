#include "app/scrcpy/stream_options.hpp"

#include <boost/url/parse_query.hpp>

#include <algorithm>
#include <charconv>

namespace app::scrcpy {

namespace {

struct Range {
    std::int64_t Low;
    std::int64_t High;
    bool ZeroAllowed;
    const char* Words = nullptr;  // what the range is, where a span of numbers says it badly
};

constexpr Range kMaxFps{1, 240, true};
constexpr Range kMaxSize{64, 8192, true};
constexpr Range kVideoBitRate{100000, 100000000, false};
constexpr Range kAudio{0, 1, false, "0 or 1"};
constexpr Range kAudioBitRate{6000, 512000, false};

std::string Describe(const Range& range) {
    if (range.Words) return range.Words;
    std::string text = "a whole number from " + std::to_string(range.Low) + " to " + std::to_string(range.High);
    if (range.ZeroAllowed) text += ", or 0";
    return text;
}

util::Result<std::int64_t> ParseNumber(std::string_view name, std::string_view value, const Range& range) {
    std::int64_t number = -1;
    const bool digits = !value.empty() && value.size() <= 12 &&
                        std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (digits) std::from_chars(value.data(), value.data() + value.size(), number);
    const bool in_range = (number >= range.Low && number <= range.High) || (range.ZeroAllowed && number == 0);
    if (!digits || !in_range) {
        return util::Fail(std::string(name) + " must be " + Describe(range) + ", not \"" + std::string(value) + "\"");
    }
    return number;
}

// Caps come from the operator's settings; 0 there means no cap.
util::Result<std::optional<std::int64_t>> ParseLimit(std::string_view name, const std::string& value,
                                                     const Range& range) {
    if (value.empty()) return std::optional<std::int64_t>();
    auto number = ParseNumber(name, value, range);
    if (!number) return number.error();
    if (*number == 0) return std::optional<std::int64_t>();
    return std::optional<std::int64_t>(*number);
}

std::optional<std::int64_t> Lower(std::optional<std::int64_t> value, std::optional<std::int64_t> cap,
                                  bool zero_is_unlimited) {
    if (!value || !cap) return value;
    if ((zero_is_unlimited && *value == 0) || *value > *cap) return cap;
    return value;
}

}  // namespace

util::Result<StreamOptions> ParseStreamOptions(const std::optional<std::string>& raw_query) {
    StreamOptions options;
    if (!raw_query) return options;
    std::optional<std::int64_t> audio;
    std::optional<std::int64_t> thumbnail;
    auto params = boost::urls::parse_query(*raw_query);
    if (!params) return util::Fail("the query is not a valid URL query");
    for (const auto& param : *params) {
        const std::string key = param.key.decode();
        struct Known {
            std::string_view Name;
            const Range& Bounds;
            std::optional<std::int64_t>& Field;
        } known[] = {{"max_fps", kMaxFps, options.MaxFps},
                     {"max_size", kMaxSize, options.MaxSize},
                     {"video_bit_rate", kVideoBitRate, options.VideoBitRate},
                     {"audio", kAudio, audio},
                     {"audio_bit_rate", kAudioBitRate, options.AudioBitRate},
                     {"thumbnail", kAudio, thumbnail}};
        for (Known& option : known) {
            if (key != option.Name) continue;
            if (option.Field) return util::Fail(std::string(option.Name) + " is given more than once");
            auto number = ParseNumber(option.Name, param.has_value ? param.value.decode() : "", option.Bounds);
            if (!number) return number.error();
            option.Field = *number;
        }
    }
    options.Audio = audio.value_or(0) == 1;
    options.Thumbnail = thumbnail.value_or(0) == 1;
    return options;
}

util::Result<StreamLimits> ParseStreamLimits(const Settings& settings) {
    auto fps = ParseLimit("STREAM_MAX_FPS", settings.StreamMaxFps, kMaxFps);
    if (!fps) return fps.error();
    auto size = ParseLimit("STREAM_MAX_SIZE", settings.StreamMaxSize, kMaxSize);
    if (!size) return size.error();
    auto bit_rate = ParseLimit("STREAM_MAX_BIT_RATE", settings.StreamMaxBitRate, kVideoBitRate);
    if (!bit_rate) return bit_rate.error();
    return StreamLimits{*fps, *size, *bit_rate};
}

StreamOptions Clamp(StreamOptions options, const StreamLimits& limits) {
    options.MaxFps = Lower(options.MaxFps, limits.MaxFps, true);
    options.MaxSize = Lower(options.MaxSize, limits.MaxSize, true);
    options.VideoBitRate = Lower(options.VideoBitRate, limits.VideoBitRate, false);
    return options;
}

LaunchParameters LaunchFor(const StreamOptions& options, bool packets) {
    LaunchParameters launch;
    if (!options.any() && !packets) return launch;
    launch.MaxFps = options.MaxFps.value_or(launch.MaxFps);
    launch.MaxSize = options.MaxSize.value_or(launch.MaxSize);
    launch.VideoBitRate = options.VideoBitRate.value_or(launch.VideoBitRate);
    launch.FrameMeta = true;
    launch.KeyFrameInterval = kOptionKeyFrameInterval;
    launch.Audio = options.Audio;
    launch.AudioBitRate = options.AudioBitRate.value_or(0);
    return launch;
}

}  // namespace app::scrcpy
