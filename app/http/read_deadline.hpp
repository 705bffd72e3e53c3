#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <utility>

namespace app {

// The expiry of a connection's reads, kept as Beast's tcp_stream keeps one:
// each read is given its own (ExpiresAfter or ExpiresAt before it), and a read
// still pending when it passes is cancelled and ends with timed_out. Writes are
// never cut. One timer per connection, armed again only when an expiry comes
// sooner than the one it waits for, so most reads arm nothing.
class ReadDeadline {
public:
    using Clock = std::chrono::steady_clock;

    explicit ReadDeadline(boost::asio::ip::tcp::socket& socket);
    ~ReadDeadline();
    ReadDeadline(const ReadDeadline&) = delete;
    ReadDeadline& operator=(const ReadDeadline&) = delete;

    void ExpiresAfter(Clock::duration duration) { ExpiresAt(Clock::now() + duration); }
    void ExpiresAt(Clock::time_point at);
    void ExpiresNever() { ExpiresAt(Clock::time_point::max()); }
    // The socket is no longer read here (a handler took it over): nothing is cancelled any more.
    void Stop();

    // One read of what has arrived; asio::error::timed_out once the expiry has passed.
    boost::asio::awaitable<std::pair<boost::system::error_code, std::size_t>> ReadSome(
        boost::asio::mutable_buffer buffer);

private:
    struct State;
    static void Arm(const std::shared_ptr<State>& state);

    std::shared_ptr<State> state_;
};

}  // namespace app
