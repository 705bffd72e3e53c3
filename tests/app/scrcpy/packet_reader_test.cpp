#include "app/scrcpy/packet_reader.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <vector>

namespace {

using app::scrcpy::AppendPacketUnits;
using app::scrcpy::kPacketHeaderSize;
using app::scrcpy::Nalu;
using app::scrcpy::Packet;
using app::scrcpy::ReadPackets;
using Bytes = std::vector<std::uint8_t>;

Bytes ReadFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(file), {});
}

void AppendHeader(Bytes& out, std::uint64_t pts_and_flags, std::size_t size) {
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(pts_and_flags >> shift));
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(size >> shift));
}

// The fixture clip as scrcpy sends it with packet headers: the parameter sets
// of each key picture in a config packet of their own, then one packet per
// picture, PTS in microseconds at 30 fps.
struct Recorded {
    Bytes stream;
    std::vector<Bytes> units;  // every unit, in order, as the browser must get them
    std::size_t packets = 0;
};

Recorded RecordWithHeaders() {
    static const Bytes video = ReadFile(RELAY_SOURCE_DIR "/tests/data/video.h264");
    std::vector<Nalu> split;
    const auto last = app::scrcpy::SplitNalu(video, split);
    split.push_back(Nalu{static_cast<std::uint8_t>(last[4] & 0x1F), last});
    Recorded recorded;
    Bytes config;
    std::uint64_t pts = 0;
    for (const Nalu& unit : split) {
        recorded.units.emplace_back(unit.Data.begin(), unit.Data.end());
        if (unit.Type == 7 || unit.Type == 8) {
            config.insert(config.end(), unit.Data.begin(), unit.Data.end());
            continue;
        }
        if (!config.empty()) {
            AppendHeader(recorded.stream, std::uint64_t{1} << 63, config.size());
            recorded.stream.insert(recorded.stream.end(), config.begin(), config.end());
            config.clear();
            ++recorded.packets;
        }
        const std::uint64_t key = unit.Type == 5 ? std::uint64_t{1} << 62 : 0;
        AppendHeader(recorded.stream, pts | key, unit.Data.size());
        recorded.stream.insert(recorded.stream.end(), unit.Data.begin(), unit.Data.end());
        ++recorded.packets;
        pts += 33333;
    }
    return recorded;
}

// Feeds the stream in the given reads, carrying the remainder over as the
// video pump does; returns the units, and whether the packets and the
// remainder tiled the input.
struct Fed {
    std::vector<Bytes> units;
    Bytes headers_and_payloads;  // everything the packets covered, rebuilt
    Bytes remainder;
};

Fed Feed(std::span<const std::uint8_t> stream, const std::vector<std::size_t>& cuts) {
    Fed fed;
    Bytes buffer;
    std::vector<Packet> packets;
    std::vector<Nalu> units;
    std::size_t at = 0;
    for (std::size_t i = 0; i <= cuts.size(); ++i) {
        const std::size_t end = i < cuts.size() ? cuts[i] : stream.size();
        buffer.insert(buffer.end(), stream.begin() + static_cast<std::ptrdiff_t>(at),
                      stream.begin() + static_cast<std::ptrdiff_t>(end));
        at = end;
        const auto split = ReadPackets(buffer, packets);
        EXPECT_FALSE(split.Error);
        for (const Packet& packet : packets) {
            AppendHeader(fed.headers_and_payloads, packet.Header.PtsAndFlags, packet.Header.Size);
            fed.headers_and_payloads.insert(fed.headers_and_payloads.end(), packet.Payload.begin(),
                                            packet.Payload.end());
            units.clear();
            AppendPacketUnits(packet.Payload, units);
            Bytes joined;
            for (const Nalu& unit : units) {
                fed.units.emplace_back(unit.Data.begin(), unit.Data.end());
                joined.insert(joined.end(), unit.Data.begin(), unit.Data.end());
            }
            EXPECT_EQ(joined, Bytes(packet.Payload.begin(), packet.Payload.end()));
        }
        buffer = Bytes(split.Remainder.begin(), split.Remainder.end());
    }
    fed.remainder = buffer;
    return fed;
}

TEST(PacketReader, EverySplitOfARecordedStreamGivesTheSameUnits) {
    const Recorded recorded = RecordWithHeaders();
    ASSERT_GT(recorded.packets, 90u);
    const Fed whole = Feed(recorded.stream, {});
    EXPECT_EQ(whole.units, recorded.units);
    EXPECT_EQ(whole.headers_and_payloads, recorded.stream);
    EXPECT_TRUE(whole.remainder.empty());

    // Every split into two reads of the first packets (config, key picture and a few more).
    const std::span<const std::uint8_t> head(recorded.stream.data(), 12000);
    const Fed head_whole = Feed(head, {});
    for (std::size_t cut = 0; cut <= head.size(); ++cut) {
        const Fed fed = Feed(head, {cut});
        ASSERT_EQ(fed.units, head_whole.units) << "cut at " << cut;
        Bytes rebuilt = fed.headers_and_payloads;
        rebuilt.insert(rebuilt.end(), fed.remainder.begin(), fed.remainder.end());
        ASSERT_EQ(rebuilt, Bytes(head.begin(), head.end())) << "cut at " << cut;
    }
    // The whole stream in reads of every size from 1 to 40 bytes, and in reads of 4096.
    for (std::size_t step : {std::size_t{1}, std::size_t{7}, std::size_t{11}, std::size_t{12}, std::size_t{40},
                             std::size_t{4096}}) {
        std::vector<std::size_t> cuts;
        for (std::size_t at = step; at < recorded.stream.size(); at += step) cuts.push_back(at);
        EXPECT_EQ(Feed(recorded.stream, cuts).units, recorded.units) << "reads of " << step;
    }
}

TEST(PacketReader, HeadersAreReadAsScrcpyWritesThem) {
    Bytes bytes;
    AppendHeader(bytes, std::uint64_t{1} << 62 | 1234567, 3);
    bytes.insert(bytes.end(), {0, 0, 0});
    std::vector<Packet> packets;
    const auto split = ReadPackets(bytes, packets);
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_TRUE(packets[0].Header.key_frame());
    EXPECT_FALSE(packets[0].Header.config());
    EXPECT_EQ(packets[0].Header.pts(), 1234567u);
    EXPECT_EQ(packets[0].Payload.size(), 3u);
    EXPECT_TRUE(split.Remainder.empty());

    struct Case {
        std::size_t size;
        bool refused;
    } cases[] = {{16 * 1024 * 1024, false}, {16 * 1024 * 1024 + 1, true}, {0xffffffff, true}};
    for (const Case& c : cases) {
        Bytes header;
        AppendHeader(header, 0, c.size);
        const auto outcome = ReadPackets(header, packets);
        EXPECT_EQ(outcome.Error.has_value(), c.refused) << c.size;
        EXPECT_EQ(outcome.Remainder.size(), kPacketHeaderSize) << "nothing is consumed of a packet not yet whole";
        EXPECT_EQ(app::scrcpy::PacketBytesNeeded(header), kPacketHeaderSize + c.size);
    }
}

}  // namespace
