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
            auto units = batcher.Commit(n);
            EXPECT_TRUE(units) << units.error().Message;
            if (!units) return sent;
            for (const auto& unit : *units) {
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

// scrcpy's packet header: PTS and flags, then the size, both big-endian.
std::string Header(std::uint64_t pts_and_flags, std::size_t size) {
    std::string header;
    for (int shift = 56; shift >= 0; shift -= 8) header += static_cast<char>(pts_and_flags >> shift);
    for (int shift = 24; shift >= 0; shift -= 8) header += static_cast<char>(size >> shift);
    return header;
}

TEST(UnitBatcher, PacketsGoOutWholeAsSoonAsTheyAreComplete) {
    const std::string sps = Unit('\x67', 12), pps = Unit('\x68', 7), idr = Unit('\x65', 40), p = Unit('\x41', 30);
    const std::string config = Header(std::uint64_t{1} << 63, sps.size() + pps.size()) + sps + pps;
    const std::string key = Header(std::uint64_t{1} << 62 | 1000, idr.size()) + idr;
    const std::string delta = Header(34333, p.size()) + p;
    struct Case {
        std::string name;
        std::vector<std::string> reads;
        std::vector<std::vector<std::string>> sent;
    } cases[] = {
        {"each packet's units, the last included, from the read that completes it",
         {config, key, delta},
         {{sps, pps}, {idr}, {p}}},
        {"several packets in one read", {config + key + delta}, {{sps, pps, idr, p}}},
        {"a header cut anywhere waits for its rest", {config.substr(0, 5), config.substr(5, 6), config.substr(11)},
         {{}, {}, {sps, pps}}},
        {"a payload cut inside a start code", {key.substr(0, 14), key.substr(14)}, {{}, {idr}}},
        {"an empty packet sends nothing", {Header(5, 0) + delta}, {{p}}},
    };
    for (bool park : {false, true}) {
        for (const Case& c : cases) {
            UnitBatcher batcher(UnitBatcher::Framing::kPackets);
            EXPECT_EQ(Feed(batcher, c.reads, park), c.sent) << c.name << (park ? " (parked between reads)" : "");
            EXPECT_EQ(batcher.Unfinished(), std::nullopt) << c.name;
        }
    }
}

TEST(UnitBatcher, AStreamCutShortInsideAPacketSaysWhere) {
    const std::string delta = Header(34333, 30) + Unit('\x41', 30);
    struct Case {
        std::string read;
        std::string unfinished;
    } cases[] = {
        {delta.substr(0, 5), "the video ended inside a packet header (5 of 12 bytes)"},
        {delta.substr(0, 20), "the video ended inside a packet (20 bytes of 42 bytes)"},
        {delta + delta.substr(0, 1), "the video ended inside a packet header (1 of 12 bytes)"},
    };
    for (const Case& c : cases) {
        for (bool park : {false, true}) {
            UnitBatcher batcher(UnitBatcher::Framing::kPackets);
            Feed(batcher, {c.read}, park);
            EXPECT_EQ(batcher.Unfinished().value_or("none"), c.unfinished);
        }
    }
    UnitBatcher plain;
    Feed(plain, {Unit('\x41', 30)}, true);
    EXPECT_EQ(plain.Unfinished(), std::nullopt) << "a plain stream's last unit is never complete";
}

TEST(UnitBatcher, AUnitOrPacketOverSixteenMebibytesEndsTheStreamAndGrowsNothing) {
    constexpr std::size_t kLimit = 16 * 1024 * 1024;
    {
        UnitBatcher batcher;
        std::size_t fed = 0;
        app::util::Result<std::span<const std::span<const std::uint8_t>>> outcome = std::span<const std::span<const std::uint8_t>>();
        // A start code, then bytes without another one, until the batcher refuses.
        while (outcome && fed <= kLimit + UnitBatcher::kReadBufferSize) {
            const auto room = batcher.Room();
            std::memset(room.data(), 'x', room.size());
            if (fed == 0) std::memcpy(room.data(), kStart.data(), kStart.size());
            fed += room.size();
            outcome = batcher.Commit(room.size());
        }
        ASSERT_FALSE(outcome);
        EXPECT_TRUE(outcome.error().Message.starts_with("a NAL unit of more than 16 MiB (")) << outcome.error().Message;
        EXPECT_LE(batcher.held(), kLimit + 2 * UnitBatcher::kReadBufferSize);
    }
    {
        UnitBatcher batcher(UnitBatcher::Framing::kPackets);
        const std::string header = Header(1, kLimit + 1);
        const auto room = batcher.Room();
        std::memcpy(room.data(), header.data(), header.size());
        auto outcome = batcher.Commit(header.size());
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error().Message, "a video packet of 16777217 bytes is larger than 16 MiB");
        EXPECT_LT(batcher.held(), 2 * UnitBatcher::kReadBufferSize) << "nothing was reserved for the packet";
    }
}

}  // namespace
