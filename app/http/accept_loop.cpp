#include "app/http/server.hpp"

#include "app/platform/platform.hpp"
#include "app/util/await.hpp"
#include "app/util/report.hpp"

#include <boost/asio/co_spawn.hpp>

#include <algorithm>
#include <chrono>

namespace app {

namespace asio = boost::asio;
using asio::ip::tcp;
using util::kErrorsAsValues;

namespace {

// Longest pause between accepts that fail for want of descriptors or memory.
constexpr auto kMaxAcceptDelay = std::chrono::milliseconds(100);

}  // namespace

asio::awaitable<util::Error> RunHttpServer(tcp::acceptor& acceptor, const RouteTable& routes,
                                           std::function<asio::any_io_executor()> next_strand, HttpTimeouts timeouts) {
    auto delay = std::chrono::milliseconds(5);
    std::size_t failed = 0;
    for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(next_strand(), kErrorsAsValues);
        if (platform::ClientGoneBeforeAccept(ec)) continue;
        if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
            ec == asio::error::no_memory || ec == asio::error::interrupted ||
            ec == asio::error::try_again) {
            // Out of descriptors or memory for now: the waiting client stays in
            // the listen queue and is taken as soon as a retry succeeds. Said
            // once per spell, not once per retry.
            if (failed++ == 0) platform::WriteStderr("http: Accept error: " + platform::ErrorText(ec) + "; retrying\n");
            util::Timer timer(acceptor.get_executor(), delay);
            auto [waited] = co_await timer.async_wait();
            (void)waited;
            delay = std::min(delay * 2, std::chrono::duration_cast<std::chrono::milliseconds>(kMaxAcceptDelay));
            continue;
        }
        if (ec) co_return util::Fail("accept: " + platform::ErrorText(ec));
        if (failed > 0) {
            platform::WriteStderr("http: accepting again after " + std::to_string(failed) + " failed accepts\n");
            failed = 0;
        }
        delay = std::chrono::milliseconds(5);
        auto executor = socket.get_executor();
        asio::co_spawn(executor, ServeConnection(std::move(socket), routes, timeouts),
                       util::ReportFailure("http: connection ended by an error"));
    }
}

}  // namespace app
