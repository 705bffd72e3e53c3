#include "app/scrcpy/scrcpy_service.hpp"
#include "app/scrcpy/stream_options.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using app::scrcpy::LaunchFor;
using app::scrcpy::ParseStreamOptions;
using app::scrcpy::StreamLimits;
using app::scrcpy::StreamOptions;

// max_fps, max_size, video_bit_rate as one text, "-" for an option not given;
// then the sound's, when asked.
std::string Show(const StreamOptions& options) {
    auto one = [](const std::optional<std::int64_t>& value) { return value ? std::to_string(*value) : "-"; };
    std::string text = one(options.MaxFps) + " " + one(options.MaxSize) + " " + one(options.VideoBitRate);
    if (options.Audio || options.AudioBitRate) text += std::string(" audio ") + (options.Audio ? "on " : "off ") + one(options.AudioBitRate);
    return text;
}

// The video's options, as a viewer asks them.
StreamOptions Asked(std::optional<std::int64_t> fps, std::optional<std::int64_t> size,
                    std::optional<std::int64_t> bit_rate) {
    StreamOptions options;
    options.MaxFps = fps;
    options.MaxSize = size;
    options.VideoBitRate = bit_rate;
    return options;
}

TEST(StreamOptions, QueriesAreReadOrRefusedWithTheOptionNamed) {
    struct Case {
        std::optional<std::string> query;
        std::string outcome;  // Show() of the options, or the refusal
    } cases[] = {
        {std::nullopt, "- - -"},
        {"", "- - -"},
        {"max_fps=60&max_size=1920&video_bit_rate=8000000", "60 1920 8000000"},
        {"max_fps=0&max_size=0", "0 0 -"},
        {"max_fps=1&max_size=64&video_bit_rate=100000", "1 64 100000"},
        {"max_fps=240&max_size=8192&video_bit_rate=100000000", "240 8192 100000000"},
        {"foo=bar&max_fps=30&x", "30 - -"},  // unknown keys are ignored
        {"max%5Ffps=%33%30", "30 - -"},      // escapes are decoded
        {"max_fps=241", "max_fps must be a whole number from 1 to 240, or 0, not \"241\""},
        {"max_fps=-1", "max_fps must be a whole number from 1 to 240, or 0, not \"-1\""},
        {"max_fps=+5", "max_fps must be a whole number from 1 to 240, or 0, not \"+5\""},
        {"max_fps=5.0", "max_fps must be a whole number from 1 to 240, or 0, not \"5.0\""},
        {"max_fps=", "max_fps must be a whole number from 1 to 240, or 0, not \"\""},
        {"max_fps", "max_fps must be a whole number from 1 to 240, or 0, not \"\""},
        {"max_fps=99999999999999999999", "max_fps must be a whole number from 1 to 240, or 0, not "
                                         "\"99999999999999999999\""},
        {"max_size=63", "max_size must be a whole number from 64 to 8192, or 0, not \"63\""},
        {"max_size=8193", "max_size must be a whole number from 64 to 8192, or 0, not \"8193\""},
        {"video_bit_rate=0", "video_bit_rate must be a whole number from 100000 to 100000000, not \"0\""},
        {"video_bit_rate=99999", "video_bit_rate must be a whole number from 100000 to 100000000, not \"99999\""},
        {"video_bit_rate=1e7", "video_bit_rate must be a whole number from 100000 to 100000000, not \"1e7\""},
        {"max_fps=30&max_fps=60", "max_fps is given more than once"},
        {"max_fps=3%200", "max_fps must be a whole number from 1 to 240, or 0, not \"3 0\""},
        {"audio=1", "- - - audio on -"},
        {"audio=0&audio_bit_rate=6000", "- - - audio off 6000"},
        {"audio=1&audio_bit_rate=512000", "- - - audio on 512000"},
        {"audio=yes", "audio must be 0 or 1, not \"yes\""},
        {"audio=2", "audio must be 0 or 1, not \"2\""},
        {"audio_bit_rate=5999", "audio_bit_rate must be a whole number from 6000 to 512000, not \"5999\""},
        {"audio_bit_rate=512001", "audio_bit_rate must be a whole number from 6000 to 512000, not \"512001\""},
    };
    for (const auto& c : cases) {
        auto options = ParseStreamOptions(c.query);
        EXPECT_EQ(options ? Show(*options) : options.error().Message, c.outcome) << c.query.value_or("(no query)");
    }
}

TEST(StreamOptions, CapsLowerWhatIsAskedAndNoCapCountsAsAboveThem) {
    struct Case {
        StreamOptions asked;
        StreamLimits limits;
        std::string outcome;
    } cases[] = {
        {Asked(60, 1920, 8000000), {}, "60 1920 8000000"},
        {Asked(60, 1920, 8000000), {30, 1080, 2000000}, "30 1080 2000000"},
        {Asked(15, 480, 1000000), {30, 1080, 2000000}, "15 480 1000000"},
        {Asked(0, 0, std::nullopt), {30, 1080, 2000000}, "30 1080 -"},
        {{}, {30, 1080, 2000000}, "- - -"},
    };
    for (const auto& c : cases) EXPECT_EQ(Show(Clamp(c.asked, c.limits)), c.outcome) << Show(c.asked);

    app::Settings settings;
    EXPECT_EQ(Show(Asked(app::scrcpy::ParseStreamLimits(settings)->MaxFps, {}, {})), "- - -");
    settings.StreamMaxFps = "30";
    settings.StreamMaxSize = "0";
    settings.StreamMaxBitRate = "2000000";
    auto limits = app::scrcpy::ParseStreamLimits(settings);
    ASSERT_TRUE(limits);
    EXPECT_EQ(Show(Asked(limits->MaxFps, limits->MaxSize, limits->VideoBitRate)), "30 - 2000000");
    settings.StreamMaxFps = "fast";
    EXPECT_EQ(app::scrcpy::ParseStreamLimits(settings).error().Message,
              "STREAM_MAX_FPS must be a whole number from 1 to 240, or 0, not \"fast\"");
}

TEST(StreamOptions, LaunchWordsWithAndWithoutOptions) {
    app::Settings settings;
    auto command = [&](const StreamOptions& options, bool packets = false) {
        return app::scrcpy::LaunchCommand(settings, LaunchFor(options, packets));
    };
    const std::string head =
        "CLASSPATH=/data/local/tmp/scrcpy-server app_process / com.genymobile.scrcpy.Server 2.4 log_level=info ";
    const std::string middle =
        " send_frame_meta=false control=true audio=false cleanup=false show_touches=false stay_awake=true "
        "raw_stream=true";
    EXPECT_EQ(command({}), head + "max_size=480 video_bit_rate=4000000 max_fps=1" + middle +
                               " cleanup=false scid=00000032");
    const std::string packets = " send_frame_meta=true video_codec_options=i-frame-interval=2";
    EXPECT_EQ(command(Asked(60, 0, 8000000)), head + "max_size=0 video_bit_rate=8000000 max_fps=60" + middle + packets +
                                             " cleanup=false scid=00000032");
    // An option not given keeps the plain launch's word; any option turns the packet headers on.
    EXPECT_EQ(command(Asked(std::nullopt, 1080, std::nullopt)),
              head + "max_size=1080 video_bit_rate=4000000 max_fps=1" + middle + packets +
                  " cleanup=false scid=00000032");
    // The channel wire always has packet headers, and sound when asked, after audio=false.
    EXPECT_EQ(command({}, true), head + "max_size=480 video_bit_rate=4000000 max_fps=1" + middle + packets +
                                     " cleanup=false scid=00000032");
    StreamOptions sound;
    sound.Audio = true;
    sound.AudioBitRate = 64000;
    EXPECT_EQ(command(sound, true), head + "max_size=480 video_bit_rate=4000000 max_fps=1" + middle + packets +
                                        " audio=true audio_codec=opus audio_bit_rate=64000 cleanup=false scid=00000032");
}

}  // namespace
