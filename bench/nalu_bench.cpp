// Throughput of the NAL unit splitter in the service's reading loop: 4096-byte
// reads appended to the open unit, the splitter called, the remainder moved to
// the front. The resumable loop must cost the same per byte whatever the unit
// size; the loop that rescans from the buffer's first byte grows with it.
#include "app/scrcpy/scrcpy_service.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

namespace {

using app::scrcpy::Nalu;
using app::scrcpy::NaluResumeAt;
using app::scrcpy::ScrcpyService;

constexpr std::size_t kReadSize = 4096;

// `count` units of `unit_size` bytes. Payload is random bytes with every 00 00
// followed by 03, as an encoder leaves it, so no start code appears inside a unit.
std::vector<std::uint8_t> MakeStream(std::size_t unit_size, std::size_t count) {
    std::mt19937_64 rng(42);
    std::vector<std::uint8_t> stream;
    stream.reserve(unit_size * count);
    for (std::size_t u = 0; u < count; ++u) {
        stream.insert(stream.end(), {0, 0, 0, 1, u == 0 ? std::uint8_t{0x65} : std::uint8_t{0x41}});
        for (std::size_t i = 5; i < unit_size; ++i) {
            const std::size_t n = stream.size();
            stream.push_back(stream[n - 1] == 0 && stream[n - 2] == 0 ? 3 : static_cast<std::uint8_t>(rng()));
        }
    }
    return stream;
}

enum class Loop { Resume, Rescan, BufferOnly };

struct Figures {
    double Seconds = 0;
    double MegabytesPerSecond = 0;
    std::size_t Units = 0;
};

// Feeds the stream `passes` times, then a start code that closes the last unit.
// BufferOnly does the appending and moving without splitting (it knows where units
// end), to show what the caller's buffer costs by itself.
Figures Relay(const std::vector<std::uint8_t>& stream, std::size_t unit_size, std::size_t passes, Loop loop) {
    static constexpr std::uint8_t kClose[] = {0, 0, 0, 1};
    std::vector<std::uint8_t> buffer;
    buffer.reserve(unit_size + 2 * kReadSize);
    std::vector<Nalu> units;
    std::size_t resume_at = 0;
    std::size_t sent = 0;
    Figures figures;
    const auto feed = [&](const std::uint8_t* read, std::size_t n) {
        buffer.insert(buffer.end(), read, read + n);
        std::span<const std::uint8_t> remainder;
        switch (loop) {
            case Loop::Resume:
                remainder = ScrcpyService::ReceiveNalu(buffer, units, resume_at);
                resume_at = NaluResumeAt(remainder);
                break;
            case Loop::Rescan:
                remainder = ScrcpyService::ReceiveNalu(buffer, units);
                break;
            case Loop::BufferOnly:
                if (buffer.size() < unit_size) return;
                units.assign(1, Nalu{0, std::span<const std::uint8_t>(buffer).first(unit_size)});
                remainder = std::span<const std::uint8_t>(buffer).subspan(unit_size);
                break;
        }
        for (const auto& u : units) sent += u.Data.size();
        figures.Units += units.size();
        if (!units.empty()) {
            std::memmove(buffer.data(), remainder.data(), remainder.size());
            buffer.resize(remainder.size());
        }
    };
    const auto begin = std::chrono::steady_clock::now();
    for (std::size_t pass = 0; pass < passes; ++pass) {
        for (std::size_t at = 0; at < stream.size(); at += kReadSize)
            feed(stream.data() + at, std::min(kReadSize, stream.size() - at));
    }
    feed(kClose, sizeof kClose);
    figures.Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    figures.MegabytesPerSecond = static_cast<double>(stream.size() * passes) / 1e6 / figures.Seconds;
    if (sent != stream.size() * passes) std::printf("sent %zu bytes of %zu\n", sent, stream.size() * passes);
    return figures;
}

// Best of three runs: the machine is shared.
Figures Best(const std::vector<std::uint8_t>& stream, std::size_t unit_size, std::size_t passes, Loop loop) {
    Figures best;
    for (int run = 0; run < 3; ++run) {
        const Figures f = Relay(stream, unit_size, passes, loop);
        if (f.MegabytesPerSecond > best.MegabytesPerSecond) best = f;
    }
    return best;
}

void Print(const char* label, const Figures& f) {
    std::printf("%-36s %8zu units  %7.3f s  %9.1f MB/s\n", label, f.Units, f.Seconds, f.MegabytesPerSecond);
}

}  // namespace

int main() {
    constexpr std::size_t kSmall = 64 * 1024;
    constexpr std::size_t kLarge = 8 * 1024 * 1024;
    constexpr std::size_t kPasses = 8;

    // 64 MB of either unit size, fed eight times: 512 MB a run.
    const auto small_stream = MakeStream(kSmall, 1024);
    const auto large_stream = MakeStream(kLarge, 8);
    // The rescanning loop reads an 8 MB unit ~1000 times over; two units keep it to seconds.
    const auto large_few = MakeStream(kLarge, 2);

    std::printf("4096-byte reads, 512 MB a run, best of 3 runs\n");
    const Figures small = Best(small_stream, kSmall, kPasses, Loop::Resume);
    Print("resumable, 64 KB units", small);
    const Figures large = Best(large_stream, kLarge, kPasses, Loop::Resume);
    Print("resumable, 8 MB units", large);
    std::printf("resumable 8 MB / 64 KB: %.2f\n", large.MegabytesPerSecond / small.MegabytesPerSecond);
    const Figures small_buffer = Best(small_stream, kSmall, kPasses, Loop::BufferOnly);
    Print("buffering only, 64 KB units", small_buffer);
    const Figures large_buffer = Best(large_stream, kLarge, kPasses, Loop::BufferOnly);
    Print("buffering only, 8 MB units", large_buffer);
    std::printf("buffering only 8 MB / 64 KB: %.2f\n\n", large_buffer.MegabytesPerSecond / small_buffer.MegabytesPerSecond);

    std::printf("full rescan from the first byte on every read\n");
    const Figures naive_small = Best(small_stream, kSmall, 1, Loop::Rescan);
    Print("full rescan, 64 KB units (64 MB)", naive_small);
    const Figures naive_large = Relay(large_few, kLarge, 1, Loop::Rescan);
    Print("full rescan, 8 MB units (16 MB, 1 run)", naive_large);
    std::printf("full rescan 8 MB / 64 KB: %.4f\n", naive_large.MegabytesPerSecond / naive_small.MegabytesPerSecond);
    std::printf("resumable / full rescan: %.1fx at 64 KB, %.0fx at 8 MB\n",
                small.MegabytesPerSecond / naive_small.MegabytesPerSecond,
                large.MegabytesPerSecond / naive_large.MegabytesPerSecond);
    return 0;
}
