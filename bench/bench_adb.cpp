#include "bench/bench_adb.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <cstdio>
#include <string_view>

namespace bench {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr auto kToken = asio::as_tuple(asio::use_awaitable);

asio::awaitable<bool> ReadExact(tcp::socket& socket, std::string& out, std::size_t n) {
    out.resize(n);
    if (n == 0) co_return true;
    auto [ec, got] = co_await asio::async_read(socket, asio::buffer(out), kToken);
    co_return !ec;
}

asio::awaitable<void> Write(tcp::socket& socket, std::string_view bytes) {
    // A failed write shows in the next read.
    auto written = co_await asio::async_write(socket, asio::buffer(bytes.data(), bytes.size()), kToken);
    static_cast<void>(written);
}

asio::awaitable<void> WaitClosed(tcp::socket& socket) {
    char sink[512];
    for (;;) {
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(sink), kToken);
        if (ec) co_return;
    }
}

std::uint32_t Le32(const std::string& bytes, std::size_t at) {
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<std::uint8_t>(bytes[at + static_cast<std::size_t>(i)]);
    return value;
}

std::string FailReply(const std::string& message) {
    char length[8];
    std::snprintf(length, sizeof length, "%04zx", message.size());
    return "FAIL" + std::string(length) + message;
}

// Whether the scrcpy server launched by this command writes packet headers:
// it reads its words in order, and raw_stream=true turns them off again.
bool FrameMeta(const std::string& command) {
    bool frame_meta = false;
    std::size_t at = 0;
    while (at < command.size()) {
        const std::size_t end = std::min(command.find(' ', at), command.size());
        const std::string_view word(command.data() + at, end - at);
        if (word == "raw_stream=true" || word == "send_frame_meta=false") frame_meta = false;
        if (word == "send_frame_meta=true") frame_meta = true;
        at = end + 1;
    }
    return frame_meta;
}

// Whether it opens an audio connection: the last audio= word counts.
bool Audio(const std::string& command) {
    bool audio = false;
    std::size_t at = 0;
    while (at < command.size()) {
        const std::size_t end = std::min(command.find(' ', at), command.size());
        const std::string_view word(command.data() + at, end - at);
        if (word == "audio=true") audio = true;
        if (word == "audio=false") audio = false;
        at = end + 1;
    }
    return audio;
}

// The benchmark drives the device's side with blocking calls.
Fd Release(tcp::socket& socket) {
    socket.non_blocking(false);
    Fd fd(socket.release());
    SetCloseOnExec(fd.get());
    SetBlocking(fd.get());
    return fd;
}

}  // namespace

BenchAdb::BenchAdb()
    : acceptor_(context_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)), port_(acceptor_.local_endpoint().port()) {
    SetCloseOnExec(acceptor_.native_handle());
    asio::co_spawn(context_, AcceptLoop(), asio::detached);
    thread_ = std::thread([this] { context_.run(); });
}

BenchAdb::~BenchAdb() {
    context_.stop();
    thread_.join();
}

std::optional<BenchAdb::Launch> BenchAdb::WaitLaunch(const std::string& serial, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    auto& queue = launches_[serial];
    if (!launched_.wait_for(lock, timeout, [&] { return !queue.empty(); })) return std::nullopt;
    Launch launch = std::move(queue.front());
    queue.pop_front();
    return launch;
}

asio::awaitable<void> BenchAdb::AcceptLoop() {
    for (;;) {
        auto [ec, socket] = co_await acceptor_.async_accept(kToken);
        if (ec) co_return;
        SetCloseOnExec(socket.native_handle());
        socket.set_option(tcp::no_delay(true));
        asio::co_spawn(context_, Serve(std::move(socket)), asio::detached);
    }
}

asio::awaitable<void> BenchAdb::Serve(tcp::socket socket) {
    std::string serial;
    std::string length, request;
    for (;;) {
        if (!co_await ReadExact(socket, length, 4)) co_return;
        if (!co_await ReadExact(socket, request, std::stoul(length, nullptr, 16))) co_return;
        if (request.rfind("host:transport:", 0) == 0) {
            serial = request.substr(15);
            co_await Write(socket, "OKAY");
            continue;
        }
        if (request == "sync:") {
            co_await Write(socket, "OKAY");
            std::string header, payload;
            for (;;) {
                if (!co_await ReadExact(socket, header, 8)) co_return;
                if (header.compare(0, 4, "DONE") == 0) break;
                if (!co_await ReadExact(socket, payload, Le32(header, 4))) co_return;
            }
            co_await Write(socket, std::string("OKAY\0\0\0\0", 8));
            co_await WaitClosed(socket);
            co_return;
        }
        if (request.rfind("reverse:forward:", 0) == 0) {
            const std::string host = request.substr(request.find(';') + 1);  // "tcp:PORT"
            forwards_[serial] = static_cast<unsigned short>(std::stoi(host.substr(4)));
            co_await Write(socket, "OKAYOKAY");
            co_await WaitClosed(socket);
            co_return;
        }
        if (request.rfind("shell:", 0) == 0) {
            co_await Write(socket, "OKAY");
            if (request.find("app_process") == std::string::npos) {
                co_await Write(socket, "ok\n");
                co_return;
            }
            co_await Write(socket, "[server] INFO: Device: [bench] (Android 14)\n");
            const tcp::endpoint server(asio::ip::address_v4::loopback(), forwards_[serial]);
            tcp::socket video(context_), audio(context_), control(context_);
            auto [video_error] = co_await video.async_connect(server, kToken);
            if (video_error) co_return;
            const bool with_audio = Audio(request);
            if (with_audio) {
                auto [audio_error] = co_await audio.async_connect(server, kToken);
                if (audio_error) co_return;
                audio.set_option(tcp::no_delay(true));
            }
            auto [control_error] = co_await control.async_connect(server, kToken);
            if (control_error) co_return;
            video.set_option(tcp::no_delay(true));
            control.set_option(tcp::no_delay(true));
            Launch launch{Release(socket), Release(video), Release(control), FrameMeta(request),
                          with_audio ? Release(audio) : Fd()};
            std::lock_guard lock(mutex_);
            launches_[serial].push_back(std::move(launch));
            launched_.notify_all();
            co_return;
        }
        co_await Write(socket, FailReply("unknown request"));
        co_return;
    }
}

}  // namespace bench
