/*
 * Runs a scripted TCP server on loopback: the first connection gets the first script, the second
 * the next, each in its own thread with a Peer to talk through. Accepting and the timed reads poll
 * non-blocking sockets, so they can end at a deadline or on a stop flag. Join waits briefly for
 * the expected connections, stops the accepting thread and then waits for the scripts to finish.
 */
#include "tests/support/portable/scripted_server.hpp"

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

namespace test {

namespace asio = boost::asio;
using asio::ip::tcp;

Peer::Peer(tcp::socket socket) : socket_(std::move(socket)) { socket_.set_option(tcp::no_delay(true)); }

std::string Peer::Read(size_t n) {
    std::string data(n, '\0');
    boost::system::error_code ec;
    size_t got = asio::read(socket_, asio::buffer(data), ec);
    // Cut to what arrived: a result shorter than n means the connection ended or failed first.
    data.resize(got);
    return data;
}

void Peer::Write(std::string_view bytes) {
    boost::system::error_code ec;
    asio::write(socket_, asio::buffer(bytes.data(), bytes.size()), ec);
}

void Peer::WriteSplit(std::string_view bytes, size_t piece) {
    // A piece of 4 sends "abcdef" as "abcd" and "ef". The pause, with no_delay set, makes it
    // likely that the other side reads them separately. The piece must be at least 1, or the loop
    // would not advance.
    while (!bytes.empty()) {
        size_t n = std::min(piece, bytes.size());
        Write(bytes.substr(0, n));
        bytes.remove_prefix(n);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::optional<size_t> PollRead(tcp::socket& socket, std::span<char> buffer,
                               std::chrono::steady_clock::time_point deadline, const std::atomic<bool>* stop) {
    socket.non_blocking(true);
    // Three outcomes: a positive count for data, 0 when the deadline passed or `stop` was set, and
    // nullopt when the connection was closed or failed.
    std::optional<size_t> result = 0;
    while (std::chrono::steady_clock::now() < deadline && !(stop && *stop)) {
        boost::system::error_code ec;
        size_t got = socket.read_some(asio::buffer(buffer.data(), buffer.size()), ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        result = ec ? std::nullopt : std::optional<size_t>(got);
        break;
    }
    // Back to blocking mode, which the plain reads and writes on this socket expect.
    socket.non_blocking(false);
    return result;
}

bool ReadUntilClosed(tcp::socket& socket, std::chrono::milliseconds timeout, std::string* data) {
    // One deadline covers the whole wait, so a client that keeps sending cannot extend it. A reset
    // counts as closed, just like an orderly end.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    char chunk[4096];
    for (;;) {
        auto got = PollRead(socket, chunk, deadline);
        if (!got) return true;
        if (*got == 0) return false;
        if (data) data->append(chunk, *got);
    }
}

std::string Peer::ReadUntilClosed(std::chrono::milliseconds timeout) {
    std::string data;
    if (!test::ReadUntilClosed(socket_, timeout, &data)) {
        ADD_FAILURE() << "the client did not close the connection within " << timeout.count() << " ms";
    }
    return data;
}

bool Peer::ClosedByClient(std::chrono::milliseconds timeout) { return test::ReadUntilClosed(socket_, timeout); }

void Peer::Close() {
    boost::system::error_code ec;
    socket_.close(ec);
}

ScriptedServer::ScriptedServer(std::vector<Script> scripts)
    : acceptor_(context_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)),
      port_(acceptor_.local_endpoint().port()),
      scripts_(std::move(scripts)) {
    // Polled rather than blocking, so that Join can stop it at any moment.
    acceptor_.non_blocking(true);
    acceptor_thread_ = std::thread([this] {
        // Connections are matched to scripts by order of arrival, and the scripts may overlap in
        // time. After the last one has its connection, accepting ends.
        for (size_t i = 0; i < scripts_.size(); ++i) {
            boost::system::error_code ec;
            tcp::socket socket(context_);
            for (;;) {
                acceptor_.accept(socket, ec);
                if (ec != asio::error::would_block && ec != asio::error::try_again) break;
                if (stopping_) return;
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            if (ec) return;
            socket.non_blocking(false);
            std::lock_guard lock(mutex_);
            ++accepted_;
            // The peer belongs to the thread's function, so its socket closes when the script
            // returns, unless the script closed it earlier.
            peers_.emplace_back([this, i, socket = std::move(socket)]() mutable {
                Peer peer(std::move(socket));
                scripts_[i](peer);
            });
        }
    });
}

ScriptedServer::~ScriptedServer() { Join(); }

size_t ScriptedServer::accepted() const {
    std::lock_guard lock(mutex_);
    return accepted_;
}

void ScriptedServer::Join() {
    // False on a second call, so an explicit Join followed by the destructor does no harm.
    if (acceptor_thread_.joinable()) {
        // Scripts that were never reached by a connection are not waited for.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (accepted() < scripts_.size() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        stopping_ = true;
        acceptor_thread_.join();
    }
    std::vector<std::thread> peers;
    {
        std::lock_guard lock(mutex_);
        // Swapped out under the lock but joined without it, so a script that calls accepted() can
        // still finish.
        peers.swap(peers_);
    }
    for (auto& peer : peers) peer.join();
}

unsigned short FreePort() {
    asio::io_context context;
    tcp::acceptor acceptor(context, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    // The acceptor closes on return, so nothing listens on the port afterwards; it is not
    // reserved, and another process could take it.
    return acceptor.local_endpoint().port();
}

}  // namespace test
