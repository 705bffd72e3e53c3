#include "app/scrcpy/scrcpy_service.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using app::scrcpy::Nalu;
using app::scrcpy::NaluResumeAt;
using Bytes = std::vector<std::uint8_t>;
using Unit = std::pair<int, Bytes>;  // Type, Data; owned, so it outlives the buffer

// The units and the remainder of one buffer.
struct Split {
    std::vector<Nalu> Units;
    std::span<const std::uint8_t> Remainder;
};

std::span<const std::uint8_t> ReceiveNalu(std::span<const std::uint8_t> buffer, std::vector<Nalu>& units,
                                          std::size_t resume_at = 0) {
    return app::scrcpy::ScrcpyService::ReceiveNalu(buffer, units, resume_at);
}

Split ReceiveWhole(std::span<const std::uint8_t> buffer) {
    Split split;
    split.Remainder = ReceiveNalu(buffer, split.Units);
    return split;
}

Bytes FromHex(std::string_view hex) {
    Bytes out;
    for (std::size_t i = 0; i < hex.size();) {
        if (hex[i] == ' ') {
            ++i;
            continue;
        }
        out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
        i += 2;
    }
    return out;
}

std::string ToHex(std::span<const std::uint8_t> bytes) {
    std::string out;
    char digits[4];
    for (auto b : bytes) {
        std::snprintf(digits, sizeof digits, out.empty() ? "%02X" : " %02X", b);
        out += digits;
    }
    return out;
}

std::vector<Unit> Own(const std::vector<Nalu>& units) {
    std::vector<Unit> out;
    for (const auto& u : units) out.emplace_back(u.Type, Bytes(u.Data.begin(), u.Data.end()));
    return out;
}

// Units and remainder must be views that tile the input: no byte copied, lost or sent twice.
void ExpectTiles(std::span<const std::uint8_t> input, const Split& split) {
    const std::uint8_t* next = input.data();
    for (const auto& u : split.Units) {
        ASSERT_EQ(u.Data.data(), next);
        next += u.Data.size();
    }
    ASSERT_EQ(split.Remainder.data(), next);
    ASSERT_EQ(next + split.Remainder.size(), input.data() + input.size());
}

// Every start code past the input's first byte begins a piece, and none lies inside one.
void ExpectCutAtEveryStartCode(std::span<const std::uint8_t> input, const Split& split) {
    static constexpr std::uint8_t kStartCode[] = {0, 0, 0, 1};
    for (std::size_t k = 0; k <= split.Units.size(); ++k) {
        const auto piece = k < split.Units.size() ? split.Units[k].Data : split.Remainder;
        if (piece.data() != input.data()) {
            ASSERT_TRUE(piece.size() >= 4 && std::equal(piece.begin(), piece.begin() + 4, kStartCode));
        }
        if (!piece.empty()) {
            ASSERT_EQ(std::search(piece.begin() + 1, piece.end(), std::begin(kStartCode), std::end(kStartCode)),
                      piece.end());
        }
    }
}

struct Example {
    std::string_view Input;
    std::vector<std::pair<int, std::string_view>> Units;  // Type, Data
    std::string_view Remainder;
};

TEST(ReceiveNalu, WorkedExamples) {
    const Example examples[] = {
        {"00 00 00 01 67 AA BB 00 00 00 01 68 CC 00 00 00 01 65 DD EE",
         {{7, "00 00 00 01 67 AA BB"}, {8, "00 00 00 01 68 CC"}},
         "00 00 00 01 65 DD EE"},
        {"00 00 00 01 09 F0 00 00 00 01 67 42 00 1F 00 00 00 01 68 CE 38 80 00 00 00 01 65 88 84",
         {{9, "00 00 00 01 09 F0"}, {7, "00 00 00 01 67 42 00 1F"}, {8, "00 00 00 01 68 CE 38 80"}},
         "00 00 00 01 65 88 84"},
        {"00 00 00 01 65 11 22 33 00 00", {}, "00 00 00 01 65 11 22 33 00 00"},
        {"00 00 00 01 65 11 22 33 00 00 00 01 41 44", {{5, "00 00 00 01 65 11 22 33"}}, "00 00 00 01 41 44"},
        {"00 00 00 01 65 11 00 00 00 00 01 41", {{5, "00 00 00 01 65 11 00"}}, "00 00 00 01 41"},
        {"00 00 00 01 65 11 00 00 01 41 00 00 00 01 41", {{5, "00 00 00 01 65 11 00 00 01 41"}}, "00 00 00 01 41"},
        {"00 00 01 67 AA 00 00 01 68 BB", {}, "00 00 01 67 AA 00 00 01 68 BB"},
        {"AA BB CC DD EE FF 00 00 00 01 67 01", {{14, "AA BB CC DD EE FF"}}, "00 00 00 01 67 01"},
        {"00 00 00 01", {}, "00 00 00 01"},
        {"00 00 00", {}, "00 00 00"},
        {"", {}, ""},
        {"00 00 00 01 00 00 00 01 65 AA", {{0, "00 00 00 01"}}, "00 00 00 01 65 AA"},
        {"00 00 00 00 01 65", {{0, "00"}}, "00 00 00 01 65"},
        {"AA BB CC DD 00 00 00 01 65", {{0, "AA BB CC DD"}}, "00 00 00 01 65"},
    };
    for (const auto& example : examples) {
        SCOPED_TRACE(example.Input);
        const Bytes input = FromHex(example.Input);
        const auto split = ReceiveWhole(input);
        std::vector<std::pair<int, std::string>> units;
        for (const auto& u : split.Units) units.emplace_back(u.Type, ToHex(u.Data));
        EXPECT_EQ(units, (std::vector<std::pair<int, std::string>>(example.Units.begin(), example.Units.end())));
        EXPECT_EQ(ToHex(split.Remainder), example.Remainder);
        ExpectTiles(input, split);
    }
}

TEST(ReceiveNalu, StartCodeSplitAcrossReadsIsFoundWhenTheRestArrives) {
    const Bytes open = FromHex("00 00 00 01 65 AA BB");
    const Bytes next = FromHex("00 00 00 01 41 CC");
    for (std::size_t cut = 1; cut <= 3; ++cut) {
        SCOPED_TRACE(cut);
        Bytes buffer = open;
        buffer.insert(buffer.end(), next.begin(), next.begin() + cut);
        std::vector<Nalu> units;
        const auto remainder = ReceiveNalu(buffer, units);
        EXPECT_TRUE(units.empty());
        ASSERT_EQ(remainder.size(), buffer.size());

        const std::size_t resume_at = NaluResumeAt(remainder);
        buffer.insert(buffer.end(), next.begin() + cut, next.end());
        const auto rest = ReceiveNalu(buffer, units, resume_at);
        EXPECT_EQ(Own(units), (std::vector<Unit>{{5, open}}));
        EXPECT_EQ(Bytes(rest.begin(), rest.end()), next);
    }
}

struct Relayed {
    std::vector<Unit> Units;
    Bytes Remainder;
};

// The service's reading loop: append each read to the open unit, resume the scan,
// send the units, move the remainder to the front.
template <class NextReadSize>
Relayed RelayInReads(std::span<const std::uint8_t> stream, NextReadSize next_read_size) {
    Relayed out;
    Bytes buffer;
    std::vector<Nalu> units;
    std::size_t resume_at = 0;
    for (std::size_t at = 0; at < stream.size();) {
        const std::size_t n = std::min(next_read_size(), stream.size() - at);
        buffer.insert(buffer.end(), stream.begin() + at, stream.begin() + at + n);
        at += n;
        const auto remainder = ReceiveNalu(buffer, units, resume_at);
        for (auto& u : Own(units)) out.Units.push_back(std::move(u));
        resume_at = NaluResumeAt(remainder);
        buffer.erase(buffer.begin(), buffer.begin() + (remainder.data() - buffer.data()));
    }
    out.Remainder = buffer;
    return out;
}

// Any way of cutting the stream into reads gives what one scan of the whole gives.
void ExpectReadSizesDoNotMatter(std::span<const std::uint8_t> stream, std::uint32_t seed, std::size_t max_read) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<std::size_t> read_size(1, max_read);
    const auto relayed = RelayInReads(stream, [&] { return read_size(rng); });
    const auto whole = ReceiveWhole(stream);
    ASSERT_EQ(relayed.Units, Own(whole.Units));
    ASSERT_EQ(relayed.Remainder, Bytes(whole.Remainder.begin(), whole.Remainder.end()));
    Bytes joined;
    for (const auto& u : relayed.Units) joined.insert(joined.end(), u.second.begin(), u.second.end());
    joined.insert(joined.end(), relayed.Remainder.begin(), relayed.Remainder.end());
    ASSERT_EQ(joined, Bytes(stream.begin(), stream.end()));
}

TEST(ReceiveNalu, RealStreamInRandomReadsGivesTheSameUnitsAsTheWhole) {
    std::ifstream file(RELAY_SOURCE_DIR "/tests/data/video.h264", std::ios::binary);
    ASSERT_TRUE(file) << "tests/data/video.h264 is missing";
    const Bytes stream((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const auto whole = ReceiveWhole(stream);
    ASSERT_GT(whole.Units.size(), 10u);
    ExpectTiles(stream, whole);
    ExpectCutAtEveryStartCode(stream, whole);
    for (std::uint32_t seed = 1; seed <= 5; ++seed) {
        SCOPED_TRACE(seed);
        ExpectReadSizesDoNotMatter(stream, seed, 4096);
    }
}

TEST(ReceiveNalu, BytesRichInStartCodesAndNearMissesSplitAlikeInAnyReads) {
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> any_byte(0, 255);
    std::uniform_int_distribution<int> percent(0, 99);
    std::uniform_int_distribution<std::size_t> length(0, 160);
    for (int round = 0; round < 3000; ++round) {
        // Whole start codes among 00 and 01 bytes (near misses, short units) and other
        // bytes, from dense to sparse, so that word-wide and byte-wise searching both run.
        const int zeros_and_ones = std::vector<int>{80, 40, 10, 0}[round % 4];
        const std::size_t size = length(rng);
        Bytes input;
        while (input.size() < size) {
            const int p = percent(rng);
            if (p < 4) {
                input.insert(input.end(), {0, 0, 0, 1});
            } else if (p < 4 + zeros_and_ones) {
                input.push_back(p % 3 == 0 ? 1 : 0);
            } else {
                input.push_back(static_cast<std::uint8_t>(any_byte(rng)));
            }
        }
        SCOPED_TRACE(ToHex(input));
        const auto split = ReceiveWhole(input);
        ExpectTiles(input, split);
        ExpectCutAtEveryStartCode(input, split);
        ExpectReadSizesDoNotMatter(input, static_cast<std::uint32_t>(round), 8);
    }
}

}  // namespace
