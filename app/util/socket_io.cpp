#include "app/util/socket_io.hpp"

#include "app/platform/platform.hpp"
#include "app/util/await.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace app::util {

namespace asio = boost::asio;

bool WouldBlock(const error_code& ec) { return ec == asio::error::would_block || ec == asio::error::try_again; }

void MakeNonBlocking(Socket& socket) {
    if (!socket.non_blocking()) {
        error_code ignored;
        socket.non_blocking(true, ignored);
    }
}

namespace {

// Waits until a read would not block. Asio watches sockets edge-triggered, so
// this is only ever awaited after a read found nothing there.
asio::awaitable<error_code> WaitReadable(Socket& socket) {
    auto [ec] = co_await socket.async_wait(Socket::wait_read, kErrorsAsValues);
    co_return ec;
}

std::size_t TryRead(Socket& socket, asio::mutable_buffer buffer, error_code& ec) {
    MakeNonBlocking(socket);
    return socket.read_some(buffer, ec);
}

}  // namespace

namespace {

// One read of what has arrived into a lent block; the block is given back
// when nothing had (would_block) or the read failed.
LentBuffer TryReadLent(Socket& socket, std::size_t max, error_code& ec) {
    LentBuffer block = LentBuffer::Borrow();
    const std::size_t count = TryRead(socket, asio::buffer(block.room().data(), max), ec);
    if (ec) return LentBuffer();
    block.Fill(count);
    return block;
}

// Reads, waiting with no buffer whenever nothing is there. Each coroutine that
// reads awaits this directly, so an idle reader's suspended frames stay few.
// `emptied`, when given, says whether the last read emptied the socket, and
// learns whether this one did.
asio::awaitable<std::pair<error_code, LentBuffer>> ReadLentImpl(Socket& socket, std::size_t max, bool* emptied) {
    max = std::min(max, LentBuffer::kBlockSize);
    bool wait_first = emptied != nullptr && *emptied;
    for (;;) {
        if (!wait_first) {
            error_code ec;
            LentBuffer block = TryReadLent(socket, max, ec);
            if (!WouldBlock(ec)) {
                if (emptied != nullptr) *emptied = !ec && block.size() < max;
                if (!ec && block.size() == max) {
                    auto executor = co_await asio::this_coro::executor;
                    co_await asio::post(executor, asio::use_awaitable);
                }
                co_return std::pair(ec, std::move(block));
            }
        }
        wait_first = false;
        LentBuffer::TrimWhenIdle(socket.get_executor());
        auto [wait_error] = co_await socket.async_wait(Socket::wait_read, kErrorsAsValues);
        if (wait_error) co_return std::pair(wait_error, LentBuffer());
    }
}

}  // namespace

asio::awaitable<std::pair<error_code, LentBuffer>> ReadLent(Socket& socket, std::size_t max) {
    return ReadLentImpl(socket, max, nullptr);
}

asio::awaitable<std::pair<error_code, LentBuffer>> Reader::Read() {
    return ReadLentImpl(socket_, max_, &emptied_);
}

asio::awaitable<std::pair<error_code, std::size_t>> ReadSome(Socket& socket, asio::mutable_buffer buffer) {
    for (;;) {
        error_code ec;
        const std::size_t count = TryRead(socket, buffer, ec);
        if (!WouldBlock(ec)) co_return std::pair(ec, count);
        const error_code wait_error = co_await WaitReadable(socket);
        if (wait_error) co_return std::pair(wait_error, std::size_t{0});
    }
}

namespace {

// Drops `count` written bytes from the front of the buffers.
void Advance(std::span<asio::const_buffer>& rest, std::size_t count) {
    while (!rest.empty() && count >= rest.front().size()) {
        count -= rest.front().size();
        rest = rest.subspan(1);
    }
    if (count > 0) rest.front() += count;
}

}  // namespace

asio::awaitable<error_code> WriteAll(Socket& socket, std::span<asio::const_buffer> rest, bool more) {
    MakeNonBlocking(socket);
    const int flags = more ? platform::kMoreToSend : 0;
    while (!rest.empty()) {
        error_code ec;
        const std::size_t written = platform::SendSome(socket, rest, flags, ec);
        if (!ec) {
            Advance(rest, written);
            continue;
        }
        if (!WouldBlock(ec)) co_return ec;
#ifdef _WIN32
        auto [write_error, count] = co_await socket.async_write_some(
            rest.first(std::min(rest.size(), platform::kMaxSendBuffers)), kErrorsAsValues);
        if (write_error) co_return write_error;
        Advance(rest, count);
#else
        auto [wait_error] = co_await socket.async_wait(Socket::wait_write, kErrorsAsValues);
        if (wait_error) co_return wait_error;
#endif
    }
    co_return error_code();
}

asio::awaitable<error_code> WriteAll(Socket& socket, asio::const_buffer buffer) {
    const error_code ec = co_await WriteAll(socket, std::span<asio::const_buffer>(&buffer, 1));
    co_return ec;
}

}  // namespace app::util
