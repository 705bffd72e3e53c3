#pragma once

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

// Waits until a read would not block (bytes, the end of the stream or an error
// are there) without reading, so that an idle socket holds no buffer.
boost::asio::awaitable<error_code> WaitReadable(Socket& socket);

// One read of what has already arrived, at most the buffer's size, never
// waiting: would_block when nothing is there yet, eof at the end.
std::size_t TryRead(Socket& socket, boost::asio::mutable_buffer buffer, error_code& ec);

// One read of 1 byte or more: at once if bytes are there, else once they arrive.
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
