// A fast stand-in for the ADB server and its devices, for benchmarks that open
// hundreds of streams: one thread of coroutines answers what a deployment asks
// (transport, sync push, reverse forward, shell) and, on the launch command,
// connects to the forwarded port as the scrcpy server would: video, then
// audio when the launch asks for it, then control. Forwards are kept
// per serial, so deployments to different serials may run at the same time.
#pragma once

#include "bench/bench_net.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace bench {

class BenchAdb {
public:
    // One launched scrcpy server, seen from the device: blocking descriptors.
    struct Launch {
        Fd shell;
        Fd video;
        Fd control;
        // Whether the launch words asked for packet headers: the video must
        // then be written as packets (Video::PictureBytes).
        bool frame_meta = false;
        Fd audio;  // with audio=true among the launch words
    };

    BenchAdb();
    ~BenchAdb();

    unsigned short port() const { return port_; }
    // The next server launched on that serial, once both its connections are made.
    std::optional<Launch> WaitLaunch(const std::string& serial, std::chrono::milliseconds timeout);

private:
    boost::asio::awaitable<void> AcceptLoop();
    boost::asio::awaitable<void> Serve(boost::asio::ip::tcp::socket socket);

    boost::asio::io_context context_;
    boost::asio::ip::tcp::acceptor acceptor_;
    unsigned short port_;
    std::map<std::string, unsigned short> forwards_;  // serial -> host port; the I/O thread's alone
    std::mutex mutex_;
    std::condition_variable launched_;
    std::map<std::string, std::deque<Launch>> launches_;
    std::thread thread_;
};

}  // namespace bench
