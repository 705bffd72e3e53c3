#include "app/websocket/unit_batcher.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

using app::websocket::UnitBatcher;

const std::string kStart("\0\0\0\1", 4);

// A unit: start code, header byte, then `size - 5` bytes that hold no zero.
std::string Unit(char header, std::size_t size) { return kStart + header + std::string(size - 5, 'x'); }

// Feeds each read whole (in as many reads as the room asks for) and returns the
// messages each read sent; Park runs after every read when `park` is set.
std::vector<std::vector<std::string>> Feed(UnitBatcher& batcher, const std::vector<std::string>& reads, bool park) {
    std::vector<std::vector<std::string>> sent;
    for (const std::string& read : reads) {
        std::vector<std::string>& messages = sent.emplace_back();
        std::size_t at = 0;
        do {
            const auto room = batcher.Room();
            EXPECT_GE(room.size(), UnitBatcher::kMinRead);
            const std::size_t n = std::min(room.size(), read.size() - at);
            std::memcpy(room.data(), read.data() + at, n);
            at += n;
            for (const auto& unit : batcher.Commit(n)) {
                messages.emplace_back(reinterpret_cast<const char*>(unit.data()), unit.size());
            }
        } while (at < read.size());
        if (park) batcher.Park();
    }
    return sent;
}

TEST(UnitBatcher, EachReadSendsTheUnitsItCompleted) {
    const std::string a = Unit('\x67', 12), b = Unit('\x68', 7), c = Unit('\x65', 40);
    std::string tiny_burst;
    std::vector<std::string> tiny_units;
    for (int i = 0; i < 300; ++i) {
        tiny_units.push_back(Unit('\x41', 6));
        tiny_burst += tiny_units.back();
    }
    struct Case {
        std::string name;
        std::vector<std::string> reads;
        std::vector<std::vector<std::string>> sent;
    } cases[] = {
        {"three units in one read: two go, the last waits for its end",
         {a + b + c},
         {{a, b}}},
        {"the next start code completes the open unit",
         {a, b, c + kStart},
         {{}, {a}, {b, c}}},
        {"a start code cut after one byte", {a + kStart.substr(0, 1), kStart.substr(1) + "\x41zz"}, {{}, {a}}},
        {"a start code cut after two bytes", {a + kStart.substr(0, 2), kStart.substr(2) + "\x41zz"}, {{}, {a}}},
        {"a start code cut after three bytes", {a + kStart.substr(0, 3), kStart.substr(3) + "\x41zz"}, {{}, {a}}},
        {"a unit cut across many reads", {a.substr(0, 3), a.substr(3, 4), a.substr(7), kStart}, {{}, {}, {}, {a}}},
        {"a burst of tiny units goes out from one read", {tiny_burst + kStart}, {tiny_units}},
        {"bytes before the first start code are a unit of their own", {"abcdef" + a + kStart}, {{"abcdef", a}}},
    };
    for (bool park : {false, true}) {
        for (const Case& c : cases) {
            UnitBatcher batcher;
            EXPECT_EQ(Feed(batcher, c.reads, park), c.sent) << c.name << (park ? " (parked between reads)" : "");
        }
    }
}

TEST(UnitBatcher, AnIdleStreamKeepsOnlyItsOpenUnit) {
    UnitBatcher batcher;
    const std::string open = Unit('\x41', 200);
    EXPECT_EQ(Feed(batcher, {Unit('\x41', 200) + open}, true), (std::vector<std::vector<std::string>>{{open}}));
    EXPECT_EQ(batcher.pending(), open.size());
    EXPECT_EQ(batcher.held(), open.size());
    // The next read picks the parked unit up where it stopped.
    EXPECT_EQ(Feed(batcher, {kStart}, true), (std::vector<std::vector<std::string>>{{open}}));
    EXPECT_EQ(batcher.held(), kStart.size());
}

TEST(UnitBatcher, AUnitLargerThanTheBufferGoesOutWholeAndTheMemoryGoesBack) {
    UnitBatcher batcher;
    const std::string large = Unit('\x65', 4 * UnitBatcher::kReadBufferSize + 12345);
    const std::string next = Unit('\x41', 50);
    // In reads of 16 KiB, each followed by a pause, as it would trickle in.
    std::vector<std::string> reads;
    for (std::size_t at = 0; at < large.size(); at += 16384) reads.push_back(large.substr(at, 16384));
    auto sent = Feed(batcher, reads, true);
    for (const auto& each : sent) EXPECT_TRUE(each.empty());
    EXPECT_EQ(batcher.pending(), large.size());
    EXPECT_GT(batcher.held(), large.size());

    sent = Feed(batcher, {next + kStart}, false);
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_EQ(sent[0].size(), 2u);
    EXPECT_TRUE(sent[0][0] == large);
    EXPECT_EQ(sent[0][1], next);
    batcher.Park();
    EXPECT_EQ(batcher.held(), kStart.size());
}

}  // namespace
