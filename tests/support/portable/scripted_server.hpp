#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace test {

// One read that polls instead of blocking, so that no fixture is ever stuck in
// a read: the count read, 0 once the deadline passed (or stop was set), and
// nullopt when the other end closed.
std::optional<size_t> PollRead(boost::asio::ip::tcp::socket& socket, std::span<char> buffer,
                               std::chrono::steady_clock::time_point deadline,
                               const std::atomic<bool>* stop = nullptr);

// Reads (and keeps, if data is given) until the other end closes; false if it
// did not close within the timeout.
bool ReadUntilClosed(boost::asio::ip::tcp::socket& socket, std::chrono::milliseconds timeout,
                     std::string* data = nullptr);

// The far end of one accepted connection, driven by a test script with
// blocking calls on the fixture's own thread.
class Peer {
public:
    explicit Peer(boost::asio::ip::tcp::socket socket);

    // Reads exactly n bytes; fewer if the connection ends first.
    std::string Read(size_t n);
    void Write(std::string_view bytes);
    // Writes the bytes in pieces, pausing between them, so that they arrive in separate segments.
    void WriteSplit(std::string_view bytes, size_t piece);
    // Everything until the client closes; also tells that it did close (within the timeout).
    std::string ReadUntilClosed(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    bool ClosedByClient(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    void Close();
    boost::asio::ip::tcp::socket& socket() { return socket_; }

private:
    boost::asio::ip::tcp::socket socket_;
};

// A loopback TCP server that answers each connection with the next script in
// turn, each on a thread of its own. Used to play an ADB server byte by byte.
class ScriptedServer {
public:
    using Script = std::function<void(Peer&)>;

    explicit ScriptedServer(std::vector<Script> scripts);
    ~ScriptedServer();

    unsigned short port() const { return port_; }
    // How many connections were accepted so far.
    size_t accepted() const;
    // Waits until every script has run to its end.
    void Join();

private:
    boost::asio::io_context context_;
    boost::asio::ip::tcp::acceptor acceptor_;
    unsigned short port_;
    std::vector<Script> scripts_;
    mutable std::mutex mutex_;
    size_t accepted_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread acceptor_thread_;
    std::vector<std::thread> peers_;
};

// A port on 127.0.0.1 that nothing listens on (it was free a moment ago).
unsigned short FreePort();

// A port on 127.0.0.1 that refuses connections for as long as this lives: bound,
// never listening, so that no other test's server can take it meanwhile.
class RefusingPort {
public:
    RefusingPort() : socket_(context_, {boost::asio::ip::address_v4::loopback(), 0}) {}
    unsigned short port() const { return socket_.local_endpoint().port(); }

private:
    boost::asio::io_context context_;
    boost::asio::ip::tcp::socket socket_;
};

}  // namespace test
