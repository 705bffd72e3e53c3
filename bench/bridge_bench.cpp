// The service's costs, each measured beside a baseline in the same process run
// and printed as a ratio to it:
//   flood    throughput and CPU seconds per GB of a firehose of real H.264 units
//            through one plain stream and one option stream (the device writes
//            scrcpy's packet headers), against socat relaying the same bytes
//   pictures the delay of each picture at 30 frames per second, plain stream
//            against option stream: from the device's write to its last unit
//            at the client
//   slow     one stream flooding while its client reads 64 KiB every 10 ms, so
//            that most of the service's writes wait for room: delivered rate and
//            CPU per GB and per second, against socat
//   delay    per-unit delay p99 of 1 stream and of 200 streams at 4 Mbit/s each,
//            against the same paced writes through socat
//   sound    the service's CPU per stream of 20 streams on the viewer's
//            channel wire at a phone's pace (60 pictures a second), each with
//            its sound (an Opus packet every 20 ms) against the same without
//   idle     RSS per idle stream: 1,000 open streams, each getting one 200-byte unit a second
//   burst    what a stream keeps of an 8 MB unit once it is idle again
//   devices  GET /api/device rate under wrk at concurrency 1, 8 and 32, against a
//            client as lean as wrk that asks the same ADB server (Debian's adb, on a
//            private port) host:devices itself
// The scrcpy side is played by a fast fake ADB server (bench_adb); the device
// list uses the real ADB server with one simulated device attached.
//
// Environment: RELAY_BENCH_SERVICE  the command that runs the service, split at spaces
//                                   (default: the binary built here); a Windows build
//                                   runs as "wine path/scrcpy-relay.exe", with
//                                   WINEPREFIX naming a prefix whose Wine server is
//                                   up and warm (bench/wine_bench.sh sets one up)
//              RELAY_BENCH_BEFORE   another build's command, measured beside it in the
//                                   flood, slow, delay and devices sections, for a
//                                   before and after taken in the same run (the two
//                                   swap places from run to run)
//              RELAY_BENCH_RUNS     repetitions, summarised as median [min-max] (default 3)
//              RELAY_BENCH_STREAMS  streams of the delay section's many-stream run (default 200)
//              RELAY_BENCH_SOUND_STREAMS  streams of the sound section (default 20)
//              RELAY_BENCH_ONLY     comma-separated sections to run (default: all)
// Under Wine a socket lives in the Wine server, which also does the socket waits:
// its CPU is counted beside the service's wherever one build runs alone.
// Needs socat, wrk, adb and python3 (scripts/setup.sh test). Prints figures only.
#include "bench/bench_adb.hpp"
#include "bench/bench_net.hpp"
#include "bench/bench_video.hpp"
#include "app/scrcpy/packet_reader.hpp"
#include "tests/support/portable/scripted_server.hpp"
#include "tests/support/portable/ws_client.hpp"
#include "tests/support/posix/process.hpp"
#include "tests/support/posix/service.hpp"


#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <numeric>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace {

using bench::Clock;
using bench::Fd;
using Seconds = std::chrono::duration<double>;
using namespace std::chrono_literals;

constexpr auto kWarmUp = 500ms;
constexpr auto kFloodWindow = 3s;
constexpr auto kPacedRun = 4500ms;  // units completed in the first kWarmUp are not counted
constexpr auto kPacedRunOne = 10500ms;  // one stream: more units for a steady p99
constexpr double kPacedBitRate = 4e6;
std::size_t g_many_streams = 200;  // RELAY_BENCH_STREAMS
constexpr std::size_t kIdleStreams = 1000;
constexpr std::size_t kIdleUnitSize = 200;
constexpr auto kIdleRun = 5s;
constexpr std::size_t kBurstUnitSize = 8'000'000;
constexpr auto kBurstIdle = 1500ms;
constexpr std::size_t kOpeners = 16;  // streams opened side by side, each on its own serial
constexpr auto kDeviceWarmUp = 150ms;
constexpr std::chrono::seconds kDeviceWindow{1};  // wrk takes whole seconds
constexpr int kDeviceRounds = 4;
constexpr int kConcurrencies[] = {1, 8, 32};
constexpr std::size_t kRelayBuffer = 1 << 20;
constexpr std::size_t kSlowReadSize = 64 * 1024;
constexpr auto kSlowReadEvery = 10ms;
constexpr auto kSlowWarmUp = 1s;  // the socket buffers on the way fill up first
constexpr auto kSlowWindow = 4s;
constexpr auto kPictureInterval = std::chrono::microseconds(33'333);  // 30 frames per second
constexpr auto kPictureRun = 10500ms;
std::size_t g_sound_streams = 20;  // RELAY_BENCH_SOUND_STREAMS
constexpr auto kSoundPictureInterval = std::chrono::microseconds(16'667);  // 60 pictures a second
constexpr auto kSoundPacketInterval = 20ms;                              // one Opus packet of 960 samples
constexpr auto kSoundRun = 6s;

// Things the service did that a reader of the figures should know about.
std::vector<std::string> g_notes;
void Note(const std::string& text) { g_notes.push_back(text); }

std::string Env(const char* name, const std::string& fallback) {
    const char* value = std::getenv(name);
    return value && *value ? value : fallback;
}

// ---- Figures -------------------------------------------------------------

struct Figure {
    std::string unit;
    std::string goal;
    std::vector<double> values;
};

class Figures {
public:
    void Add(const std::string& name, double value, const std::string& unit, const std::string& goal = "") {
        auto [it, inserted] = figures_.try_emplace(name);
        if (inserted) order_.push_back(name);
        it->second.unit = unit;
        if (!goal.empty()) it->second.goal = goal;
        it->second.values.push_back(value);
    }

    void PrintSummary() const {
        std::printf("\nsummary over runs: median [min - max]\n");
        for (const std::string& name : order_) {
            const Figure& figure = figures_.at(name);
            std::vector<double> v = figure.values;
            std::sort(v.begin(), v.end());
            const double median = v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
            std::printf("  %-34s %10.3f [%.3f - %.3f] %-8s %s\n", name.c_str(), median, v.front(), v.back(),
                        figure.unit.c_str(), figure.goal.empty() ? "" : ("goal " + figure.goal).c_str());
        }
    }

private:
    std::map<std::string, Figure> figures_;
    std::vector<std::string> order_;
};

// ---- The video -----------------------------------------------------------

using bench::Bytes;
using bench::LoadVideo;
using bench::Video;

// A unit of `size` bytes: start code, a slice header byte, then bytes that hold no zero.
Bytes MakeUnit(std::size_t size, std::uint8_t header, unsigned seed) {
    Bytes unit(size);
    unit[3] = 1;
    unit[4] = header;
    std::minstd_rand random(seed);
    for (std::size_t i = 5; i < size; ++i) unit[i] = static_cast<std::uint8_t>(1 + random() % 255);
    return unit;
}

// ---- What the WebSocket client receives ------------------------------------

// Server frames parsed as they arrive, payloads left in place. Checks that every
// message is one expected unit, and stamps each message's arrival when asked.
class MessageReceiver : public bench::Receiver {
public:
    explicit MessageReceiver(std::vector<std::size_t> expected_sizes = {}, bool stamp = false,
                             bool record_sizes = false)
        : expected_(std::move(expected_sizes)), stamp_(stamp), record_sizes_(record_sizes) {
        if (stamp_) arrivals_.reserve(4096);
        if (record_sizes_) sizes_.reserve(4096);
    }

    void OnData(const std::uint8_t* data, std::size_t n, Clock::time_point now) override {
        while (n > 0) {
            if (!in_payload_) {
                const std::size_t take = std::min(header_need_ - header_have_, n);
                std::memcpy(header_.data() + header_have_, data, take);
                header_have_ += take;
                data += take;
                n -= take;
                if (header_have_ < header_need_) return;
                if (header_need_ == 2) {
                    const std::uint8_t length7 = header_[1] & 0x7f;
                    const std::size_t extra =
                        (length7 == 126 ? 2 : length7 == 127 ? 8 : 0) + ((header_[1] & 0x80) ? 4 : 0);
                    if (extra > 0) {
                        header_need_ += extra;
                        continue;
                    }
                }
                StartFrame(now);
                continue;
            }
            const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(payload_left_, n));
            payload_left_ -= take;
            frame_payload_ += take;
            data += take;
            n -= take;
            if (payload_left_ == 0) EndFrame(now);
        }
    }
    void OnEnd() override { ended_ = true; }

    std::uint64_t payload_bytes() const { return payload_bytes_.load(std::memory_order_relaxed); }
    std::uint64_t messages() const { return messages_.load(std::memory_order_relaxed); }
    bool ended() const { return ended_; }
    // Read once the reader is done with this stream (it ended or the reader stopped).
    const std::vector<Clock::time_point>& arrivals() const { return arrivals_; }
    const std::vector<std::size_t>& sizes() const { return sizes_; }
    std::string Problems() const {
        std::string problems;
        if (wrong_sizes_) problems += std::to_string(wrong_sizes_) + " messages were not the expected unit; ";
        if (other_) problems += std::to_string(other_) + " frames were not FIN binary; ";
        if (masked_) problems += std::to_string(masked_) + " frames were masked; ";
        if (close_frame_) problems += "a close frame arrived; ";
        return problems;
    }

private:
    void StartFrame(Clock::time_point now) {
        const std::uint8_t length7 = header_[1] & 0x7f;
        std::uint64_t length = length7;
        std::size_t length_bytes = length7 == 126 ? 2 : length7 == 127 ? 8 : 0;
        if (length_bytes > 0) {
            length = 0;
            for (std::size_t i = 0; i < length_bytes; ++i) length = (length << 8) | header_[2 + i];
            // The shortest length form is part of the wire format.
            if ((length_bytes == 2 && length < 126) || (length_bytes == 8 && length < 65536)) ++other_;
        }
        if (header_[1] & 0x80) ++masked_;
        opcode_byte_ = header_[0];
        payload_left_ = length;
        frame_payload_ = 0;
        header_have_ = 0;
        header_need_ = 2;
        in_payload_ = true;
        if (payload_left_ == 0) EndFrame(now);
    }

    void EndFrame(Clock::time_point now) {
        in_payload_ = false;
        if ((opcode_byte_ & 0x0f) == 8) {
            close_frame_ = true;
            return;
        }
        if (opcode_byte_ != 0x82) {
            ++other_;
            return;
        }
        if (!expected_.empty()) {
            if (frame_payload_ != expected_[expect_at_]) ++wrong_sizes_;
            expect_at_ = (expect_at_ + 1) % expected_.size();
        }
        if (stamp_) arrivals_.push_back(now);
        if (record_sizes_) sizes_.push_back(frame_payload_);
        payload_bytes_.store(payload_bytes_.load(std::memory_order_relaxed) + frame_payload_, std::memory_order_relaxed);
        messages_.store(messages_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    }

    std::vector<std::size_t> expected_;
    std::size_t expect_at_ = 0;
    bool stamp_;
    bool record_sizes_;
    std::vector<Clock::time_point> arrivals_;
    std::vector<std::size_t> sizes_;
    std::array<std::uint8_t, 14> header_{};
    std::size_t header_have_ = 0;
    std::size_t header_need_ = 2;
    bool in_payload_ = false;
    std::uint8_t opcode_byte_ = 0;
    std::uint64_t payload_left_ = 0;
    std::uint64_t frame_payload_ = 0;
    std::atomic<std::uint64_t> payload_bytes_{0};
    std::atomic<std::uint64_t> messages_{0};
    std::atomic<bool> ended_{false};
    std::uint64_t wrong_sizes_ = 0, other_ = 0, masked_ = 0;
    bool close_frame_ = false;
};

// Raw bytes out of the relay; `reads` keeps (bytes so far, time) of every read when asked.
class ByteReceiver : public bench::Receiver {
public:
    explicit ByteReceiver(bool record = false) : record_(record) {
        if (record_) reads_.reserve(4096);
    }
    void OnData(const std::uint8_t*, std::size_t n, Clock::time_point now) override {
        const std::uint64_t total = bytes_.load(std::memory_order_relaxed) + n;
        bytes_.store(total, std::memory_order_relaxed);
        if (record_) reads_.emplace_back(total, now);
    }
    void OnEnd() override { ended_ = true; }
    std::uint64_t bytes() const { return bytes_.load(std::memory_order_relaxed); }
    bool ended() const { return ended_; }
    const std::vector<std::pair<std::uint64_t, Clock::time_point>>& reads() const { return reads_; }

private:
    bool record_;
    std::atomic<std::uint64_t> bytes_{0};
    std::atomic<bool> ended_{false};
    std::vector<std::pair<std::uint64_t, Clock::time_point>> reads_;
};

template <class Done>
bool WaitFor(Done done, Clock::duration timeout, Clock::duration poll = 2ms) {
    const auto deadline = Clock::now() + timeout;
    while (!done()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(poll);
    }
    return true;
}

// ---- The service and the relay ------------------------------------------------

// A command that runs the service, split at spaces: a binary, or "wine path/scrcpy-relay.exe".
using Command = std::vector<std::string>;

Command g_service;
Command g_before;  // empty: no other build to measure beside it
int g_run = 0;

// Runs the two builds' measurements in turn, this build first on odd runs and
// the build before first on even ones, so that neither always follows the other.
template <class Result>
void InTurn(const std::function<Result(const Command&)>& measure, Result& after, std::optional<Result>& before) {
    if (!g_before.empty() && g_run % 2 == 0) before = measure(g_before);
    after = measure(g_service);
    if (!g_before.empty() && g_run % 2 == 1) before = measure(g_before);
}
std::string g_server_file;
std::string g_wine_prefix;  // the prefix of a Windows build's Wine server

Command SplitCommand(const std::string& line) {
    Command words;
    std::istringstream stream(line);
    for (std::string word; stream >> word;) words.push_back(word);
    return words;
}

std::string Join(const Command& command) {
    std::string line;
    for (const std::string& word : command) line += (line.empty() ? "" : " ") + word;
    return line;
}

// A Windows build, run under Wine.
bool IsWindows(const Command& command) {
    return std::any_of(command.begin(), command.end(), [](std::string word) {
        std::transform(word.begin(), word.end(), word.begin(), [](unsigned char c) { return std::tolower(c); });
        return word.size() > 4 && word.compare(word.size() - 4, 4, ".exe") == 0;
    });
}

// Under Wine, a socket lives in the Wine server, which also waits for every
// socket on the service's behalf: its CPU is part of the service's cost.
double WineServerCpuSeconds() {
    double total = 0;
    if (!g_wine_prefix.empty()) {
        for (pid_t pid : bench::WineServers(g_wine_prefix)) total += bench::CpuSeconds(pid);
    }
    return total;
}

// The processes that may hold a child's listening socket: its own, and under
// Wine the prefix's server.
std::vector<pid_t> Holders(pid_t child, bool windows) {
    std::vector<pid_t> pids = bench::ProcessTree(child);
    if (windows) {
        const std::vector<pid_t> servers = bench::WineServers(g_wine_prefix);
        pids.insert(pids.end(), servers.begin(), servers.end());
    }
    return pids;
}

// Starts a child that listens on a port it is given, and waits until it does. A
// port found free may be taken by another process before the child binds it
// (the machine is shared): the child then fails, and a new port is tried.
std::unique_ptr<test::ChildProcess> StartListening(
    const std::function<std::unique_ptr<test::ChildProcess>(unsigned short port)>& start, unsigned short& port,
    bool windows = false) {
    std::string failure;
    for (int attempt = 0; attempt < 5; ++attempt) {
        port = test::FreePort();
        auto child = start(port);
        const auto listening = [&] { return bench::Listening(Holders(child->pid(), windows), port); };
        // Looking for a Wine server reads every process's name: not too often.
        const bool up = WaitFor([&] { return listening() || child->Wait(0ms).has_value(); }, 20s, windows ? 50ms : 2ms);
        if (up && listening()) return child;
        failure = child->Stderr();
        child->Stop();
    }
    throw std::runtime_error("a child did not listen: " + failure);
}

class ServiceProcess {
public:
    explicit ServiceProcess(unsigned short adb_port, const Command& command = g_service)
        : windows_(IsWindows(command)) {
        process_ = StartListening(
            [&](unsigned short port) {
                auto child = std::make_unique<test::ChildProcess>(
                    command,
                    test::ChildProcess::Environment{{"SERVER_ADDRESS", "127.0.0.1:" + std::to_string(port)},
                                                    {"ADB_HOST", "127.0.0.1"},
                                                    {"ADB_PORT", std::to_string(adb_port)},
                                                    {"SCRCPY_SERVER_SOURCE", g_server_file}});
                // A Wine process that gets SIGTERM runs Wine's own exit path,
                // which now and then kills Wine 8's server; the service handles
                // no signals, so either ends it alike.
                if (windows_) child->SetStopSignal(SIGKILL);
                return child;
            },
            port_, windows_);
    }
    ~ServiceProcess() {
        if (auto status = process_->Wait(0ms)) Note("the service exited by itself with status " + std::to_string(*status));
        process_->Stop();
        const std::string errors = process_->Stderr();
        if (!errors.empty()) Note("service stderr: " + errors.substr(0, 400));
    }

    unsigned short port() const { return port_; }
    pid_t pid() const { return process_->pid(); }
    bool windows() const { return windows_; }
    std::string Stdout() const { return process_->Stdout(); }
    // The service's processes (one, unless Wine started helpers beside it).
    double CpuSeconds() const {
        double total = 0;
        for (pid_t pid : bench::ProcessTree(pid())) total += bench::CpuSeconds(pid);
        return total;
    }

private:
    bool windows_;
    unsigned short port_ = 0;
    std::unique_ptr<test::ChildProcess> process_;
};

// socat relaying every connection on its port to the sink port, with a 1 MiB buffer.
class SocatRelay {
public:
    explicit SocatRelay(unsigned short sink_port) {
        process_ = StartListening(
            [&](unsigned short port) {
                return std::make_unique<test::ChildProcess>(std::vector<std::string>{
                    "socat", "-b" + std::to_string(kRelayBuffer),
                    "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr,fork,nodelay",
                    "TCP:127.0.0.1:" + std::to_string(sink_port) + ",nodelay"});
            },
            port_);
    }
    unsigned short port() const { return port_; }
    // CPU time of the relaying children (one per connection) so far.
    double CpuSeconds() const {
        double total = 0;
        for (pid_t child : bench::Children(process_->pid())) total += bench::CpuSeconds(child);
        return total;
    }

private:
    unsigned short port_ = 0;
    std::unique_ptr<test::ChildProcess> process_;
};

// One stream through the service: the WebSocket client and the device's side.
struct Stream {
    Fd client;
    std::string leftover;  // bytes read past the handshake answer
    bench::BenchAdb::Launch launch;
};

// What the viewer's default preset asks for: any option makes an option stream.
constexpr std::string_view kOptionQuery = "?max_size=0&video_bit_rate=8000000&max_fps=60";

// The upgrade of GET /websocket/{serial}{query}, with `protocol` offered when
// given (and then required of the answer), up to the server's launch.
Stream Upgrade(unsigned short port, bench::BenchAdb& adb, const std::string& serial, const std::string& query,
               std::string_view protocol = {}) {
    Stream stream;
    stream.client = bench::ConnectLoopback(port);
    const std::string offer = protocol.empty() ? "" : "Sec-WebSocket-Protocol: " + std::string(protocol) + "\r\n";
    const std::string request = "GET /websocket/" + serial + query + " HTTP/1.1\r\n" + test::UpgradeHeaders(port) +
                                offer + "\r\n";
    if (!bench::WriteAll(stream.client.get(), request.data(), request.size())) throw std::runtime_error("handshake write");
    std::string answer;
    char chunk[1024];
    std::size_t end;
    while ((end = answer.find("\r\n\r\n")) == std::string::npos) {
        const ssize_t n = ::read(stream.client.get(), chunk, sizeof chunk);
        if (n <= 0) throw std::runtime_error("handshake: connection ended: " + answer);
        answer.append(chunk, static_cast<std::size_t>(n));
    }
    if (answer.rfind("HTTP/1.1 101", 0) != 0) throw std::runtime_error("handshake refused: " + answer.substr(0, end));
    if (!protocol.empty() && answer.find(protocol) == std::string::npos) {
        throw std::runtime_error("the channel wire refused: " + answer.substr(0, end));
    }
    stream.leftover = answer.substr(end + 4);
    auto launch = adb.WaitLaunch(serial, 20s);
    if (!launch) throw std::runtime_error("the service did not launch the scrcpy server for " + serial);
    stream.launch = std::move(*launch);
    return stream;
}

// A plain stream, or with `options` an option stream, whose device writes packets.
Stream OpenStream(unsigned short port, bench::BenchAdb& adb, const std::string& serial, bool options = false) {
    Stream stream = Upgrade(port, adb, serial, options ? std::string(kOptionQuery) : "");
    if (stream.launch.frame_meta != options) {
        throw std::runtime_error(std::string("the service launched ") + (options ? "an option" : "a plain") +
                                 " stream " + (options ? "without" : "with") + " packet headers");
    }
    return stream;
}

// Opens `count` streams, kOpeners at a time on serials of their own.
std::vector<Stream> OpenStreams(unsigned short port, bench::BenchAdb& adb, std::size_t count) {
    std::vector<Stream> streams(count);
    std::vector<std::thread> openers;
    std::atomic<bool> failed{false};
    std::string failure;
    std::mutex failure_mutex;
    for (std::size_t t = 0; t < std::min(kOpeners, count); ++t) {
        openers.emplace_back([&, t] {
            const std::string serial = "bench-" + std::to_string(t + 1);
            for (std::size_t i = t; i < count && !failed; i += kOpeners) {
                try {
                    streams[i] = OpenStream(port, adb, serial);
                } catch (const std::exception& e) {
                    std::lock_guard lock(failure_mutex);
                    failure = e.what();
                    failed = true;
                }
            }
        });
    }
    for (auto& opener : openers) opener.join();
    if (failed) throw std::runtime_error("opening streams: " + failure);
    return streams;
}

void ReadLeftover(Stream& stream, bench::Receiver& receiver) {
    if (!stream.leftover.empty()) {
        receiver.OnData(reinterpret_cast<const std::uint8_t*>(stream.leftover.data()), stream.leftover.size(),
                        Clock::now());
    }
}

// Ends streams from the device side and checks that the service closes each client.
void EndStreams(std::vector<Stream>& streams, const std::vector<const MessageReceiver*>& receivers,
                const std::string& phase) {
    for (Stream& stream : streams) bench::ShutdownWrite(stream.launch.video.get());
    const bool closed =
        WaitFor([&] { return std::all_of(receivers.begin(), receivers.end(), [](auto* r) { return r->ended(); }); }, 5s);
    if (!closed) Note(phase + ": the service did not close every WebSocket within 5 s after the video ended");
    for (const MessageReceiver* receiver : receivers) {
        if (std::string problems = receiver->Problems(); !problems.empty()) {
            Note(phase + ": " + problems);
            break;
        }
    }
}

// ---- Sections --------------------------------------------------------------

// Bytes through one stream over a window, and the CPU the bridge took for them.
struct Flow {
    double megabytes_per_second = 0;
    double cpu_seconds_per_gigabyte = 0;
    double cpu_seconds_per_second = 0;
    // A Windows build's Wine server, which does its socket waits (0 otherwise).
    double wine_cpu_seconds_per_gigabyte = 0;
    double wine_cpu_seconds_per_second = 0;
};

// Writes `bytes` over and over as fast as the receiver takes them until told to stop.
std::thread FloodSource(int fd, const Bytes& bytes, const std::atomic<bool>& stop) {
    return std::thread([fd, &bytes, &stop] {
        while (!stop) {
            if (!bench::WriteAll(fd, bytes.data(), bytes.size())) break;
        }
    });
}

Flow MeasureFlow(const std::function<std::uint64_t()>& bytes, const std::function<double()>& cpu,
                 const std::function<double()>& wine_cpu, Clock::duration warm_up = kWarmUp,
                 Clock::duration window = kFloodWindow) {
    std::this_thread::sleep_for(warm_up);
    const auto t0 = Clock::now();
    const std::uint64_t b0 = bytes();
    const double c0 = cpu(), w0 = wine_cpu();
    std::this_thread::sleep_for(window);
    const double c1 = cpu(), w1 = wine_cpu();
    const std::uint64_t b1 = bytes();
    const double seconds = Seconds(Clock::now() - t0).count();
    const double gigabytes = static_cast<double>(b1 - b0) / 1e9;
    const auto per_gigabyte = [&](double cpu_seconds) { return gigabytes > 0 ? cpu_seconds / gigabytes : 0; };
    return Flow{static_cast<double>(b1 - b0) / 1e6 / seconds, per_gigabyte(c1 - c0), (c1 - c0) / seconds,
                per_gigabyte(w1 - w0), (w1 - w0) / seconds};
}

double NoCpu() { return 0; }

// A client that reads at most kSlowReadSize bytes every kSlowReadEvery, as a
// browser on a slow link would, until told to hurry; then as fast as it can,
// until the stream ends.
class SlowReader {
public:
    SlowReader(int fd, bench::Receiver& receiver) : thread_([this, fd, &receiver] { Run(fd, receiver); }) {}
    ~SlowReader() {
        Hurry();
        thread_.join();
    }
    void Hurry() { hurry_ = true; }

private:
    void Run(int fd, bench::Receiver& receiver) {
        bench::SetBlocking(fd);
        // A fixed receive buffer that holds more than one read: left to the
        // system's tuning, a slowly read socket's buffer may stay smaller than
        // a read, and the rate would depend on that.
        bench::SetReceiveBuffer(fd, static_cast<int>(4 * kSlowReadSize));
        std::vector<std::uint8_t> buffer(256 * 1024);
        auto next = Clock::now();
        for (;;) {
            std::size_t size = buffer.size();
            if (!hurry_) {
                std::this_thread::sleep_until(next);
                // A reader that woke late catches up by a few reads, not by a burst.
                next = std::max(next + kSlowReadEvery, Clock::now() - 4 * kSlowReadEvery);
                size = kSlowReadSize;
            }
            const ssize_t n = ::read(fd, buffer.data(), size);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            receiver.OnData(buffer.data(), static_cast<std::size_t>(n), Clock::now());
        }
        receiver.OnEnd();
    }

    std::atomic<bool> hurry_{false};
    std::thread thread_;
};

// One stream of the looped video through a build of the service, its device
// writing as fast as the service reads. The client reads as data arrives, or
// slowly (`slow`), so that most of the service's writes wait for room.
Flow FloodService(const Video& video, const Command& command, bool options, bool slow) {
    bench::BenchAdb adb;
    ServiceProcess service(adb.port(), command);
    std::vector<Stream> streams;
    streams.push_back(OpenStream(service.port(), adb, "bench-1", options));
    MessageReceiver receiver(video.sizes);
    ReadLeftover(streams[0], receiver);
    std::unique_ptr<bench::ReaderThread> reader;
    std::unique_ptr<SlowReader> slow_reader;
    if (slow) {
        slow_reader = std::make_unique<SlowReader>(streams[0].client.get(), receiver);
    } else {
        reader = std::make_unique<bench::ReaderThread>();
        reader->Add(streams[0].client.get(), &receiver);
    }
    std::atomic<bool> stop{false};
    const Bytes loop = video.Loop(options);
    std::thread source = FloodSource(streams[0].launch.video.get(), loop, stop);
    const auto wine_cpu = service.windows() ? std::function<double()>(WineServerCpuSeconds) : NoCpu;
    const Flow flow = MeasureFlow([&] { return receiver.payload_bytes(); }, [&] { return service.CpuSeconds(); },
                                  wine_cpu, slow ? kSlowWarmUp : kWarmUp, slow ? kSlowWindow : kFloodWindow);
    stop = true;
    if (slow_reader) slow_reader->Hurry();
    source.join();
    EndStreams(streams, {&receiver}, std::string(slow ? "slow reader" : "flood") + (options ? ", option stream" : ""));
    return flow;
}

// The same bytes through socat.
Flow FloodRelay(const Video& video, bool slow) {
    auto sink = bench::ListenLoopback();
    SocatRelay relay(sink.port);
    Fd source_fd = bench::ConnectLoopback(relay.port());
    Fd sink_fd = bench::Accept(sink.fd.get());
    ByteReceiver receiver;
    std::unique_ptr<bench::ReaderThread> reader;
    std::unique_ptr<SlowReader> slow_reader;
    if (slow) {
        slow_reader = std::make_unique<SlowReader>(sink_fd.get(), receiver);
    } else {
        reader = std::make_unique<bench::ReaderThread>();
        reader->Add(sink_fd.get(), &receiver);
    }
    std::atomic<bool> stop{false};
    std::thread source = FloodSource(source_fd.get(), video.bytes, stop);
    const Flow flow = MeasureFlow([&] { return receiver.bytes(); }, [&] { return relay.CpuSeconds(); }, NoCpu,
                                  slow ? kSlowWarmUp : kWarmUp, slow ? kSlowWindow : kFloodWindow);
    stop = true;
    if (slow_reader) slow_reader->Hurry();
    source.join();
    bench::ShutdownWrite(source_fd.get());
    WaitFor([&] { return receiver.ended(); }, 5s);
    return flow;
}

// A plain stream and an option stream of this build (and of the build before,
// when given), each alone, against socat.
void FloodSection(const Video& video, Figures& figures) {
    Flow plain, option;
    std::optional<Flow> before_plain, before_option;
    InTurn<Flow>([&](const Command& command) { return FloodService(video, command, false, false); }, plain,
                 before_plain);
    InTurn<Flow>([&](const Command& command) { return FloodService(video, command, true, false); }, option,
                 before_option);
    const Flow relay = FloodRelay(video, false);
    const auto print = [&](const char* name, const Flow& flow) {
        std::printf("  flood, %-18s service %8.1f MB/s   relay %8.1f MB/s   ratio %.3f\n", name,
                    flow.megabytes_per_second, relay.megabytes_per_second,
                    flow.megabytes_per_second / relay.megabytes_per_second);
        std::printf("  CPU per GB, %-13s service %8.3f s      relay %8.3f s      ratio %.3f", name,
                    flow.cpu_seconds_per_gigabyte, relay.cpu_seconds_per_gigabyte,
                    flow.cpu_seconds_per_gigabyte / relay.cpu_seconds_per_gigabyte);
        if (flow.wine_cpu_seconds_per_gigabyte > 0) {
            std::printf("   (and the Wine server %.3f s)", flow.wine_cpu_seconds_per_gigabyte);
        }
        std::printf("\n");
    };
    print("plain stream", plain);
    print("option stream", option);
    if (before_plain) {
        print("before plain", *before_plain);
        print("before option", *before_option);
    }
    figures.Add("flood service MB/s", plain.megabytes_per_second, "MB/s");
    figures.Add("flood relay MB/s", relay.megabytes_per_second, "MB/s");
    figures.Add("flood ratio", plain.megabytes_per_second / relay.megabytes_per_second, "x relay", ">= 0.80");
    figures.Add("CPU per GB service", plain.cpu_seconds_per_gigabyte, "s/GB", "<= 0.55");
    figures.Add("CPU per GB relay", relay.cpu_seconds_per_gigabyte, "s/GB");
    figures.Add("CPU per GB ratio", plain.cpu_seconds_per_gigabyte / relay.cpu_seconds_per_gigabyte, "x relay");
    figures.Add("flood option MB/s", option.megabytes_per_second, "MB/s");
    figures.Add("flood option ratio", option.megabytes_per_second / relay.megabytes_per_second, "x relay");
    figures.Add("CPU per GB option", option.cpu_seconds_per_gigabyte, "s/GB");
    figures.Add("CPU per GB option/plain", option.cpu_seconds_per_gigabyte / plain.cpu_seconds_per_gigabyte, "x");
    if (plain.wine_cpu_seconds_per_gigabyte > 0) {
        figures.Add("CPU per GB Wine server", plain.wine_cpu_seconds_per_gigabyte, "s/GB");
        figures.Add("CPU per GB Wine server option", option.wine_cpu_seconds_per_gigabyte, "s/GB");
    }
    if (before_plain) {
        figures.Add("flood before MB/s", before_plain->megabytes_per_second, "MB/s");
        figures.Add("flood before option MB/s", before_option->megabytes_per_second, "MB/s");
        figures.Add("CPU per GB before", before_plain->cpu_seconds_per_gigabyte, "s/GB");
        figures.Add("CPU per GB before option", before_option->cpu_seconds_per_gigabyte, "s/GB");
        if (before_plain->wine_cpu_seconds_per_gigabyte > 0) {
            figures.Add("CPU per GB before Wine server", before_plain->wine_cpu_seconds_per_gigabyte, "s/GB");
            figures.Add("CPU per GB before Wine server option", before_option->wine_cpu_seconds_per_gigabyte,
                        "s/GB");
        }
    }
}

// One plain stream whose client reads slowly, through this build, the build
// before (when given) and socat, each alone.
void SlowSection(const Video& video, Figures& figures) {
    Flow after;
    std::optional<Flow> before;
    InTurn<Flow>([&](const Command& command) { return FloodService(video, command, false, true); }, after, before);
    const Flow relay = FloodRelay(video, true);
    const auto print = [&](const char* name, const Flow& flow) {
        std::printf("  slow reader, %-12s %6.2f MB/s delivered   CPU %.3f s/GB, %.1f ms/s", name,
                    flow.megabytes_per_second, flow.cpu_seconds_per_gigabyte, flow.cpu_seconds_per_second * 1e3);
        if (flow.wine_cpu_seconds_per_second > 0) {
            std::printf("   Wine server %.3f s/GB, %.1f ms/s", flow.wine_cpu_seconds_per_gigabyte,
                        flow.wine_cpu_seconds_per_second * 1e3);
        }
        std::printf("\n");
    };
    print("service", after);
    if (before) print("before", *before);
    print("relay", relay);
    const auto add = [&](const std::string& name, const Flow& flow) {
        figures.Add("slow " + name + " MB/s", flow.megabytes_per_second, "MB/s");
        figures.Add("slow " + name + " CPU per GB", flow.cpu_seconds_per_gigabyte, "s/GB");
        figures.Add("slow " + name + " CPU per s", flow.cpu_seconds_per_second * 1e3, "ms/s");
        if (flow.wine_cpu_seconds_per_second > 0) {
            figures.Add("slow " + name + " Wine server per GB", flow.wine_cpu_seconds_per_gigabyte, "s/GB");
            figures.Add("slow " + name + " Wine server per s", flow.wine_cpu_seconds_per_second * 1e3, "ms/s");
        }
    };
    add("service", after);
    if (before) {
        add("before", *before);
        figures.Add("slow CPU per GB after/before",
                    (after.cpu_seconds_per_gigabyte + after.wine_cpu_seconds_per_gigabyte) /
                        (before->cpu_seconds_per_gigabyte + before->wine_cpu_seconds_per_gigabyte),
                    "x");
    }
    add("relay", relay);
}

struct Delays {
    std::size_t counted = 0;
    double p50 = 0, p90 = 0, p99 = 0, max = 0;
    double cpu_per_unit_us = 0;  // the bridge's CPU over the paced run, per unit written
    double wine_cpu_per_unit_us = 0;  // a Windows build's Wine server's, likewise
};

Delays Summarise(std::vector<double> delays) {
    Delays result;
    result.counted = delays.size();
    if (delays.empty()) return result;
    std::sort(delays.begin(), delays.end());
    const auto at = [&](double q) {
        return delays[std::min(delays.size() - 1, static_cast<std::size_t>(q * static_cast<double>(delays.size())))];
    };
    result.p50 = at(0.50);
    result.p90 = at(0.90);
    result.p99 = at(0.99);
    result.max = delays.back();
    return result;
}

double Milliseconds(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Paced sources for `count` streams over the video, each starting at its own
// unit and phase so that key frames do not line up.
std::vector<bench::PacedSource> VideoSources(const Video& video, std::size_t count) {
    std::vector<bench::PacedSource> sources(count);
    for (std::size_t s = 0; s < count; ++s) {
        const std::size_t first = (s * 37) % video.sizes.size();
        sources[s].unit = [&video, first](std::size_t k) { return video.Unit(first + k); };
        sources[s].bits_per_second = kPacedBitRate;
        sources[s].phase = std::chrono::microseconds(s * 5000 / std::max<std::size_t>(count, 1));
    }
    return sources;
}

std::vector<std::size_t> ExpectedSizes(const Video& video, std::size_t first) {
    std::vector<std::size_t> sizes;
    for (std::size_t k = 0; k < video.sizes.size(); ++k) sizes.push_back(video.sizes[(first + k) % video.sizes.size()]);
    return sizes;
}

// The service's side of a paced run: `count` streams, each paced source
// writing into a stream's video connection, each client counting its messages.
class PacedService {
public:
    PacedService(const Video& video, std::size_t count, bench::ReaderThread& reader, const Command& command)
        : service_(adb_.port(), command), streams_(OpenStreams(service_.port(), adb_, count)), sources_(VideoSources(video, count)) {
        for (std::size_t s = 0; s < count; ++s) {
            receivers_.push_back(
                std::make_unique<MessageReceiver>(ExpectedSizes(video, (s * 37) % video.sizes.size()), true));
            views_.push_back(receivers_.back().get());
            ReadLeftover(streams_[s], *receivers_[s]);
            reader.Add(streams_[s].client.get(), receivers_[s].get());
            sources_[s].fd = streams_[s].launch.video.get();
        }
    }

    std::vector<bench::PacedSource>& sources() { return sources_; }
    double CpuSeconds() const { return service_.CpuSeconds(); }
    double WineCpuSeconds() const { return service_.windows() ? WineServerCpuSeconds() : 0; }

    // After the pacing: waits for every completed unit (a service that fell
    // behind catches up here).
    void WaitDelivered(const std::string& phase) {
        std::size_t written = 0;
        for (auto& source : sources_) written += source.units;
        auto delivered = [&] {
            std::size_t total = 0;
            for (auto& receiver : receivers_) total += receiver->messages();
            return total;
        };
        WaitFor([&] { return delivered() >= written; }, 30s);
        if (delivered() < written) {
            Note(phase + ": " + std::to_string(written - delivered()) + " of " + std::to_string(written) +
                 " completed units did not reach the client");
        }
    }
    void End(const std::string& phase) {
        WaitDelivered(phase);
        EndStreams(streams_, views_, phase);
    }

    // Once the reader has stopped: unit m's delay runs from the write that brought unit m + 1's start code.
    std::vector<double> Delays(Clock::time_point start) const {
        std::vector<double> delays;
        for (std::size_t s = 0; s < sources_.size(); ++s) {
            const auto& arrivals = receivers_[s]->arrivals();
            const auto& stamps = sources_[s].stamps;
            for (std::size_t m = 0; m < arrivals.size() && m + 1 < stamps.size(); ++m) {
                if (stamps[m + 1] - start < kWarmUp) continue;
                delays.push_back(Milliseconds(arrivals[m] - stamps[m + 1]));
            }
        }
        return delays;
    }

private:
    bench::BenchAdb adb_;
    ServiceProcess service_;
    std::vector<Stream> streams_;
    std::vector<bench::PacedSource> sources_;
    std::vector<std::unique_ptr<MessageReceiver>> receivers_;
    std::vector<const MessageReceiver*> views_;
};

// The same pacing through socat: a start code's way from the source's write to
// the sink's read that completes it.
class PacedRelay {
public:
    PacedRelay(const Video& video, std::size_t count, bench::ReaderThread& reader)
        : sink_(bench::ListenLoopback()), relay_(sink_.port), sources_(VideoSources(video, count)) {
        for (std::size_t s = 0; s < count; ++s) {
            source_fds_.push_back(bench::ConnectLoopback(relay_.port()));
            sink_fds_.push_back(bench::Accept(sink_.fd.get()));
            receivers_.push_back(std::make_unique<ByteReceiver>(true));
            reader.Add(sink_fds_.back().get(), receivers_.back().get());
            sources_[s].fd = source_fds_.back().get();
        }
    }

    std::vector<bench::PacedSource>& sources() { return sources_; }
    double CpuSeconds() const { return relay_.CpuSeconds(); }
    double WineCpuSeconds() const { return 0; }

    void WaitDelivered(const std::string&) {
        for (std::size_t s = 0; s < sources_.size(); ++s) {
            const std::uint64_t need = sources_[s].bytes + 4;
            WaitFor([&] { return receivers_[s]->bytes() >= need; }, 30s);
        }
    }
    void End() {
        WaitDelivered("");
        for (std::size_t s = 0; s < sources_.size(); ++s) bench::ShutdownWrite(source_fds_[s].get());
        WaitFor([&] { return std::all_of(receivers_.begin(), receivers_.end(), [](auto& r) { return r->ended(); }); },
                5s);
    }

    std::vector<double> Delays(Clock::time_point start) const {
        std::vector<double> delays;
        for (std::size_t s = 0; s < sources_.size(); ++s) {
            const auto& reads = receivers_[s]->reads();
            const auto& paced = sources_[s];
            std::size_t read = 0;
            for (std::size_t k = 1; k < paced.stamps.size(); ++k) {
                const std::uint64_t needed = paced.offsets[k] + 4;
                while (read < reads.size() && reads[read].first < needed) ++read;
                if (read == reads.size()) break;
                if (paced.stamps[k] - start < kWarmUp) continue;
                delays.push_back(Milliseconds(reads[read].second - paced.stamps[k]));
            }
        }
        return delays;
    }

private:
    bench::ListenSocket sink_;
    SocatRelay relay_;
    std::vector<Fd> source_fds_, sink_fds_;
    std::vector<bench::PacedSource> sources_;
    std::vector<std::unique_ptr<ByteReceiver>> receivers_;
};

std::size_t UnitsWritten(const std::vector<bench::PacedSource>& sources) {
    std::size_t written = 0;
    for (const auto& source : sources) written += source.units;
    return written;
}

// Paces the streams of one side (a PacedService or a PacedRelay), made by
// `make`, alone. Its CPU counts until every unit has arrived, so a side that
// fell behind pays for what it did late.
template <class Side>
Delays PaceAlone(const std::function<std::unique_ptr<Side>(bench::ReaderThread&)>& make, const std::string& phase) {
    auto reader = std::make_unique<bench::ReaderThread>();
    std::unique_ptr<Side> side = make(*reader);
    const auto start = Clock::now() + 50ms;
    const double cpu_before = side->CpuSeconds(), wine_before = side->WineCpuSeconds();
    bench::Pace(side->sources(), start, kPacedRun);
    side->WaitDelivered(phase);
    const double cpu = side->CpuSeconds() - cpu_before, wine = side->WineCpuSeconds() - wine_before;
    if constexpr (std::is_same_v<Side, PacedService>) {
        side->End(phase);
    } else {
        side->End();
    }
    reader.reset();
    Delays result = Summarise(side->Delays(start));
    const double units = static_cast<double>(std::max<std::size_t>(UnitsWritten(side->sources()), 1));
    result.cpu_per_unit_us = cpu * 1e6 / units;
    result.wine_cpu_per_unit_us = wine * 1e6 / units;
    return result;
}

void PrintDelays(const std::string& name, const std::string& goal, const Delays& service, const Delays& relay,
                 Figures& figures, const std::string& side = "service") {
    std::printf("  delay p99, %-14s %-7s %8.3f ms     relay %8.3f ms     ratio %.3f   (p50 %.3f / %.3f ms, "
                "%zu / %zu units, CPU per unit %.1f / %.1f us",
                name.c_str(), side.c_str(), service.p99, relay.p99, service.p99 / relay.p99, service.p50, relay.p50,
                service.counted, relay.counted, service.cpu_per_unit_us, relay.cpu_per_unit_us);
    if (service.wine_cpu_per_unit_us > 0) std::printf(", and the Wine server %.1f us", service.wine_cpu_per_unit_us);
    std::printf(")\n");
    const std::string prefix = "delay p99 " + name + (side == "service" ? "" : " " + side);
    figures.Add(prefix + (side == "service" ? " service" : ""), service.p99, "ms");
    if (side == "service") figures.Add(prefix + " relay", relay.p99, "ms");
    figures.Add(prefix + " ratio", service.p99 / relay.p99, "x relay", side == "service" ? goal : "");
    const std::string cpu = "delay CPU " + name + " " + side;
    figures.Add(cpu, service.cpu_per_unit_us, "us/unit");
    if (service.wine_cpu_per_unit_us > 0) figures.Add(cpu + " Wine server", service.wine_cpu_per_unit_us, "us/unit");
}

// One stream through the service (and through the build before, when given)
// and one through socat at the same time, from the same pacer: every hiccup
// of a shared machine falls on all alike. Their load (4 Mbit/s each) is too
// small to disturb each other. A Wine server's CPU is shared here, so it is
// left out.
constexpr auto kOneStreamStagger = std::chrono::microseconds(1900);

void DelayOneStream(const Video& video, Figures& figures) {
    auto reader = std::make_unique<bench::ReaderThread>();
    PacedService service(video, 1, *reader, g_service);
    PacedRelay relay(video, 1, *reader);
    std::unique_ptr<PacedService> before;
    if (!g_before.empty()) before = std::make_unique<PacedService>(video, 1, *reader, g_before);
    std::vector<bench::PacedSource> sources{service.sources()[0], relay.sources()[0]};
    if (before) sources.push_back(before->sources()[0]);
    // Each writes at its own moment, a third of a unit's time apart (the clip's
    // units average 2.9 KB, 5.7 ms at 4 Mbit/s). Of writes due together, the
    // first would also pay for waking the pacer and the reader: one build
    // against itself measured a p99 30 % higher in the first place. Even so the
    // first place costs a little, so the two builds swap places from run to run.
    for (std::size_t i = 1; i < sources.size(); ++i) sources[i].phase += kOneStreamStagger * static_cast<long>(i);
    if (before && g_run % 2 == 0) std::swap(sources[0].phase, sources[2].phase);
    const auto start = Clock::now() + 50ms;
    const double service_cpu_before = service.CpuSeconds(), relay_cpu_before = relay.CpuSeconds();
    const double before_cpu_before = before ? before->CpuSeconds() : 0;
    bench::Pace(sources, start, kPacedRunOne);
    const double service_cpu = service.CpuSeconds() - service_cpu_before;
    const double relay_cpu = relay.CpuSeconds() - relay_cpu_before;
    const double before_cpu = before ? before->CpuSeconds() - before_cpu_before : 0;
    service.sources()[0] = std::move(sources[0]);
    relay.sources()[0] = std::move(sources[1]);
    if (before) before->sources()[0] = std::move(sources[2]);
    service.End("delay, 1 stream");
    relay.End();
    if (before) before->End("delay, 1 stream, before");
    reader.reset();
    const auto per_unit = [](double cpu, const std::vector<bench::PacedSource>& written) {
        return cpu * 1e6 / static_cast<double>(std::max<std::size_t>(UnitsWritten(written), 1));
    };
    Delays service_delays = Summarise(service.Delays(start));
    Delays relay_delays = Summarise(relay.Delays(start));
    service_delays.cpu_per_unit_us = per_unit(service_cpu, service.sources());
    relay_delays.cpu_per_unit_us = per_unit(relay_cpu, relay.sources());
    PrintDelays("1 x 4 Mbit/s", "<= 1.3", service_delays, relay_delays, figures);
    if (before) {
        Delays before_delays = Summarise(before->Delays(start));
        before_delays.cpu_per_unit_us = per_unit(before_cpu, before->sources());
        PrintDelays("1 x 4 Mbit/s", "", before_delays, relay_delays, figures, "before");
    }
}

// 200 streams load the machine, so each side runs alone.
void DelayManyStreams(const Video& video, Figures& figures) {
    const std::string name = std::to_string(g_many_streams) + " x 4 Mbit/s";
    const auto service_of = [&](const Command& command) {
        return std::function<std::unique_ptr<PacedService>(bench::ReaderThread&)>(
            [&video, command](bench::ReaderThread& reader) {
                return std::make_unique<PacedService>(video, g_many_streams, reader, command);
            });
    };
    Delays service;
    std::optional<Delays> before;
    InTurn<Delays>(
        [&](const Command& command) {
            return PaceAlone<PacedService>(service_of(command),
                                           "delay, " + name + (command == g_service ? "" : ", before"));
        },
        service, before);
    const Delays relay = PaceAlone<PacedRelay>(
        [&video](bench::ReaderThread& reader) { return std::make_unique<PacedRelay>(video, g_many_streams, reader); },
        "delay, " + name);
    PrintDelays(name, "<= 1.5", service, relay, figures);
    if (before) PrintDelays(name, "", *before, relay, figures, "before");
}

// A plain stream and an option stream of one service, each written a picture
// every kPictureInterval by one pacer (the option stream half an interval
// later). A picture's delay runs from just before its write to the client's
// read that completes its last unit; on a plain stream that unit ends only
// when the next picture's start code arrives.
void PictureSection(const Video& video, Figures& figures) {
    bench::BenchAdb adb;
    ServiceProcess service(adb.port());
    std::vector<Stream> streams;
    streams.push_back(OpenStream(service.port(), adb, "bench-1", false));
    streams.push_back(OpenStream(service.port(), adb, "bench-2", true));
    std::vector<std::vector<Bytes>> pictures(streams.size());
    std::vector<std::unique_ptr<MessageReceiver>> receivers;
    std::vector<const MessageReceiver*> views;
    auto reader = std::make_unique<bench::ReaderThread>();
    std::vector<bench::PacedSource> sources(streams.size());
    for (std::size_t s = 0; s < streams.size(); ++s) {
        const bool frame_meta = streams[s].launch.frame_meta;
        for (std::size_t k = 0; k < video.pictures.size(); ++k) pictures[s].push_back(video.PictureBytes(k, frame_meta));
        receivers.push_back(std::make_unique<MessageReceiver>(video.sizes, true));
        views.push_back(receivers.back().get());
        ReadLeftover(streams[s], *receivers[s]);
        reader->Add(streams[s].client.get(), receivers[s].get());
        sources[s].fd = streams[s].launch.video.get();
        sources[s].unit = [&list = pictures[s]](std::size_t k) { return std::span<const std::uint8_t>(list[k % list.size()]); };
        sources[s].interval = kPictureInterval;
        sources[s].phase = kPictureInterval * static_cast<long>(s) / 2;
        sources[s].end_with_start_code = !frame_meta;
    }
    const auto start = Clock::now() + 50ms;
    bench::Pace(sources, start, kPictureRun);
    // The message that completes picture k on each stream.
    std::vector<std::vector<std::size_t>> last_message(streams.size());
    for (std::size_t s = 0; s < streams.size(); ++s) {
        std::size_t messages = 0;
        for (std::size_t k = 0; k < sources[s].units; ++k) {
            messages += video.pictures[k % video.pictures.size()].units;
            last_message[s].push_back(messages - 1);
        }
    }
    const bool all = WaitFor(
        [&] {
            for (std::size_t s = 0; s < streams.size(); ++s) {
                if (!last_message[s].empty() && receivers[s]->messages() <= last_message[s].back()) return false;
            }
            return true;
        },
        3s);
    if (!all) Note("pictures: not every picture written reached its client");
    EndStreams(streams, views, "pictures");
    reader.reset();
    std::vector<Delays> delays;
    for (std::size_t s = 0; s < streams.size(); ++s) {
        const auto& arrivals = receivers[s]->arrivals();
        std::vector<double> times;
        for (std::size_t k = 0; k < last_message[s].size(); ++k) {
            if (last_message[s][k] >= arrivals.size()) break;
            if (sources[s].stamps[k] - start < kWarmUp) continue;
            times.push_back(Milliseconds(arrivals[last_message[s][k]] - sources[s].stamps[k]));
        }
        delays.push_back(Summarise(std::move(times)));
    }
    std::printf("  picture delay, 30 fps    plain p50 %7.3f ms  p90 %7.3f ms   option p50 %7.3f ms  p90 %7.3f ms   "
                "(max %.3f / %.3f ms, %zu / %zu pictures)\n",
                delays[0].p50, delays[0].p90, delays[1].p50, delays[1].p90, delays[0].max, delays[1].max,
                delays[0].counted, delays[1].counted);
    figures.Add("picture delay plain p50", delays[0].p50, "ms", "~33");
    figures.Add("picture delay plain p90", delays[0].p90, "ms");
    figures.Add("picture delay option p50", delays[1].p50, "ms", "~1");
    figures.Add("picture delay option p90", delays[1].p90, "ms");
}

// ---- Sound ---------------------------------------------------------------------

// The Opus packets of a packet file (tests/data/make_audio.py): "OPUSPKT1", then
// u16 big-endian sizes before the OpusHead and each packet.
std::vector<Bytes> LoadOpusPackets(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    const Bytes data((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::vector<Bytes> chunks;
    for (std::size_t at = 8; at + 2 <= data.size();) {
        const std::size_t size = (static_cast<std::size_t>(data[at]) << 8) | data[at + 1];
        if (at + 2 + size > data.size()) break;
        chunks.emplace_back(data.begin() + static_cast<long>(at + 2), data.begin() + static_cast<long>(at + 2 + size));
        at += 2 + size;
    }
    if (chunks.size() < 2) throw std::runtime_error("no Opus packets in " + path);
    return chunks;
}

// A packet as scrcpy's server writes it: u64 PTS and flags, u32 size, payload (big-endian).
void AppendPacket(Bytes& out, std::uint64_t pts_and_flags, const Bytes& payload) {
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(pts_and_flags >> shift));
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(payload.size() >> shift));
    out.insert(out.end(), payload.begin(), payload.end());
}

// A stream on the viewer's channel wire (the subprotocol), with or without sound.
Stream OpenChannelStream(unsigned short port, bench::BenchAdb& adb, const std::string& serial, bool sound) {
    Stream stream = Upgrade(port, adb, serial, std::string(kOptionQuery) + (sound ? "&audio=1" : ""), "scrcpy-relay.1");
    if (!stream.launch.frame_meta || static_cast<bool>(stream.launch.audio) != sound) {
        throw std::runtime_error(std::string("the service launched a stream ") + (stream.launch.frame_meta ? "" : "without packet headers ") +
                                 (stream.launch.audio ? "with" : "without") + " sound");
    }
    return stream;
}

struct SoundCost {
    double cpu_ms_per_second = 0;  // per stream
    double megabytes_per_second = 0;  // all streams, to the clients
};

// g_sound_streams streams of one service, each written a picture of the video
// every kSoundPictureInterval and (with sound) an Opus packet every
// kSoundPacketInterval by one pacer. The CPU counts until every byte has
// reached the clients.
SoundCost SoundService(const Video& video, const std::vector<Bytes>& opus, bool sound) {
    bench::BenchAdb adb;
    ServiceProcess service(adb.port());
    std::vector<Stream> streams;
    for (std::size_t s = 0; s < g_sound_streams; ++s) streams.push_back(OpenChannelStream(service.port(), adb, "bench-" + std::to_string(s + 1), sound));
    auto pictures = std::make_shared<std::vector<Bytes>>();
    for (std::size_t k = 0; k < video.pictures.size(); ++k) pictures->push_back(video.PictureBytes(k, true));
    auto reader = std::make_unique<bench::ReaderThread>();
    std::vector<std::unique_ptr<ByteReceiver>> receivers;
    std::vector<bench::PacedSource> sources;
    for (std::size_t s = 0; s < streams.size(); ++s) {
        receivers.push_back(std::make_unique<ByteReceiver>());
        ReadLeftover(streams[s], *receivers.back());
        reader->Add(streams[s].client.get(), receivers.back().get());
        bench::PacedSource picture_source;
        picture_source.fd = streams[s].launch.video.get();
        const std::size_t first = (s * 37) % pictures->size();
        picture_source.unit = [pictures, first](std::size_t k) { return std::span<const std::uint8_t>((*pictures)[(first + k) % pictures->size()]); };
        picture_source.interval = kSoundPictureInterval;
        picture_source.phase = std::chrono::microseconds(s * 16'667 / g_sound_streams);
        picture_source.end_with_start_code = false;
        sources.push_back(std::move(picture_source));
        if (!sound) continue;
        // The config packet (the OpusHead) goes with the first packet; each packet's PTS 20 ms after the one before.
        bench::PacedSource packet_source;
        packet_source.fd = streams[s].launch.audio.get();
        auto scratch = std::make_shared<Bytes>();
        packet_source.unit = [&opus, scratch](std::size_t k) {
            scratch->clear();
            if (k == 0) AppendPacket(*scratch, app::scrcpy::PacketHeader::kConfigFlag, opus[0]);
            AppendPacket(*scratch, 5'000'000'000 + k * 20'000, opus[1 + k % (opus.size() - 1)]);
            return std::span<const std::uint8_t>(*scratch);
        };
        packet_source.interval = kSoundPacketInterval;
        packet_source.phase = std::chrono::microseconds(s * 20'000 / g_sound_streams);
        packet_source.end_with_start_code = false;
        sources.push_back(std::move(packet_source));
    }
    const auto start = Clock::now() + 50ms;
    const double cpu_before = service.CpuSeconds();
    const std::uint64_t received_before = std::accumulate(receivers.begin(), receivers.end(), std::uint64_t{0},
                                                          [](std::uint64_t sum, const auto& r) { return sum + r->bytes(); });
    bench::Pace(sources, start, kSoundRun);
    // Each stream's messages are its device's bytes and more (frame headers, channel bytes, events).
    std::uint64_t written = 0;
    for (const auto& source : sources) written += source.bytes;
    const auto received = [&] {
        std::uint64_t total = 0;
        for (const auto& receiver : receivers) total += receiver->bytes();
        return total - received_before;
    };
    if (!WaitFor([&] { return received() >= written; }, 30s)) {
        Note(std::string("sound, ") + (sound ? "with" : "without") + " sound: the clients got fewer bytes than the devices wrote");
    }
    const double elapsed = Seconds(Clock::now() - start).count();
    const double cpu = service.CpuSeconds() - cpu_before;
    for (Stream& stream : streams) {
        bench::ShutdownWrite(stream.launch.video.get());
        if (stream.launch.audio) bench::ShutdownWrite(stream.launch.audio.get());
    }
    WaitFor([&] { return std::all_of(receivers.begin(), receivers.end(), [](auto& r) { return r->ended(); }); }, 5s);
    reader.reset();
    SoundCost cost;
    cost.cpu_ms_per_second = cpu * 1000 / Seconds(kSoundRun).count() / static_cast<double>(streams.size());
    cost.megabytes_per_second = static_cast<double>(received()) / 1e6 / elapsed;
    return cost;
}

// The streams without sound and with it, each alone, taking turns to go first.
void SoundSection(const Video& video, Figures& figures) {
    const std::vector<Bytes> opus = LoadOpusPackets(RELAY_SOURCE_DIR "/tests/data/opus_128k.packets");
    SoundCost without, with;
    if (g_run % 2) {
        without = SoundService(video, opus, false);
        with = SoundService(video, opus, true);
    } else {
        with = SoundService(video, opus, true);
        without = SoundService(video, opus, false);
    }
    std::printf("  sound, %zu streams x 60 fps  service CPU per stream: without sound %.3f ms/s, with sound %.3f ms/s, "
                "ratio %.3f   (%.2f / %.2f MB/s to the clients)\n",
                g_sound_streams, without.cpu_ms_per_second, with.cpu_ms_per_second,
                with.cpu_ms_per_second / without.cpu_ms_per_second, without.megabytes_per_second, with.megabytes_per_second);
    figures.Add("sound CPU per stream without", without.cpu_ms_per_second, "ms/s");
    figures.Add("sound CPU per stream with", with.cpu_ms_per_second, "ms/s");
    figures.Add("sound CPU with/without", with.cpu_ms_per_second / without.cpu_ms_per_second, "x", "<= 1.10");
}

void IdleSection(Figures& figures) {
    bench::BenchAdb adb;
    ServiceProcess service(adb.port());
    std::this_thread::sleep_for(200ms);
    const std::int64_t before = bench::StatusKiB(service.pid(), "VmRSS");
    std::vector<Stream> streams = OpenStreams(service.port(), adb, kIdleStreams);
    std::vector<std::unique_ptr<MessageReceiver>> receivers;
    std::vector<const MessageReceiver*> views;
    auto reader = std::make_unique<bench::ReaderThread>();
    std::vector<Bytes> units;
    for (unsigned i = 0; i < 8; ++i) units.push_back(MakeUnit(kIdleUnitSize, 0x41, i + 1));
    std::vector<bench::PacedSource> sources(kIdleStreams);
    for (std::size_t s = 0; s < kIdleStreams; ++s) {
        receivers.push_back(std::make_unique<MessageReceiver>(std::vector<std::size_t>{kIdleUnitSize}));
        views.push_back(receivers.back().get());
        ReadLeftover(streams[s], *receivers[s]);
        reader->Add(streams[s].client.get(), receivers[s].get());
        sources[s].fd = streams[s].launch.video.get();
        sources[s].unit = [&units](std::size_t k) { return std::span<const std::uint8_t>(units[k % units.size()]); };
        sources[s].bits_per_second = kIdleUnitSize * 8.0;  // one unit a second
        sources[s].phase = std::chrono::microseconds(s * 1'000'000 / kIdleStreams);
    }
    const std::int64_t opened = bench::StatusKiB(service.pid(), "VmRSS");
    bench::Pace(sources, Clock::now(), kIdleRun);
    std::this_thread::sleep_for(200ms);
    const std::int64_t after = bench::StatusKiB(service.pid(), "VmRSS");
    std::size_t silent = 0;
    for (auto& receiver : receivers) silent += receiver->messages() < 3;
    if (silent) Note("idle: " + std::to_string(silent) + " streams delivered fewer than 3 units");
    const double per_stream = static_cast<double>(after - before) / static_cast<double>(kIdleStreams);
    std::printf("  RSS per idle stream       %8.1f KiB          (%zu streams; service RSS %lld KiB before, %lld "
                "opened, %lld after %lld s of units)\n",
                per_stream, kIdleStreams, static_cast<long long>(before), static_cast<long long>(opened),
                static_cast<long long>(after),
                static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(kIdleRun).count()));
    figures.Add("RSS per idle stream", per_stream, "KiB", "<= 16");
    EndStreams(streams, views, "idle");
}

void BurstSection(Figures& figures) {
    bench::BenchAdb adb;
    ServiceProcess service(adb.port());
    std::vector<Stream> streams;
    streams.push_back(OpenStream(service.port(), adb, "bench-1"));
    MessageReceiver receiver({}, false, true);
    ReadLeftover(streams[0], receiver);
    bench::ReaderThread reader;
    reader.Add(streams[0].client.get(), &receiver);
    const int video = streams[0].launch.video.get();
    const Bytes small = MakeUnit(kIdleUnitSize, 0x41, 7);
    const Bytes large = MakeUnit(kBurstUnitSize, 0x65, 9);
    auto send = [&](const Bytes& unit) { bench::WriteAll(video, unit.data(), unit.size()); };
    auto wait_messages = [&](std::uint64_t n) { return WaitFor([&] { return receiver.messages() >= n; }, 10s); };
    // A few small units first, so that the stream is in its everyday state.
    for (int i = 0; i < 4; ++i) send(small);
    wait_messages(3);
    std::this_thread::sleep_for(kBurstIdle);
    const std::int64_t before = bench::StatusKiB(service.pid(), "VmRSS");
    send(large);
    send(small);
    const bool arrived = wait_messages(5);
    std::this_thread::sleep_for(kBurstIdle);
    const std::int64_t after = bench::StatusKiB(service.pid(), "VmRSS");
    const std::int64_t peak = bench::StatusKiB(service.pid(), "VmHWM");
    // Four small units, then the large one, completed by the last small unit.
    if (!arrived || receiver.sizes().size() < 5) {
        Note("burst: the 8 MB unit did not arrive");
    } else if (receiver.sizes()[4] != kBurstUnitSize) {
        Note("burst: the large message had " + std::to_string(receiver.sizes()[4]) + " bytes");
    }
    const double retained = static_cast<double>(after - before);
    std::printf("  burst, one 8 MB unit      kept %8.0f KiB once idle    (RSS %lld KiB before, peak %lld, %lld "
                "after %.1f s idle)\n",
                retained, static_cast<long long>(before), static_cast<long long>(peak), static_cast<long long>(after),
                Seconds(kBurstIdle).count());
    figures.Add("burst kept once idle", retained, "KiB", "~0");
    figures.Add("burst peak over before", static_cast<double>(peak - before), "KiB");
    EndStreams(streams, {&receiver}, "burst");
}

// ---- Device list -------------------------------------------------------------

// Requests counted over a window.
struct Count {
    std::uint64_t requests = 0;
    double seconds = 0;
    std::uint64_t all = 0;  // warm-up included
};

// Baseline: a client that asks the ADB server itself, kept as lean as wrk is on
// the HTTP side: one thread on epoll, `concurrency` requests in flight, each on
// a fresh connection with its request written behind the connect (as the
// service writes it), read to the end of the list, then closed.
Count AdbRate(unsigned short port, int concurrency, std::string* error) {
    static constexpr std::string_view kRequest = "000chost:devices";
    struct Slot {
        Fd fd;
        bool sent = false;
        std::size_t got = 0;
        std::array<char, 4096> reply;
    };
    const Fd poller(::epoll_create1(EPOLL_CLOEXEC));
    std::string failure;
    const auto fail = [&](const std::string& what) {
        if (failure.empty()) failure = what + ": " + std::strerror(errno);
    };
    const auto send_request = [&](Slot& slot) {
        if (::send(slot.fd.get(), kRequest.data(), kRequest.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(kRequest.size())) {
            slot.sent = true;
        } else if (errno != EAGAIN && errno != ENOTCONN) {
            fail("adb send");
        }
    };
    const auto open = [&](Slot& slot) {
        slot = {};
        slot.fd = bench::StartConnectLoopback(port);
        if (!slot.fd) return fail("adb connect");
        send_request(slot);
        // Until the request is out, wait for the connect to complete.
        epoll_event event{};
        event.events = slot.sent ? EPOLLIN : EPOLLOUT;
        event.data.ptr = &slot;
        if (::epoll_ctl(poller.get(), EPOLL_CTL_ADD, slot.fd.get(), &event) != 0) fail("epoll_ctl");
    };
    // True once the status, length and whole list are in.
    const auto complete = [&](const Slot& slot) {
        if (slot.got < 8) return false;
        if (std::string_view(slot.reply.data(), 4) != "OKAY") {
            failure = "adb reply: " + std::string(slot.reply.data(), slot.got);
            return false;
        }
        return slot.got >= 8 + std::stoul(std::string(slot.reply.data() + 4, 4), nullptr, 16);
    };

    std::vector<Slot> slots(static_cast<std::size_t>(concurrency));
    for (Slot& slot : slots) open(slot);
    const auto start = Clock::now();
    const auto t0 = start + kDeviceWarmUp;
    const auto t1 = t0 + kDeviceWindow;
    Count count;
    std::array<epoll_event, 64> events;
    while (failure.empty()) {
        const auto now = Clock::now();
        if (now >= t1) break;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>((now < t0 ? t0 : t1) - now);
        const int ready = ::epoll_wait(poller.get(), events.data(), static_cast<int>(events.size()),
                                       static_cast<int>(left.count()));
        if (ready < 0 && errno != EINTR) fail("epoll_wait");
        for (int i = 0; i < ready && failure.empty(); ++i) {
            Slot& slot = *static_cast<Slot*>(events[static_cast<std::size_t>(i)].data.ptr);
            if (!slot.sent) {
                send_request(slot);
                epoll_event event{};
                event.events = EPOLLIN;
                event.data.ptr = &slot;
                if (slot.sent && ::epoll_ctl(poller.get(), EPOLL_CTL_MOD, slot.fd.get(), &event) != 0) {
                    fail("epoll_ctl");
                }
                continue;
            }
            const ssize_t n = ::recv(slot.fd.get(), slot.reply.data() + slot.got, slot.reply.size() - slot.got, 0);
            if (n < 0) {
                if (errno != EAGAIN) fail("adb recv");
                continue;
            }
            slot.got += static_cast<std::size_t>(n);
            if (complete(slot)) {
                ++count.all;
                if (Clock::now() >= t0) ++count.requests;
                open(slot);
            } else if (n == 0 || slot.got == slot.reply.size()) {
                if (failure.empty()) failure = "adb reply cut short: " + std::string(slot.reply.data(), slot.got);
            }
        }
    }
    count.seconds = Seconds(std::min(Clock::now(), t1) - t0).count();
    if (!failure.empty() && error && error->empty()) *error = failure;
    return count;
}

// The service under wrk, one thread and `concurrency` keep-alive connections.
// The device list's answers must all be the list; `kAbsent` is answered 404.
constexpr std::string_view kAbsent = "/absent";
Count WrkRate(unsigned short port, int concurrency, std::string_view path, std::string* error) {
    test::ChildProcess wrk({"wrk", "-t1", "-c" + std::to_string(concurrency),
                            "-d" + std::to_string(kDeviceWindow.count()) + "s",
                            "http://127.0.0.1:" + std::to_string(port) + std::string(path)});
    const auto status = wrk.Wait(kDeviceWindow + 30s);
    const std::string out = wrk.Stdout();
    const auto fail = [&](const std::string& what) {
        if (error && error->empty()) *error = what;
        return Count{};
    };
    if (!status) {
        wrk.Stop();
        return fail("wrk did not finish");
    }
    if (*status != 0) return fail("wrk exited with status " + std::to_string(*status) + ": " + wrk.Stderr() + out);
    // "  8163 requests in 1.00s, 1.58MB read" and "Requests/sec:   8156.31"
    const auto in = out.find(" requests in ");
    const auto rate_at = out.find("Requests/sec:");
    if (in == std::string::npos || rate_at == std::string::npos) return fail("wrk said: " + out);
    const auto number_at = out.find_last_not_of("0123456789", in - 1) + 1;
    const std::uint64_t requests = std::stoull(out.substr(number_at, in - number_at));
    const double rate = std::stod(out.substr(rate_at + 13));
    // A broken connection is not a request served, nor is a refusal where the list was asked for.
    std::vector<std::string_view> problems = {"Socket errors"};
    if (path != kAbsent) problems.push_back("Non-2xx or 3xx responses");
    for (std::string_view problem : problems) {
        if (const auto at = out.find(problem); at != std::string::npos) {
            fail("wrk: " + out.substr(at, out.find('\n', at) - at));
        }
    }
    return Count{requests, rate > 0 ? static_cast<double>(requests) / rate : 0, requests};
}

struct DeviceList {
    std::unique_ptr<test::AdbServer> adb;
    std::unique_ptr<test::SimulatedDevice> device;
};

// One side of the device list rounds (a build of the service, or the direct ADB
// client): its requests and the CPU it took.
struct SideCount {
    Count count;
    double cpu = 0;
    std::string error;

    void Add(const Count& round, double seconds) {
        count.requests += round.requests;
        count.seconds += round.seconds;
        count.all += round.all;
        cpu += seconds;
    }
    double Rate() const { return static_cast<double>(count.requests) / count.seconds; }
    // Every request of the rounds, warm-ups included, against the CPU time over them.
    double CpuPerRequest() const { return cpu * 1e6 / static_cast<double>(std::max<std::uint64_t>(count.all, 1)); }
};

void DeviceSection(DeviceList& devices, Figures& figures) {
    if (!devices.adb) {
        devices.adb = std::make_unique<test::AdbServer>();
        devices.device = std::make_unique<test::SimulatedDevice>(*devices.adb);
    }
    ServiceProcess service(devices.adb->port());
    std::unique_ptr<ServiceProcess> before;
    if (!g_before.empty()) before = std::make_unique<ServiceProcess>(devices.adb->port(), g_before);
    const auto measure = [](const ServiceProcess& process, int concurrency, SideCount& into,
                            std::string_view path = "/api/device") {
        const double cpu_before = bench::CpuSeconds(process.pid());
        const Count round = WrkRate(process.port(), concurrency, path, &into.error);
        into.Add(round, bench::CpuSeconds(process.pid()) - cpu_before);
    };
    for (int concurrency : kConcurrencies) {
        // Short windows taken in turn, so that a change in the machine's load
        // falls on every side alike.
        // One at a time, a request waits for a whole HTTP round trip on top of
        // its ADB round. Round trips to a path the service answers without the
        // ADB server (404) show what the two in sequence would give.
        const bool with_sum = concurrency == 1;
        SideCount adb, http, old, hop;
        for (int round = 0; round < kDeviceRounds; ++round) {
            if (with_sum) measure(service, concurrency, hop, kAbsent);
            const double client_before = bench::CpuSeconds(::getpid());
            const Count a = AdbRate(devices.adb->port(), concurrency, &adb.error);
            adb.Add(a, bench::CpuSeconds(::getpid()) - client_before);
            // The two builds swap places each round: neither always follows the ADB client.
            if (before && round % 2 == 1) measure(*before, concurrency, old);
            measure(service, concurrency, http);
            if (before && round % 2 == 0) measure(*before, concurrency, old);
        }
        if (!adb.error.empty()) Note("devices: ADB client: " + adb.error);
        if (!http.error.empty()) Note("devices: HTTP client: " + http.error);
        if (!old.error.empty()) Note("devices: HTTP client of the build before: " + old.error);
        // The client's CPU while it asks the ADB server itself: what one request's ADB round costs.
        std::printf("  GET /api/device, c=%-2d    service %8.0f /s     host:devices %6.0f /s  ratio %.3f   "
                    "(CPU per request: service %.0f us, host:devices client %.0f us)\n",
                    concurrency, http.Rate(), adb.Rate(), http.Rate() / adb.Rate(), http.CpuPerRequest(),
                    adb.CpuPerRequest());
        const std::string c = std::to_string(concurrency);
        figures.Add("devices c=" + c + " service", http.Rate(), "req/s");
        figures.Add("devices c=" + c + " adb", adb.Rate(), "req/s");
        figures.Add("devices c=" + c + " ratio", http.Rate() / adb.Rate(), "x adb", ">= 0.75");
        figures.Add("devices c=" + c + " service CPU", http.CpuPerRequest(), "us/req");
        if (with_sum) {
            const double sum = hop.Rate() / (hop.Rate() + adb.Rate());
            std::printf("  GET /api/device, c=%-2d    HTTP round trips alone (404) %.0f /s (CPU per request %.0f us); "
                        "one ADB round behind each would give ratio %.3f\n",
                        concurrency, hop.Rate(), hop.CpuPerRequest(), sum);
            if (!hop.error.empty()) Note("devices: HTTP client of the round trips alone: " + hop.error);
            figures.Add("devices c=" + c + " HTTP then ADB", sum, "x adb");
        }
        if (before) {
            std::printf("  GET /api/device, c=%-2d    before  %8.0f /s                           ratio %.3f   "
                        "(CPU per request: %.0f us)\n",
                        concurrency, old.Rate(), old.Rate() / adb.Rate(), old.CpuPerRequest());
            figures.Add("devices c=" + c + " before ratio", old.Rate() / adb.Rate(), "x adb");
            figures.Add("devices c=" + c + " before CPU", old.CpuPerRequest(), "us/req");
            figures.Add("devices c=" + c + " after/before", http.Rate() / old.Rate(), "x");
        }
    }
}

// ---- Main ------------------------------------------------------------------------

std::string MakeServerFile() {
    char path[] = "/tmp/bridge-bench-server-XXXXXX";
    const int fd = ::mkstemp(path);
    if (fd < 0) throw std::runtime_error("mkstemp failed");
    const std::string bytes(4096, 'x');
    const bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    ::close(fd);
    if (!ok) throw std::runtime_error("cannot write the server file");
    return path;
}

std::string LoadAverage() {
    std::ifstream file("/proc/loadavg");
    std::string one, five, fifteen;
    file >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

int Run() {
    bench::RaiseFdLimit();
    g_service = SplitCommand(Env("RELAY_BENCH_SERVICE", RELAY_SERVICE_BINARY));
    g_before = SplitCommand(Env("RELAY_BENCH_BEFORE", ""));
    if (IsWindows(g_service) || IsWindows(g_before)) {
        // Its Wine server is found, and its CPU counted, by the prefix.
        g_wine_prefix = Env("WINEPREFIX", "");
        if (g_wine_prefix.empty()) throw std::runtime_error("a Windows build needs WINEPREFIX set (a prefix of its own)");
    }
    const int runs = std::max(1, std::atoi(Env("RELAY_BENCH_RUNS", "3").c_str()));
    g_many_streams = static_cast<std::size_t>(std::max(1, std::atoi(Env("RELAY_BENCH_STREAMS", "200").c_str())));
    g_sound_streams = static_cast<std::size_t>(std::max(1, std::atoi(Env("RELAY_BENCH_SOUND_STREAMS", "20").c_str())));
    std::set<std::string> only;
    {
        std::istringstream list(Env("RELAY_BENCH_ONLY", ""));
        for (std::string name; std::getline(list, name, ',');) only.insert(name);
    }
    auto wanted = [&](const std::string& name) { return only.empty() || only.count(name) > 0; };

    const Video video = LoadVideo(RELAY_SOURCE_DIR "/tests/data/video.h264");
    g_server_file = MakeServerFile();
    struct RemoveOnExit {
        std::string path;
        ~RemoveOnExit() { std::remove(path.c_str()); }
    } remove_server_file{g_server_file};

    std::printf(
        "bridge_bench: %s%s\n"
        "  %u CPUs, loopback; video tests/data/video.h264 (%zu bytes, %zu NAL units, %zu pictures, looped);\n"
        "  MB = 1e6 bytes. relay = socat -b%zu with TCP_NODELAY. Option streams ask %s: the device writes a\n"
        "  12-byte packet header before the parameter sets and before each picture.\n"
        "  Flood: %.1f s window after %.1f s warm-up, each stream alone. Pictures: a plain and an option stream\n"
        "  side by side, a picture every %.1f ms for %.1f s; from just before the device's write of a picture to\n"
        "  the client's read that completes its last unit. Slow reader: one plain stream flooding while its\n"
        "  client reads %zu KiB every %lld ms; %.1f s window after %.1f s. Delay: units paced at\n"
        "  %.0f Mbit/s, one write each; a unit's delay runs from just before the write that brings the next start\n"
        "  code to the client's read that completes its message (relay: to the sink's read that completes that\n"
        "  start code); units of the first %.1f s are not counted. One stream: service and relay side by side\n"
        "  for %.1f s from one pacer; %zu streams: each alone for %.1f s. Idle: service VmRSS growth over %zu\n"
        "  streams. Burst: VmRSS %.1f s after an 8 MB unit, less VmRSS before it. Devices: %d rounds of %.1f s\n"
        "  windows taken in turn; wrk -t1 with keep-alive HTTP against one epoll thread that opens a fresh ADB\n"
        "  connection per host:devices, as the service makes one per request.\n",
        Join(g_service).c_str(), g_before.empty() ? "" : ("\n  before: " + Join(g_before)).c_str(),
        std::thread::hardware_concurrency(), video.bytes.size(), video.sizes.size(), video.pictures.size(),
        kRelayBuffer, std::string(kOptionQuery).c_str(), Seconds(kFloodWindow).count(), Seconds(kWarmUp).count(),
        std::chrono::duration<double, std::milli>(kPictureInterval).count(), Seconds(kPictureRun).count(),
        kSlowReadSize / 1024, static_cast<long long>(kSlowReadEvery.count()), Seconds(kSlowWindow).count(),
        Seconds(kSlowWarmUp).count(), kPacedBitRate / 1e6,
        Seconds(kWarmUp).count(), Seconds(kPacedRunOne).count(), g_many_streams, Seconds(kPacedRun).count(), kIdleStreams, Seconds(kBurstIdle).count(),
        kDeviceRounds, Seconds(kDeviceWindow).count());

    std::printf("  Sound: %zu streams on the viewer's channel wire (scrcpy-relay.1, %s), the video's pictures every\n"
                "  %.1f ms and with &audio=1 an Opus packet of tests/data/opus_128k.packets every %lld ms, for %.1f s; the\n"
                "  service's CPU until every byte has reached the clients, per stream and second; without and with\n"
                "  sound each alone, taking turns to go first.\n",
                g_sound_streams, std::string(kOptionQuery).c_str(),
                std::chrono::duration<double, std::milli>(kSoundPictureInterval).count(),
                static_cast<long long>(kSoundPacketInterval.count()), Seconds(kSoundRun).count());

    Figures figures;
    DeviceList devices;
    for (int run = 1; run <= runs; ++run) {
        g_run = run;
        std::printf("\nrun %d of %d (load average %s)\n", run, runs, LoadAverage().c_str());
        std::fflush(stdout);
        if (wanted("flood")) FloodSection(video, figures);
        if (wanted("pictures")) PictureSection(video, figures);
        std::fflush(stdout);
        if (wanted("slow")) SlowSection(video, figures);
        if (wanted("delay")) {
            DelayOneStream(video, figures);
            DelayManyStreams(video, figures);
        }
        std::fflush(stdout);
        if (wanted("sound")) SoundSection(video, figures);
        std::fflush(stdout);
        if (wanted("idle")) IdleSection(figures);
        if (wanted("burst")) BurstSection(figures);
        std::fflush(stdout);
        if (wanted("devices")) DeviceSection(devices, figures);
        std::fflush(stdout);
    }
    figures.PrintSummary();
    std::printf("load average at the end: %s\n", LoadAverage().c_str());
    if (g_notes.empty()) {
        std::printf("notes: none\n");
    } else {
        for (const auto& text : g_notes) std::printf("note: %s\n", text.c_str());
    }
    return 0;
}

}  // namespace

int main() {
    try {
        return Run();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bridge_bench: %s\n", e.what());
        return 1;
    }
}
