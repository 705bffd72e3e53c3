#include "app/scrcpy/device_messages.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using app::scrcpy::DeviceMessageCutter;

std::span<const std::uint8_t> Span(const std::string& bytes) {
    return {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()};
}

std::string Clipboard(const std::string& text) {
    const auto n = text.size();
    return std::string(1, '\0') + static_cast<char>(n >> 24) + static_cast<char>(n >> 16) + static_cast<char>(n >> 8) +
           static_cast<char>(n) + text;
}

// Every message the stream holds, whichever way it is cut into reads.
std::vector<std::string> Cut(const std::vector<std::string>& reads) {
    DeviceMessageCutter cutter;
    std::vector<std::string> messages;
    for (const std::string& read : reads) {
        auto cut = cutter.Cut(Span(read));
        EXPECT_TRUE(cut) << cut.error().Message;
        if (!cut) break;
        for (const auto& message : *cut) messages.emplace_back(message.begin(), message.end());
    }
    return messages;
}

TEST(DeviceMessages, EachWholeMessageComesOutAsScrcpyWroteIt) {
    const std::string clipboard = Clipboard("привет 👋");
    const std::string ack("\x01\x00\x00\x00\x00\x00\x00\x00\x2a", 9);
    const std::string uhid("\x02\x00\x05\x00\x03\xaa\xbb\xcc", 8);
    const std::string empty = Clipboard("");
    const std::string stream = clipboard + ack + uhid + empty;
    const std::vector<std::string> expected{clipboard, ack, uhid, empty};
    for (std::size_t first = 0; first <= stream.size(); ++first) {
        for (std::size_t second = first; second <= stream.size(); ++second) {
            ASSERT_EQ(Cut({stream.substr(0, first), stream.substr(first, second - first), stream.substr(second)}),
                      expected)
                << "cut at " << first << " and " << second;
        }
    }
}

TEST(DeviceMessages, AMessageScrcpyCannotWriteEndsTheStream) {
    struct Case {
        std::string bytes;
        std::string error;
    } cases[] = {
        {std::string("\x07", 1), "a device message of unknown type 7"},
        {std::string("\x00\x00\x04\x00\x00", 5), "a clipboard message of 262144 bytes is longer than 262139"},
    };
    for (const Case& c : cases) {
        DeviceMessageCutter cutter;
        auto cut = cutter.Cut(Span(c.bytes));
        ASSERT_FALSE(cut);
        EXPECT_EQ(cut.error().Message, c.error);
    }
    // The longest clipboard scrcpy writes is fine.
    const std::string longest = Clipboard(std::string(app::scrcpy::kMaxClipboardText, 'x'));
    EXPECT_EQ(Cut({longest}), std::vector<std::string>{longest});
}

}  // namespace
