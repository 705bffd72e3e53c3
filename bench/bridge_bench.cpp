// Throughput, delay and memory of the stream bridge: the built service between
// a fake ADB server's scrcpy video connection and a WebSocket client, all on
// loopback, beside a plain TCP relay of the same bytes as a reference that
// makes the throughput comparable across machines. Prints figures only.
#include "tests/support/portable/fake_adb.hpp"
#include "tests/support/portable/scripted_server.hpp"
#include "tests/support/portable/ws_client.hpp"
#include "tests/support/posix/process.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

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
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

constexpr auto kWarmUp = std::chrono::milliseconds(500);
constexpr auto kMeasure = std::chrono::seconds(3);
constexpr auto kPacedRun = std::chrono::milliseconds(4500);  // the first kWarmUp of it is not counted
constexpr double kPacedBitRate = 4e6;
constexpr std::size_t kClientReadSize = 256 * 1024;
constexpr std::size_t kRelayReadSize = 4096;
constexpr auto kCloseWait = std::chrono::seconds(5);
const char* const kSerial = "fake-1";

// Things the service did that a reader of the figures should know about.
std::vector<std::string> g_surprises;

void Surprise(const std::string& text) { g_surprises.push_back(text); }

struct Video {
    std::string bytes;
    std::vector<std::size_t> offsets;  // where each NAL unit (its start code) begins
    std::vector<std::size_t> sizes;
};

Video LoadVideo(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) throw std::runtime_error("cannot read " + path);
    Video video;
    video.bytes.assign(std::istreambuf_iterator<char>(file), {});
    static const char kStartCode[] = {0, 0, 0, 1};
    for (std::size_t at = video.bytes.find(kStartCode, 0, 4); at != std::string::npos;
         at = video.bytes.find(kStartCode, at + 4, 4)) {
        video.offsets.push_back(at);
    }
    if (video.offsets.empty() || video.offsets.front() != 0) throw std::runtime_error(path + ": no start code at 0");
    for (std::size_t i = 0; i < video.offsets.size(); ++i) {
        const std::size_t end = i + 1 < video.offsets.size() ? video.offsets[i + 1] : video.bytes.size();
        video.sizes.push_back(end - video.offsets[i]);
    }
    return video;
}

// What the client makes of the service's frames. Counting is all the flood
// needs; the paced run also checks every byte and stamps each message's arrival.
struct ClientSink {
    const Video* video = nullptr;
    bool check_bytes = false;
    bool stamp = false;
    Clock::time_point now;  // when the read that is being parsed returned

    std::uint64_t payload_bytes = 0;
    std::uint64_t units = 0;
    std::uint64_t wrong_sizes = 0;
    std::uint64_t wrong_bytes = 0;
    std::uint64_t other_messages = 0;
    bool close_frame = false;
    std::size_t unit_index = 0;
    std::size_t stream_at = 0;  // position in the looped video
    std::vector<Clock::time_point> arrivals;

    void Payload(std::uint8_t opcode, const std::uint8_t* data, std::size_t n) {
        if (opcode != 2) return;
        payload_bytes += n;
        if (!check_bytes) return;
        const std::string& bytes = video->bytes;
        while (n > 0) {
            const std::size_t take = std::min(n, bytes.size() - stream_at);
            if (std::memcmp(data, bytes.data() + stream_at, take) != 0) ++wrong_bytes;
            data += take;
            n -= take;
            stream_at = (stream_at + take) % bytes.size();
        }
    }

    void MessageEnd(std::uint8_t opcode, std::uint64_t size) {
        if (opcode == 8) {
            close_frame = true;
            return;
        }
        if (opcode != 2) {
            ++other_messages;
            return;
        }
        if (size != video->sizes[unit_index]) ++wrong_sizes;
        unit_index = (unit_index + 1) % video->sizes.size();
        ++units;
        if (stamp) arrivals.push_back(now);
    }
};

// Server frames as they arrive, payloads left in place: 2-byte header, then
// a 2- or 8-byte length for 126 and 127, then a mask key if one is set.
class FrameParser {
public:
    template <class Sink>
    void Feed(const std::uint8_t* data, std::size_t n, Sink& sink) {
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
                StartFrame(sink);
                continue;
            }
            const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(payload_left_, n));
            sink.Payload(opcode_, data, take);
            message_size_ += take;
            payload_left_ -= take;
            data += take;
            n -= take;
            if (payload_left_ == 0) EndFrame(sink);
        }
    }

    std::uint64_t masked_frames() const { return masked_frames_; }

private:
    template <class Sink>
    void StartFrame(Sink& sink) {
        const std::uint8_t length7 = header_[1] & 0x7f;
        std::uint64_t length = length7;
        if (length7 >= 126) {
            const std::size_t bytes = length7 == 126 ? 2 : 8;
            length = 0;
            for (std::size_t i = 0; i < bytes; ++i) length = (length << 8) | header_[2 + i];
        }
        if (header_[1] & 0x80) ++masked_frames_;
        fin_ = header_[0] & 0x80;
        if ((header_[0] & 0x0f) != 0) opcode_ = header_[0] & 0x0f;
        payload_left_ = length;
        header_have_ = 0;
        header_need_ = 2;
        in_payload_ = true;
        if (payload_left_ == 0) EndFrame(sink);
    }

    template <class Sink>
    void EndFrame(Sink& sink) {
        in_payload_ = false;
        if (!fin_) return;
        sink.MessageEnd(opcode_, message_size_);
        message_size_ = 0;
    }

    std::array<std::uint8_t, 14> header_{};
    std::size_t header_have_ = 0;
    std::size_t header_need_ = 2;
    bool in_payload_ = false;
    bool fin_ = false;
    std::uint8_t opcode_ = 0;
    std::uint64_t payload_left_ = 0;
    std::uint64_t message_size_ = 0;
    std::uint64_t masked_frames_ = 0;
};

// Progress a measuring thread can sample while the reader runs.
struct Progress {
    std::atomic<std::uint64_t> bytes{0};
    std::atomic<std::uint64_t> units{0};
    std::atomic<bool> done{false};
};

// Reads the WebSocket until the service closes the TCP connection.
void ReadClient(tcp::socket& socket, const std::string& leftover, ClientSink& sink, FrameParser& parser,
                Progress& progress) {
    std::vector<std::uint8_t> buffer(kClientReadSize);
    sink.now = Clock::now();
    parser.Feed(reinterpret_cast<const std::uint8_t*>(leftover.data()), leftover.size(), sink);
    for (;;) {
        boost::system::error_code ec;
        const std::size_t n = socket.read_some(asio::buffer(buffer), ec);
        if (ec) break;
        sink.now = Clock::now();
        parser.Feed(buffer.data(), n, sink);
        progress.bytes.store(sink.payload_bytes, std::memory_order_relaxed);
        progress.units.store(sink.units, std::memory_order_relaxed);
    }
    progress.done = true;
}

// Writes the looped video as fast as the receiver takes it, then ends the stream.
void FloodSource(tcp::socket& socket, const Video& video, const std::atomic<bool>& stop, Progress& progress) {
    while (!stop) {
        boost::system::error_code ec;
        asio::write(socket, asio::buffer(video.bytes), ec);
        if (ec) break;
    }
    ::shutdown(socket.native_handle(), SHUT_WR);
    progress.done = true;
}

// Joins a thread that should end by itself; past the wait, `unblock` frees it.
bool JoinWithin(std::thread& thread, const std::atomic<bool>& done, std::chrono::milliseconds wait,
                const std::function<void()>& unblock) {
    const auto deadline = Clock::now() + wait;
    while (!done && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const bool in_time = done;
    if (!in_time) unblock();
    thread.join();
    return in_time;
}

struct Window {
    double seconds = 0;
    std::uint64_t bytes = 0;
    std::uint64_t units = 0;
    double MegabytesPerSecond() const { return static_cast<double>(bytes) / 1e6 / seconds; }
    double UnitsPerSecond() const { return static_cast<double>(units) / seconds; }
};

// Counts what arrives in kMeasure after kWarmUp.
Window Measure(const Progress& progress) {
    std::this_thread::sleep_for(kWarmUp);
    const auto t0 = Clock::now();
    const std::uint64_t b0 = progress.bytes, u0 = progress.units;
    std::this_thread::sleep_for(kMeasure);
    const auto t1 = Clock::now();
    return Window{Seconds(t1 - t0).count(), progress.bytes - b0, progress.units - u0};
}

void NoDelay(tcp::socket& socket) { socket.set_option(tcp::no_delay(true)); }

std::string ProcStatus(pid_t pid, const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(field + ":", 0) == 0) {
            auto value = line.substr(field.size() + 1);
            value.erase(0, value.find_first_not_of(" \t"));
            return value;
        }
    }
    return "?";
}

// One stream through the service: the WebSocket client and the fake device's side.
struct BridgeStream {
    tcp::socket client;
    std::string leftover;  // bytes read past the handshake answer
    std::unique_ptr<test::FakeAdb::Launch> launch;
};

std::unique_ptr<BridgeStream> OpenStream(asio::io_context& context, unsigned short port, test::FakeAdb& adb) {
    auto stream = std::make_unique<BridgeStream>(BridgeStream{tcp::socket(context), {}, nullptr});
    stream->client.connect({asio::ip::address_v4::loopback(), port});
    NoDelay(stream->client);
    const std::string request =
        std::string("GET /websocket/") + kSerial + " HTTP/1.1\r\n" + test::UpgradeHeaders(port) + "\r\n";
    asio::write(stream->client, asio::buffer(request));
    std::string answer;
    std::array<char, 1024> chunk;
    std::size_t end;
    while ((end = answer.find("\r\n\r\n")) == std::string::npos) {
        boost::system::error_code ec;
        const std::size_t n = stream->client.read_some(asio::buffer(chunk), ec);
        if (ec) throw std::runtime_error("handshake: connection ended: " + answer);
        answer.append(chunk.data(), n);
    }
    if (answer.rfind("HTTP/1.1 101", 0) != 0) throw std::runtime_error("handshake refused: " + answer.substr(0, end));
    stream->leftover = answer.substr(end + 4);
    stream->launch = adb.WaitLaunch(std::chrono::seconds(10));
    if (!stream->launch || !stream->launch->video || !stream->launch->control) {
        throw std::runtime_error("the service did not launch the scrcpy server");
    }
    return stream;
}

// Ends a stream from the device side and checks that the service closes the client.
void FinishClient(std::thread& reader, Progress& progress, BridgeStream& stream, const ClientSink& sink,
                  const std::string& phase) {
    if (!JoinWithin(reader, progress.done, kCloseWait,
                    [&] { ::shutdown(stream.client.native_handle(), SHUT_RDWR); })) {
        Surprise(phase + ": the service did not close the WebSocket within 5 s after the video connection ended");
    }
    if (sink.close_frame) Surprise(phase + ": the service sent a close frame when the video ended");
}

struct FloodResult {
    Window window;
    std::string hwm_before;
    std::string hwm_after;
    std::string rss_after;
};

FloodResult FloodService(asio::io_context& context, unsigned short port, test::FakeAdb& adb, pid_t pid,
                         const Video& video) {
    FloodResult result;
    result.hwm_before = ProcStatus(pid, "VmHWM");
    auto stream = OpenStream(context, port, adb);
    ClientSink sink;
    sink.video = &video;
    FrameParser parser;
    Progress received, sent;
    std::atomic<bool> stop{false};
    tcp::socket& source = stream->launch->video->socket();
    std::thread reader([&] { ReadClient(stream->client, stream->leftover, sink, parser, received); });
    std::thread writer([&] { FloodSource(source, video, stop, sent); });
    result.window = Measure(received);
    stop = true;
    if (!JoinWithin(writer, sent.done, kCloseWait, [&] { ::shutdown(source.native_handle(), SHUT_RDWR); })) {
        Surprise("flood: the source was still blocked in a write 5 s after it was told to stop");
    }
    FinishClient(reader, received, *stream, sink, "flood");
    result.hwm_after = ProcStatus(pid, "VmHWM");
    result.rss_after = ProcStatus(pid, "VmRSS");
    if (sink.wrong_sizes) Surprise("flood: " + std::to_string(sink.wrong_sizes) + " messages were not one NAL unit");
    if (sink.other_messages) Surprise("flood: " + std::to_string(sink.other_messages) + " non-binary messages");
    if (parser.masked_frames()) Surprise("flood: the service masked " + std::to_string(parser.masked_frames()) + " frames");
    return result;
}

// source -> relay (blocking, 4096-byte reads, one write per read) -> sink, in this process.
struct ReferenceRelay {
    explicit ReferenceRelay(asio::io_context& context)
        : relay_listener(context, tcp::endpoint(asio::ip::address_v4::loopback(), 0)),
          sink_listener(context, tcp::endpoint(asio::ip::address_v4::loopback(), 0)),
          source(context),
          relay_in(context),
          relay_out(context),
          sink(context) {
        source.connect(relay_listener.local_endpoint());
        relay_listener.accept(relay_in);
        relay_out.connect(sink_listener.local_endpoint());
        sink_listener.accept(sink);
        for (tcp::socket* socket : {&source, &relay_in, &relay_out, &sink}) NoDelay(*socket);
        relay = std::thread([this] {
            std::array<std::uint8_t, kRelayReadSize> buffer;
            for (;;) {
                boost::system::error_code ec;
                const std::size_t n = relay_in.read_some(asio::buffer(buffer), ec);
                if (ec) break;
                asio::write(relay_out, asio::buffer(buffer.data(), n), ec);
                if (ec) break;
            }
            ::shutdown(relay_out.native_handle(), SHUT_WR);
        });
    }
    ~ReferenceRelay() {
        ::shutdown(source.native_handle(), SHUT_WR);
        relay.join();
    }

    tcp::acceptor relay_listener, sink_listener;
    tcp::socket source, relay_in, relay_out, sink;
    std::thread relay;
};

// Reads the sink to its end; `reads` keeps (bytes so far, time) of every read when given.
void ReadSink(tcp::socket& sink, Progress& progress, std::vector<std::pair<std::uint64_t, Clock::time_point>>* reads) {
    std::vector<std::uint8_t> buffer(kClientReadSize);
    std::uint64_t total = 0;
    for (;;) {
        boost::system::error_code ec;
        const std::size_t n = sink.read_some(asio::buffer(buffer), ec);
        if (ec) break;
        total += n;
        if (reads) reads->emplace_back(total, Clock::now());
        progress.bytes.store(total, std::memory_order_relaxed);
    }
    progress.done = true;
}

Window FloodReference(asio::io_context& context, const Video& video) {
    ReferenceRelay relay(context);
    Progress received, sent;
    std::atomic<bool> stop{false};
    std::thread reader([&] { ReadSink(relay.sink, received, nullptr); });
    std::thread writer([&] { FloodSource(relay.source, video, stop, sent); });
    const Window window = Measure(received);
    stop = true;
    writer.join();
    reader.join();
    return window;
}

// The source side of a paced run: one write per NAL unit at kPacedBitRate.
struct PacedWrites {
    Clock::time_point start;
    // start_codes[k]: just before the write that begins with unit k's start
    // code, which is what completes unit k - 1. The last one is a lone start code.
    std::vector<Clock::time_point> start_codes;
    std::vector<std::uint64_t> offsets;  // where unit k begins in the bytes written
    std::size_t units = 0;               // full units written before the lone start code
    double megabits_per_second = 0;
};

PacedWrites WritePaced(tcp::socket& source, const Video& video) {
    PacedWrites paced;
    paced.start_codes.reserve(1 << 16);
    paced.offsets.reserve(1 << 16);
    paced.start = Clock::now();
    std::uint64_t bytes_before = 0;
    boost::system::error_code ec;
    for (std::size_t k = 0;; ++k) {
        const auto due = paced.start + std::chrono::duration_cast<Clock::duration>(
                                           Seconds(static_cast<double>(bytes_before) * 8 / kPacedBitRate));
        if (due - paced.start >= kPacedRun) break;
        std::this_thread::sleep_until(due);
        const std::size_t unit = k % video.sizes.size();
        paced.start_codes.push_back(Clock::now());
        paced.offsets.push_back(bytes_before);
        asio::write(source, asio::buffer(video.bytes.data() + video.offsets[unit], video.sizes[unit]), ec);
        if (ec) break;
        bytes_before += video.sizes[unit];
        paced.units = k + 1;
    }
    paced.megabits_per_second =
        static_cast<double>(bytes_before) * 8 / 1e6 / Seconds(Clock::now() - paced.start).count();
    paced.start_codes.resize(paced.units);
    paced.offsets.resize(paced.units);
    paced.start_codes.push_back(Clock::now());
    paced.offsets.push_back(bytes_before);
    asio::write(source, asio::buffer("\0\0\0\1", 4), ec);
    if (ec) Surprise("paced: the video connection failed while writing: " + ec.message());
    return paced;
}

struct Delays {
    std::size_t counted = 0;
    double p50_ms = 0, p99_ms = 0, max_ms = 0, mean_ms = 0;
};

Delays Summarise(std::vector<double> delays) {
    Delays result;
    result.counted = delays.size();
    if (delays.empty()) return result;
    std::sort(delays.begin(), delays.end());
    const auto at = [&](double q) {
        return delays[std::min(delays.size() - 1, static_cast<std::size_t>(q * static_cast<double>(delays.size())))];
    };
    result.p50_ms = at(0.50);
    result.p99_ms = at(0.99);
    result.max_ms = delays.back();
    double sum = 0;
    for (double d : delays) sum += d;
    result.mean_ms = sum / static_cast<double>(delays.size());
    return result;
}

double Milliseconds(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct DelayResult {
    Delays delays;
    std::size_t delivered = 0;
    std::size_t written = 0;
    double megabits_per_second = 0;
};

DelayResult PacedService(asio::io_context& context, unsigned short port, test::FakeAdb& adb, const Video& video) {
    auto stream = OpenStream(context, port, adb);
    ClientSink sink;
    sink.video = &video;
    sink.check_bytes = true;
    sink.stamp = true;
    sink.arrivals.reserve(1 << 16);
    FrameParser parser;
    Progress received;
    tcp::socket& source = stream->launch->video->socket();
    std::thread reader([&] { ReadClient(stream->client, stream->leftover, sink, parser, received); });
    const PacedWrites paced = WritePaced(source, video);
    const auto deadline = Clock::now() + std::chrono::seconds(2);
    while (received.units < paced.units && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::shutdown(source.native_handle(), SHUT_WR);
    FinishClient(reader, received, *stream, sink, "paced");

    DelayResult result;
    result.written = paced.units;
    result.delivered = sink.arrivals.size();
    result.megabits_per_second = paced.megabits_per_second;
    if (result.delivered < paced.units) {
        Surprise("paced: " + std::to_string(paced.units - result.delivered) + " of " + std::to_string(paced.units) +
                 " completed units never reached the client");
    }
    if (sink.wrong_sizes) Surprise("paced: " + std::to_string(sink.wrong_sizes) + " messages were not one NAL unit");
    if (sink.wrong_bytes) {
        Surprise("paced: payload bytes differed from the video in " + std::to_string(sink.wrong_bytes) + " pieces");
    }
    std::vector<double> delays;
    for (std::size_t m = 0; m < result.delivered && m + 1 < paced.start_codes.size(); ++m) {
        if (paced.start_codes[m + 1] - paced.start < kWarmUp) continue;
        delays.push_back(Milliseconds(sink.arrivals[m] - paced.start_codes[m + 1]));
    }
    result.delays = Summarise(std::move(delays));
    return result;
}

// The same pacing through the plain relay: a start code's way from the
// source's write to the sink's read that completes it.
Delays PacedReference(asio::io_context& context, const Video& video) {
    ReferenceRelay relay(context);
    Progress received;
    std::vector<std::pair<std::uint64_t, Clock::time_point>> reads;
    reads.reserve(1 << 16);
    std::thread reader([&] { ReadSink(relay.sink, received, &reads); });
    const PacedWrites paced = WritePaced(relay.source, video);
    ::shutdown(relay.source.native_handle(), SHUT_WR);
    reader.join();

    std::vector<double> delays;
    std::size_t read = 0;
    for (std::size_t k = 1; k < paced.start_codes.size(); ++k) {
        const std::uint64_t needed = paced.offsets[k] + 4;
        while (read < reads.size() && reads[read].first < needed) ++read;
        if (read == reads.size()) break;
        if (paced.start_codes[k] - paced.start < kWarmUp) continue;
        delays.push_back(Milliseconds(reads[read].second - paced.start_codes[k]));
    }
    return Summarise(std::move(delays));
}

bool WaitForListen(unsigned short port, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        asio::io_context context;
        tcp::socket socket(context);
        boost::system::error_code ec;
        socket.connect({asio::ip::address_v4::loopback(), port}, ec);
        if (!ec) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// A small stand-in for the scrcpy server file: the fake device only records it.
std::string MakeServerFile() {
    char path[] = "/tmp/bridge-bench-server-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) throw std::runtime_error("mkstemp failed");
    const std::string bytes(4096, 'x');
    const bool ok = write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    close(fd);
    if (!ok) throw std::runtime_error("cannot write the server file");
    return path;
}

void PrintHeader(const Video& video) {
    std::printf(
        "bridge_bench: scrcpy-relay between a fake device's scrcpy video connection and a WebSocket client, all on\n"
        "loopback (%u CPUs). Video: tests/data/video.h264, %zu bytes, %zu NAL units, looped. MB = 1e6 bytes.\n"
        "  service MB/s    the source writes the looped video as fast as the service takes it; NAL unit bytes the\n"
        "                  client receives per second (frame headers not counted), over %.1f s after %.1f s warm-up\n"
        "  units/s         binary messages (one per NAL unit) the client receives per second, same window\n"
        "  reference MB/s  the same source into a plain blocking TCP relay in this program (%zu-byte reads, one\n"
        "                  write per read) and on to a sink; same window. ratio = service / reference\n"
        "  delay           source paced at %.0f Mbit/s, one write per NAL unit. A unit's delay runs from just before\n"
        "                  the source's write that begins with the next unit's start code (the service can only\n"
        "                  send a unit once that start code arrives) to the client's read that completes the\n"
        "                  unit's message. Units completed in the first %.1f s of %.1f s are not counted\n"
        "  reference delay the same paced writes through the plain relay: from just before the write that\n"
        "                  begins with a start code to the sink's read that completes those 4 bytes\n"
        "  peak RSS        the service's VmHWM (/proc/PID/status) before and after the flood\n\n",
        std::thread::hardware_concurrency(), video.bytes.size(), video.sizes.size(), Seconds(kMeasure).count(),
        Seconds(kWarmUp).count(), kRelayReadSize, kPacedBitRate / 1e6, Seconds(kWarmUp).count(),
        Seconds(kPacedRun).count());
}

int Run() {
    const Video video = LoadVideo(RELAY_SOURCE_DIR "/tests/data/video.h264");
    PrintHeader(video);

    const std::string server_file = MakeServerFile();
    struct RemoveOnExit {
        std::string path;
        ~RemoveOnExit() { std::remove(path.c_str()); }
    } remove_server_file{server_file};

    test::FakeAdb adb;
    const unsigned short port = test::FreePort();
    test::ChildProcess service({RELAY_SERVICE_BINARY},
                               {{"SERVER_ADDRESS", "127.0.0.1:" + std::to_string(port)},
                                {"ADB_HOST", "127.0.0.1"},
                                {"ADB_PORT", std::to_string(adb.port())},
                                {"SCRCPY_SERVER_SOURCE", server_file}});
    if (!WaitForListen(port, std::chrono::seconds(10))) {
        throw std::runtime_error("the service did not listen; stderr: " + service.Stderr());
    }
    asio::io_context context;

    const FloodResult flood = FloodService(context, port, adb, service.pid(), video);
    const Window reference = FloodReference(context, video);
    const DelayResult delay = PacedService(context, port, adb, video);
    const Delays reference_delay = PacedReference(context, video);

    std::printf("service MB/s      %9.1f   (%.2f s window)\n", flood.window.MegabytesPerSecond(), flood.window.seconds);
    std::printf("units/s           %9.0f\n", flood.window.UnitsPerSecond());
    std::printf("reference MB/s    %9.1f\n", reference.MegabytesPerSecond());
    std::printf("ratio             %9.3f\n", flood.window.MegabytesPerSecond() / reference.MegabytesPerSecond());
    std::printf("delay ms          p50 %.3f  p99 %.3f  max %.3f  mean %.3f  (%zu units counted; %zu written at "
                "%.2f Mbit/s, %zu delivered)\n",
                delay.delays.p50_ms, delay.delays.p99_ms, delay.delays.max_ms, delay.delays.mean_ms,
                delay.delays.counted, delay.written, delay.megabits_per_second, delay.delivered);
    std::printf("reference delay   p50 %.3f  p99 %.3f  max %.3f  mean %.3f  (%zu start codes counted)\n",
                reference_delay.p50_ms, reference_delay.p99_ms, reference_delay.max_ms, reference_delay.mean_ms,
                reference_delay.counted);
    std::printf("peak RSS          %s before the flood, %s after (VmRSS %s after)\n", flood.hwm_before.c_str(),
                flood.hwm_after.c_str(), flood.rss_after.c_str());

    // The service should still be running, and say nothing on standard error.
    if (auto status = service.Wait(std::chrono::milliseconds(0))) {
        Surprise("the service exited with status " + std::to_string(*status));
    }
    service.Stop();
    const std::string errors = service.Stderr();
    if (!errors.empty()) Surprise("service stderr: " + errors);
    std::istringstream log(service.Stdout());
    std::string ends;
    for (std::string line; std::getline(log, line);) {
        if (line.rfind("connect websocket error:", 0) == 0) ends += "\n  " + line;
    }
    std::printf("stream ends (service log):%s\n", ends.empty() ? " none" : ends.c_str());
    if (g_surprises.empty()) {
        std::printf("notes: none\n");
    } else {
        for (const auto& text : g_surprises) std::printf("note: %s\n", text.c_str());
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
