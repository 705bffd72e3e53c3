#include "app/scrcpy/unit_cutter.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using app::scrcpy::UnitCutter;

const std::string kStart("\0\0\0\1", 4);

// A unit: start code, header byte, then `size - 5` bytes that hold no zero.
std::string Unit(char header, std::size_t size) { return kStart + header + std::string(size - 5, 'x'); }

std::span<const std::uint8_t> Span(const std::string& bytes) {
    return {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()};
}

std::string Text(std::span<const std::uint8_t> bytes) { return {bytes.begin(), bytes.end()}; }

// Cuts each read in turn and returns the units each one completed.
std::vector<std::vector<std::string>> Feed(UnitCutter& cutter, const std::vector<std::string>& reads) {
    std::vector<std::vector<std::string>> sent;
    for (const std::string& read : reads) {
        auto completed = cutter.Cut(Span(read));
        EXPECT_TRUE(completed) << completed.error().Message;
        if (!completed) return sent;
        std::vector<std::string>& units = sent.emplace_back();
        for (const auto& unit : completed->units()) units.push_back(Text(unit));
    }
    return sent;
}

// Every unit the stream completes, whichever way its bytes are cut into reads.
std::vector<std::string> Joined(const std::vector<std::vector<std::string>>& sent) {
    std::vector<std::string> all;
    for (const auto& read : sent) all.insert(all.end(), read.begin(), read.end());
    return all;
}

TEST(UnitCutter, EachReadSendsTheUnitsItCompleted) {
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
        {"three units in one read: two go, the last waits for its end", {a + b + c}, {{a, b}}},
        {"the next start code completes the open unit", {a, b, c + kStart}, {{}, {a}, {b, c}}},
        {"a start code cut after one byte", {a + kStart.substr(0, 1), kStart.substr(1) + "\x41zz"}, {{}, {a}}},
        {"a start code cut after two bytes", {a + kStart.substr(0, 2), kStart.substr(2) + "\x41zz"}, {{}, {a}}},
        {"a start code cut after three bytes", {a + kStart.substr(0, 3), kStart.substr(3) + "\x41zz"}, {{}, {a}}},
        {"a cut start code whose unit the same read completes",
         {a + kStart.substr(0, 2), kStart.substr(2) + "\x41zz" + kStart},
         {{}, {a, kStart + "\x41zz"}}},
        {"a unit cut across many reads", {a.substr(0, 3), a.substr(3, 4), a.substr(7), kStart}, {{}, {}, {}, {a}}},
        {"a start code right behind another is a unit of its own", {kStart, kStart + a + kStart}, {{}, {kStart, kStart, a}}},
        {"a burst of tiny units goes out from one read", {tiny_burst + kStart}, {tiny_units}},
        {"bytes before the first start code are a unit of their own", {"abcdef" + a + kStart}, {{"abcdef", a}}},
    };
    for (const Case& c : cases) {
        UnitCutter cutter;
        EXPECT_EQ(Feed(cutter, c.reads), c.sent) << c.name;
    }
}

TEST(UnitCutter, AStreamCutAtEveryOffsetGivesTheSameUnits) {
    const std::string stream = "zz" + Unit('\x67', 12) + Unit('\x68', 7) + kStart + Unit('\x65', 300) + Unit('\x41', 9);
    UnitCutter whole;
    const auto expected = Joined(Feed(whole, {stream}));
    for (std::size_t first = 0; first <= stream.size(); ++first) {
        for (std::size_t second = first; second <= stream.size(); second += 7) {
            UnitCutter cutter;
            const auto sent = Feed(cutter, {stream.substr(0, first), stream.substr(first, second - first),
                                            stream.substr(second)});
            ASSERT_EQ(Joined(sent), expected) << "cut at " << first << " and " << second;
        }
    }
}

TEST(UnitCutter, AnIdleStreamKeepsOnlyItsOpenUnitAndALargeUnitGoesWithItsCut) {
    UnitCutter cutter;
    const std::string open = Unit('\x41', 200);
    EXPECT_EQ(Feed(cutter, {Unit('\x41', 200) + open}), (std::vector<std::vector<std::string>>{{open}}));
    EXPECT_EQ(cutter.pending(), open.size());
    EXPECT_EQ(cutter.held(), open.size());

    const std::string large = Unit('\x65', 4 * 1024 * 1024 + 12345);
    std::vector<std::string> reads{kStart.substr(0, 2), kStart.substr(2) + large.substr(4, 16380)};
    for (std::size_t at = 16384; at < large.size(); at += 16384) reads.push_back(large.substr(at, 16384));
    const auto sent = Feed(cutter, reads);
    EXPECT_EQ(Joined(sent), std::vector<std::string>{open});
    EXPECT_EQ(cutter.pending(), large.size());
    EXPECT_LT(cutter.held(), 2 * large.size());

    const std::string next = Unit('\x41', 50);
    const std::string last_read = next + kStart;
    auto completed = cutter.Cut(Span(last_read));
    ASSERT_TRUE(completed);
    ASSERT_EQ(completed->units().size(), 2u);
    EXPECT_TRUE(Text(completed->units()[0]) == large);
    EXPECT_EQ(Text(completed->units()[1]), next);
    EXPECT_EQ(cutter.held(), kStart.size()) << "the large unit's block went with the cut that sent it";
}

// scrcpy's packet header: PTS and flags, then the size, both big-endian.
std::string Header(std::uint64_t pts_and_flags, std::size_t size) {
    std::string header;
    for (int shift = 56; shift >= 0; shift -= 8) header += static_cast<char>(pts_and_flags >> shift);
    for (int shift = 24; shift >= 0; shift -= 8) header += static_cast<char>(size >> shift);
    return header;
}

TEST(UnitCutter, PacketsGoOutWholeAsSoonAsTheyAreComplete) {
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
        {"a packet completed together with the next ones", {key.substr(0, 30), key.substr(30) + delta + delta},
         {{}, {idr, p, p}}},
        {"an empty packet sends nothing", {Header(5, 0) + delta}, {{p}}},
    };
    for (const Case& c : cases) {
        UnitCutter cutter(UnitCutter::Framing::kPackets);
        EXPECT_EQ(Feed(cutter, c.reads), c.sent) << c.name;
        EXPECT_EQ(cutter.Unfinished(), std::nullopt) << c.name;
    }
    // The packets themselves, header and all, whichever way the reads fall.
    const std::string stream = config + key + delta;
    for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
        UnitCutter cutter(UnitCutter::Framing::kPackets);
        std::vector<std::string> packets;
        for (const std::string& read : {stream.substr(0, cut), stream.substr(cut)}) {
            auto completed = cutter.Cut(Span(read));
            ASSERT_TRUE(completed);
            for (const auto& packet : completed->packets()) packets.push_back(Text(packet.Whole));
        }
        EXPECT_EQ(packets, (std::vector<std::string>{config, key, delta})) << "cut at " << cut;
    }
}

TEST(UnitCutter, AStreamCutShortInsideAPacketSaysWhere) {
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
        UnitCutter cutter(UnitCutter::Framing::kPackets);
        Feed(cutter, {c.read});
        EXPECT_EQ(cutter.Unfinished().value_or("none"), c.unfinished);
    }
    UnitCutter plain;
    Feed(plain, {Unit('\x41', 30)});
    EXPECT_EQ(plain.Unfinished(), std::nullopt) << "a plain stream's last unit is never complete";
}

TEST(UnitCutter, AUnitOrPacketOverSixteenMebibytesEndsTheStreamAndGrowsNothing) {
    constexpr std::size_t kLimit = 16 * 1024 * 1024;
    {
        UnitCutter cutter;
        std::string read(1024 * 1024, 'x');
        std::memcpy(read.data(), kStart.data(), kStart.size());
        std::size_t fed = 0;
        app::util::Result<UnitCutter::Completed> outcome = cutter.Cut(Span(read));
        std::fill_n(read.begin(), kStart.size(), 'x');
        // A start code, then bytes without another one, until the cutter refuses.
        while (outcome && fed <= kLimit + read.size()) {
            fed += read.size();
            outcome = cutter.Cut(Span(read));
        }
        ASSERT_FALSE(outcome);
        EXPECT_TRUE(outcome.error().Message.starts_with("a NAL unit of more than 16 MiB (")) << outcome.error().Message;
        EXPECT_LE(cutter.held(), kLimit);
    }
    {
        UnitCutter cutter(UnitCutter::Framing::kPackets);
        const std::string header = Header(1, kLimit + 1);
        auto outcome = cutter.Cut(Span(header.substr(0, 7)));
        ASSERT_TRUE(outcome);
        outcome = cutter.Cut(Span(header.substr(7)));
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error().Message, "a video packet of 16777217 bytes is larger than 16 MiB");
        EXPECT_LT(cutter.held(), 1024u) << "nothing was reserved for the packet";
        UnitCutter in_place(UnitCutter::Framing::kPackets);
        auto at_once = in_place.Cut(Span(header));
        ASSERT_FALSE(at_once);
        EXPECT_EQ(at_once.error().Message, "a video packet of 16777217 bytes is larger than 16 MiB");
    }
}

}  // namespace
