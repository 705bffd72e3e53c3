#pragma once

#include "app/util/lent_buffer.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <span>
#include <utility>

namespace app::util {

// Non-blocking I/O for coroutines: every operation first tries what the socket
// can do at once, and waits only when it cannot. A close of the socket from
// another coroutine ends a wait with an error.
using Socket = boost::asio::ip::tcp::socket;
using boost::system::error_code;

bool WouldBlock(const error_code& ec);

// Puts the socket in non-blocking mode, once.
void MakeNonBlocking(Socket& socket);

// The one way every reader here reads: it waits holding no buffer until the
// socket has bytes, its end or an error, then reads what has arrived (at most
// `max` bytes) into a block lent by this thread, which goes back when the
// caller drops it. A read that fills `max` lets the thread's other work run
// before it returns, so that a source that never runs dry shares its thread.
// eof at the end of the stream.
boost::asio::awaitable<std::pair<error_code, LentBuffer>> ReadLent(Socket& socket,
                                                                   std::size_t max = LentBuffer::kBlockSize);

// ReadLent for one socket that a reader keeps reading: a read that took less
// than it could has emptied the socket, so the next one waits at once instead
// of first finding nothing there.
class Reader {
public:
    explicit Reader(Socket& socket, std::size_t max = LentBuffer::kBlockSize) : socket_(socket), max_(max) {}

    boost::asio::awaitable<std::pair<error_code, LentBuffer>> Read();

private:
    Socket& socket_;
    std::size_t max_;
    bool emptied_ = false;
};

// One read of 1 byte or more into the caller's buffer: at once if bytes are
// there, else once they arrive.
boost::asio::awaitable<std::pair<error_code, std::size_t>> ReadSome(Socket& socket,
                                                                     boost::asio::mutable_buffer buffer);

// Writes every byte of the buffers, in as few gather writes as the system
// takes; the buffers are used up as they go out. `more` tells the system that more bytes follow at once, so that it
// need not push a partly filled segment. What cannot be written at once waits
// for room: on Windows as an overlapped write, which completes on the I/O
// completion port instead of waiting in Asio's select thread.
boost::asio::awaitable<error_code> WriteAll(Socket& socket, std::span<boost::asio::const_buffer> buffers,
                                            bool more = false);
boost::asio::awaitable<error_code> WriteAll(Socket& socket, boost::asio::const_buffer buffer);

}  // namespace app::util
