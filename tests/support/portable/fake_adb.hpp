#pragma once

#include "tests/support/portable/scripted_server.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace test {

// An ADB server and its devices played by the test: it answers the smart-socket
// requests a deployment makes (transport, sync push, reverse forward, shell)
// and, on the launch command, connects to the forwarded port as the scrcpy
// server would. The streams it opens are handed to the test.
class FakeAdb {
public:
    enum class Connect { kBoth, kVideoOnly, kNone };

    struct Options {
        std::vector<std::string> serials{"fake-1"};  // unknown serials are refused like a real server
        Connect connect = Connect::kBoth;
        bool refuse_push = false;      // answer DONE with FAIL
        bool exit_before_connect = false;  // the shell ends (after a line of output) without connecting
        std::string refuse_request{};  // a request prefix answered with FAIL (e.g. "reverse:")
        std::string stall_request{};   // a request prefix that gets no answer at all
    };

    // One launched server, seen from the device side.
    struct Launch {
        std::string serial;
        std::string command;
        unsigned short port = 0;
        std::unique_ptr<Peer> shell;
        std::unique_ptr<Peer> video;
        std::unique_ptr<Peer> control;
    };

    // What a sync connection delivered.
    struct Push {
        std::string serial;
        std::string send_payload;  // "path,mode"
        std::string records;       // every byte after "sync:" as sent, up to and including DONE
        std::string data;          // the file's bytes
        std::uint32_t mtime = 0;
    };

    FakeAdb();
    explicit FakeAdb(Options options);
    ~FakeAdb();

    unsigned short port() const { return port_; }

    // The next launched server, once its connections are made; nullptr on timeout.
    std::unique_ptr<Launch> WaitLaunch(std::chrono::milliseconds timeout = std::chrono::seconds(10));

    std::vector<Push> pushes() const;
    // Every request in order of arrival, as "connection-number request".
    std::vector<std::string> requests() const;
    // Connections the service has not closed yet (sync, reverse and host services).
    int open_connections() const { return open_connections_; }
    // True once the service has closed every such connection (within the timeout).
    bool WaitAllClosed(std::chrono::milliseconds timeout = std::chrono::seconds(3)) const;

private:
    void Serve(boost::asio::ip::tcp::socket socket, int number);
    void Record(int number, const std::string& request);

    Options options_;
    boost::asio::io_context context_;
    boost::asio::ip::tcp::acceptor acceptor_;
    unsigned short port_;
    std::atomic<bool> stopping_{false};
    std::atomic<int> open_connections_{0};
    std::thread acceptor_thread_;
    mutable std::mutex mutex_;
    std::condition_variable launched_;
    std::vector<std::thread> threads_;
    std::map<std::string, unsigned short> forwards_;  // device socket -> host port
    std::deque<std::unique_ptr<Launch>> launches_;
    std::vector<Push> pushes_;
    std::vector<std::string> requests_;
};

}  // namespace test
