#include "app/http/server.hpp"

#include "app/http/http_response.hpp"
#include "app/util/await.hpp"
#include "app/util/http_tokens.hpp"
#include "app/util/socket_io.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>
#include <chrono>
#include <memory>

namespace app {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using util::kErrorsAsValues;
using Clock = std::chrono::steady_clock;

// What a handler sees of the connection under its request.
class HttpConnection {
public:
    HttpConnection(tcp::socket& socket, std::string_view buffered) : socket_(socket), buffered_(buffered) {}

    TakenConnection Take() { return TakenConnection{std::move(socket_), std::string(buffered_)}; }

private:
    tcp::socket& socket_;
    std::string_view buffered_;
};

util::Result<TakenConnection> TakeOver(ResponseWriter& writer) {
    if (writer.connection() == nullptr || writer.taken_over()) return util::Fail("http: connection cannot be taken over");
    writer.MarkTakenOver();
    return writer.connection()->Take();
}

namespace {

asio::awaitable<RequestReader::Step> TimedOut(tcp::socket& socket, RequestReader& reader,
                                              const HttpTimeouts& timeouts) {
    if (reader.started()) co_await RefuseAndClose(socket, 408, "Request Timeout", timeouts.Refusal);
    co_return RequestReader::Step::kClosed;
}

// Problems the parser leaves to the server: a request that HTTP/1.1 forbids.
std::optional<std::string_view> RequestProblem(const Request& request) {
    auto hosts = request.Header.Values("Host").size();
    if (request.Version == 11 && hosts == 0) return "Bad Request: missing required Host header";
    if (hosts > 1) return "Bad Request: too many Host headers";
    return std::nullopt;
}

// The connection's one deadline, kept by one watchdog for the connection's
// whole life: the reads move the deadline without touching the timer, which
// catches up when it wakes, so neither a read nor a request arms a timer.
struct ConnectionDeadline {
    explicit ConnectionDeadline(const asio::any_io_executor& executor) : Timer(executor) {}

    Clock::time_point At = Clock::time_point::max();  // none while no request is read
    bool Expired = false;
    bool Done = false;
    util::Timer Timer;
};

// Cancels the connection's pending read once its deadline has passed. It wakes
// at least once per header time-out, because the first byte of a request may
// bring the deadline forward.
asio::awaitable<void> Watchdog(std::shared_ptr<ConnectionDeadline> deadline, tcp::socket& socket,
                               Clock::duration header_timeout) {
    while (!deadline->Done) {
        if (Clock::now() >= deadline->At) {
            deadline->Expired = true;
            error_code ignored;
            socket.cancel(ignored);
            co_return;
        }
        deadline->Timer.expires_at(std::min(deadline->At, Clock::now() + header_timeout));
        auto [waited] = co_await deadline->Timer.async_wait();
        (void)waited;
    }
}

// Reads until the reader has a request, a refusal or the end of the stream,
// moving the deadline along: the idle time to begin a request, the header time
// from its first byte to complete the header block, and the idle time between
// reads of a body. A request cut short by its deadline is refused with 408; an
// idle connection is just closed.
asio::awaitable<RequestReader::Step> ReadRequest(tcp::socket& socket, RequestReader& reader,
                                                 Clock::time_point idle_since, ConnectionDeadline& deadline,
                                                 const HttpTimeouts& timeouts) {
    auto first_byte = reader.started() ? Clock::now() : Clock::time_point::max();
    auto last_read = Clock::now();
    for (;;) {
        const RequestReader::Step step = reader.Next();
        if (step == RequestReader::Step::kContinue) {
            static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
            const error_code write_error = co_await util::WriteAll(socket, asio::buffer(kContinue));
            if (write_error) co_return RequestReader::Step::kClosed;
            continue;
        }
        if (step != RequestReader::Step::kNeedMore) {
            deadline.At = Clock::time_point::max();
            co_return step;
        }

        deadline.At = !reader.started()       ? idle_since + timeouts.Idle
                      : !reader.header_done() ? first_byte + timeouts.Header
                                              : last_read + timeouts.Idle;
        const std::span<char> space = reader.Space();
        auto [read_error, count] = co_await socket.async_read_some(asio::buffer(space.data(), space.size()),
                                                                   kErrorsAsValues);
        if (deadline.Expired) {
            deadline.At = Clock::time_point::max();
            auto timed_out = co_await TimedOut(socket, reader, timeouts);
            co_return timed_out;
        }
        if (read_error == asio::error::eof) {
            reader.End();
            continue;
        }
        if (read_error) co_return RequestReader::Step::kClosed;
        last_read = Clock::now();
        if (!reader.started()) first_byte = last_read;
        reader.Commit(count);
    }
}

bool KeepAlive(const Request& request) {
    const auto connection = request.Header.Values("Connection");
    if (request.Version >= 11) return !util::TokenListContains(connection, "close");
    return util::TokenListContains(connection, "keep-alive");
}

}  // namespace

asio::awaitable<void> ServeConnection(tcp::socket socket, const RouteTable& routes, HttpTimeouts timeouts) {
    auto deadline = std::make_shared<ConnectionDeadline>(socket.get_executor());
    asio::co_spawn(socket.get_executor(), Watchdog(deadline, socket, timeouts.Header), asio::detached);
    // Every way out ends the watchdog before the socket goes or is taken over.
    struct StopWatchdog {
        ConnectionDeadline& Deadline;
        ~StopWatchdog() {
            Deadline.Done = true;
            Deadline.Timer.cancel();
        }
    } stop_watchdog{*deadline};

    RequestReader reader;
    auto idle_since = Clock::now();
    for (;;) {
        const RequestReader::Step step = co_await ReadRequest(socket, reader, idle_since, *deadline, timeouts);
        if (step == RequestReader::Step::kRefuse) {
            co_await RefuseAndClose(socket, reader.refusal_status(), reader.refusal_reason(), timeouts.Refusal);
            co_return;
        }
        if (step != RequestReader::Step::kRequest) {
            error_code ignored;
            socket.close(ignored);
            co_return;
        }

        Request& request = reader.request();
        if (request.Version >= 20) {
            co_await RefuseAndClose(socket, 505, "HTTP Version Not Supported", timeouts.Refusal);
            co_return;
        }
        if (auto problem = RequestProblem(request)) {
            co_await RefuseAndClose(socket, 400, *problem, timeouts.Refusal);
            co_return;
        }
        const bool keep_alive = KeepAlive(request);
        HttpConnection connection(socket, reader.Buffered());
        ResponseWriter writer(&connection);

        if (request.Target == "*" && request.Method == "OPTIONS") {
            writer.WriteHeader(200);
        } else {
            auto target = ParseTarget(request.Target);
            if (!target) {
                co_await RefuseAndClose(socket, 400, "Bad Request", timeouts.Refusal);
                co_return;
            }
            request.Path = std::move(target->Path);
            request.RawQuery = std::move(target->RawQuery);
            co_await routes.Dispatch(writer, request);
            if (writer.taken_over()) co_return;
        }

        auto response = MakeResponse(writer.status(), request.Version, keep_alive, writer.Header(),
                                     std::string(writer.body()));
        const error_code write_error = co_await WriteResponse(socket, response, request.Method == "HEAD");
        if (write_error) co_return;
        if (!keep_alive) {
            co_await CloseGracefully(socket);
            co_return;
        }
        reader.Finish();
        idle_since = Clock::now();
    }
}

}  // namespace app
