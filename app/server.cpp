#include "app/server.hpp"

#include "app/platform.hpp"
#include "app/util/await.hpp"
#include "app/util/deadline.hpp"
#include "app/util/http_tokens.hpp"
#include "app/util/listen.hpp"
#include "app/util/report.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <algorithm>
#include <chrono>
#include <memory>
#include <cstdio>

namespace app {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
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

// Slow or silent clients cannot hold a connection for ever: a request must
// begin within kIdleTimeout and its header block be complete kHeaderTimeout
// after its first byte. A taken-over connection (WebSocket) has none of these.
constexpr auto kIdleTimeout = std::chrono::seconds(120);
constexpr auto kHeaderTimeout = std::chrono::seconds(60);
// Our own refusal, written before the connection closes anyway.
constexpr auto kRefusalTimeout = std::chrono::seconds(5);
// Longest pause between accepts that fail for want of descriptors or memory.
constexpr auto kMaxAcceptDelay = std::chrono::milliseconds(100);

std::string HttpDate(std::chrono::system_clock::time_point now) {
    using namespace std::chrono;
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    auto day = floor<days>(now);
    year_month_day date{day};
    hh_mm_ss time{floor<seconds>(now - day)};
    char text[40];
    std::snprintf(text, sizeof text, "%s, %02u %s %04d %02d:%02d:%02d GMT", kDays[weekday{day}.c_encoding()],
                  static_cast<unsigned>(date.day()), kMonths[static_cast<unsigned>(date.month()) - 1],
                  static_cast<int>(date.year()), static_cast<int>(time.hours().count()),
                  static_cast<int>(time.minutes().count()), static_cast<int>(time.seconds().count()));
    return text;
}

// Closes after our last answer without losing it to a reset: the client's
// unread bytes are drained for a short while before the socket goes.
asio::awaitable<void> CloseGracefully(tcp::socket& socket) {
    error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    auto drain = [](tcp::socket& socket) -> asio::awaitable<void> {
        std::vector<char> sink(4096);
        for (;;) {
            auto [ec, n] = co_await socket.async_read_some(asio::buffer(sink), kErrorsAsValues);
            if (ec) break;
        }
    };
    co_await util::WithTimeout(drain(socket), std::chrono::milliseconds(500));
    socket.close(ignored);
}

http::response<http::string_body> MakeResponse(unsigned status, unsigned version, bool keep_alive,
                                               const Fields& header, std::string body) {
    http::response<http::string_body> response;
    for (const Fields::Field& field : header.all()) response.insert(field.name, field.value);
    response.body() = std::move(body);
    response.result(status);
    response.version(version);
    if (response.find(http::field::date) == response.end()) {
        // The text changes once a second; each thread keeps the last one it made.
        thread_local std::chrono::system_clock::time_point date_second;
        thread_local std::string date_text;
        const auto second = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
        if (second != date_second || date_text.empty()) {
            date_second = second;
            date_text = HttpDate(second);
        }
        response.set(http::field::date, date_text);
    }
    response.keep_alive(keep_alive);
    response.prepare_payload();
    return response;
}

// Writes the answer, or its header only. What the socket takes at once goes
// out without a round through the event loop; the rest once it can take more.
asio::awaitable<error_code> WriteResponse(tcp::socket& socket, http::response<http::string_body>& response,
                                          bool header_only) {
    error_code ec;
    if (!socket.non_blocking()) socket.non_blocking(true, ec);
    http::response_serializer<http::string_body> serializer(response);
    serializer.split(header_only);
    while (!(header_only ? serializer.is_header_done() : serializer.is_done())) {
        size_t written = 0;
        serializer.next(ec, [&](error_code& write_error, const auto& buffers) {
            written = socket.write_some(buffers, write_error);
        });
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
            auto [wait_error] = co_await socket.async_wait(tcp::socket::wait_write, kErrorsAsValues);
            if (wait_error) co_return wait_error;
            ec = {};
            continue;
        }
        if (ec) co_return ec;
        serializer.consume(written);
    }
    co_return error_code();
}

// An answer the server gives by itself, after which it closes the connection.
asio::awaitable<void> RefuseAndClose(tcp::socket& socket, unsigned status, std::string_view text) {
    Fields header;
    header.Set("Content-Type", "text/plain; charset=utf-8");
    auto response = MakeResponse(status, 11, false, header, std::to_string(status) + " " + std::string(text));
    const bool written = co_await util::WithTimeout(
        [&]() -> asio::awaitable<void> {
            auto outcome = co_await http::async_write(socket, response, kErrorsAsValues);
            (void)outcome;
        }(),
        kRefusalTimeout);
    if (written) co_await CloseGracefully(socket);
    error_code ignored;
    socket.close(ignored);
}

asio::awaitable<RequestReader::Step> TimedOut(tcp::socket& socket, RequestReader& reader) {
    if (reader.started()) co_await RefuseAndClose(socket, 408, "Request Timeout");
    co_return RequestReader::Step::kClosed;
}

// Problems the parser leaves to the server: a request that HTTP/1.1 forbids.
std::optional<std::string_view> RequestProblem(const Request& request) {
    auto hosts = request.header.Values("Host").size();
    if (request.version == 11 && hosts == 0) return "Bad Request: missing required Host header";
    if (hosts > 1) return "Bad Request: too many Host headers";
    return std::nullopt;
}

// The connection's one deadline, kept by one watchdog for the connection's
// whole life: the reads move the deadline without touching the timer, which
// catches up when it wakes, so neither a read nor a request arms a timer.
struct ConnectionDeadline {
    explicit ConnectionDeadline(const asio::any_io_executor& executor) : timer(executor) {}

    Clock::time_point at = Clock::time_point::max();  // none while no request is read
    bool expired = false;
    bool done = false;
    asio::steady_timer timer;
};

// Cancels the connection's pending read once its deadline has passed. It wakes
// at least once per header time-out, because the first byte of a request may
// bring the deadline forward.
asio::awaitable<void> Watchdog(std::shared_ptr<ConnectionDeadline> deadline, tcp::socket& socket) {
    while (!deadline->done) {
        if (Clock::now() >= deadline->at) {
            deadline->expired = true;
            error_code ignored;
            socket.cancel(ignored);
            co_return;
        }
        deadline->timer.expires_at(std::min(deadline->at, Clock::now() + kHeaderTimeout));
        auto waited = co_await deadline->timer.async_wait(kErrorsAsValues);
        (void)waited;
    }
}

// Reads until the reader has a request, a refusal or the end of the stream,
// moving the deadline along: 120 s to begin a request, 60 s from its first
// byte to complete the header block, and 120 s between reads of a body. A
// request cut short by its deadline is refused with 408; an idle connection
// is just closed.
asio::awaitable<RequestReader::Step> ReadRequest(tcp::socket& socket, RequestReader& reader,
                                                 Clock::time_point idle_since, ConnectionDeadline& deadline) {
    auto first_byte = reader.started() ? Clock::now() : Clock::time_point::max();
    auto last_read = Clock::now();
    for (;;) {
        const RequestReader::Step step = reader.Next();
        if (step == RequestReader::Step::kContinue) {
            static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
            auto [write_error, written] = co_await asio::async_write(socket, asio::buffer(kContinue), kErrorsAsValues);
            if (write_error) co_return RequestReader::Step::kClosed;
            continue;
        }
        if (step != RequestReader::Step::kNeedMore) {
            deadline.at = Clock::time_point::max();
            co_return step;
        }

        deadline.at = !reader.started()       ? idle_since + kIdleTimeout
                      : !reader.header_done() ? first_byte + kHeaderTimeout
                                              : last_read + kIdleTimeout;
        const std::span<char> space = reader.Space();
        auto [read_error, count] = co_await socket.async_read_some(asio::buffer(space.data(), space.size()),
                                                                   kErrorsAsValues);
        if (deadline.expired) {
            deadline.at = Clock::time_point::max();
            auto timed_out = co_await TimedOut(socket, reader);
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
    const auto connection = request.header.Values("Connection");
    if (request.version >= 11) return !util::TokenListContains(connection, "close");
    return util::TokenListContains(connection, "keep-alive");
}

}  // namespace

asio::awaitable<void> ServeConnection(tcp::socket socket, const RouteTable& routes) {
    auto deadline = std::make_shared<ConnectionDeadline>(socket.get_executor());
    asio::co_spawn(socket.get_executor(), Watchdog(deadline, socket), asio::detached);
    // Every way out ends the watchdog before the socket goes or is taken over.
    struct StopWatchdog {
        ConnectionDeadline& deadline;
        ~StopWatchdog() {
            deadline.done = true;
            deadline.timer.cancel();
        }
    } stop_watchdog{*deadline};

    RequestReader reader;
    auto idle_since = Clock::now();
    for (;;) {
        const RequestReader::Step step = co_await ReadRequest(socket, reader, idle_since, *deadline);
        if (step == RequestReader::Step::kRefuse) {
            co_await RefuseAndClose(socket, reader.refusal_status(), reader.refusal_reason());
            co_return;
        }
        if (step != RequestReader::Step::kRequest) {
            error_code ignored;
            socket.close(ignored);
            co_return;
        }

        Request& request = reader.request();
        if (request.version >= 20) {
            co_await RefuseAndClose(socket, 505, "HTTP Version Not Supported");
            co_return;
        }
        if (auto problem = RequestProblem(request)) {
            co_await RefuseAndClose(socket, 400, *problem);
            co_return;
        }
        const bool keep_alive = KeepAlive(request);
        HttpConnection connection(socket, reader.Buffered());
        ResponseWriter writer(&connection);

        if (request.target == "*" && request.method == "OPTIONS") {
            writer.WriteHeader(200);
        } else {
            auto target = ParseTarget(request.target);
            if (!target) {
                co_await RefuseAndClose(socket, 400, "Bad Request");
                co_return;
            }
            request.path = std::move(target->path);
            request.raw_query = std::move(target->raw_query);
            co_await routes.Dispatch(writer, request);
            if (writer.taken_over()) co_return;
        }

        auto response = MakeResponse(writer.status(), request.version, keep_alive, writer.Header(),
                                     std::string(writer.body()));
        const error_code write_error = co_await WriteResponse(socket, response, request.method == "HEAD");
        if (write_error) co_return;
        if (!keep_alive) {
            co_await CloseGracefully(socket);
            co_return;
        }
        reader.Finish();
        idle_since = Clock::now();
    }
}

namespace {

struct HostPort {
    std::string host;
    std::string port;
};

// Ours, not Boost.URL's authority grammar: that one wants a numeric port, where
// a service name ("localhost:http") is a port the resolver knows.
util::Result<HostPort> SplitHostPort(const std::string& address) {
    // An empty address is the HTTP default: port 80 on every interface.
    if (address.empty()) return HostPort{"", "80"};
    if (address.front() == '[') {
        auto close = address.find(']');
        if (close == std::string::npos) return util::Fail("address " + address + ": missing ']' in address");
        if (close + 1 >= address.size() || address[close + 1] != ':') {
            return util::Fail("address " + address + ": missing port in address");
        }
        return HostPort{address.substr(1, close - 1), address.substr(close + 2)};
    }
    auto colon = address.rfind(':');
    if (colon == std::string::npos) return util::Fail("address " + address + ": missing port in address");
    if (address.find(':') != colon) return util::Fail("address " + address + ": too many colons in address");
    return HostPort{address.substr(0, colon), address.substr(colon + 1)};
}

}  // namespace

util::Result<tcp::acceptor> Listen(asio::io_context& context, const std::string& address) {
    auto fail = [&](const std::string& reason) { return util::Fail("listen tcp " + address + ": " + reason); };
    auto parts = SplitHostPort(address);
    if (!parts) return fail(parts.error().message);
    // The resolver would wrap a numeric port above 65535; refuse it instead.
    if (!parts->port.empty() && std::all_of(parts->port.begin(), parts->port.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
        (parts->port.size() > 5 || std::stoul(parts->port) > 65535)) {
        return fail("address " + address + ": invalid port");
    }

    tcp::resolver resolver(context);
    error_code ec;
    auto results = resolver.resolve(parts->host.empty() ? std::string() : parts->host, parts->port,
                                    tcp::resolver::passive, ec);
    if (ec) return fail(platform::ErrorText(ec));
    if (results.empty()) return fail("no address");

    if (parts->host.empty()) {
        // Every interface: one dual-stack socket where IPv6 exists, else IPv4 only.
        tcp::endpoint any6(asio::ip::address_v6::any(), results.begin()->endpoint().port());
        if (auto acceptor = util::OpenAcceptor(context.get_executor(), any6, true)) return acceptor;
        tcp::endpoint any4(asio::ip::address_v4::any(), any6.port());
        auto acceptor = util::OpenAcceptor(context.get_executor(), any4);
        if (!acceptor) return fail(acceptor.error().message);
        return acceptor;
    }
    // A name with several addresses: IPv4 first, as most clients try it first.
    tcp::endpoint chosen = results.begin()->endpoint();
    for (const auto& entry : results) {
        if (entry.endpoint().address().is_v4()) {
            chosen = entry.endpoint();
            break;
        }
    }
    auto acceptor = util::OpenAcceptor(context.get_executor(), chosen);
    if (!acceptor) return fail(acceptor.error().message);
    return acceptor;
}

asio::awaitable<util::Error> RunHttpServer(tcp::acceptor& acceptor, const RouteTable& routes,
                                           std::function<asio::any_io_executor()> place) {
    auto delay = std::chrono::milliseconds(5);
    std::size_t failed = 0;
    for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(place(), kErrorsAsValues);
        if (platform::ClientGoneBeforeAccept(ec)) continue;
        if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
            ec == asio::error::no_memory || ec == asio::error::interrupted ||
            ec == asio::error::try_again) {
            // Out of descriptors or memory for now: the waiting client stays in
            // the listen queue and is taken as soon as a retry succeeds. Said
            // once per spell, not once per retry.
            if (failed++ == 0) platform::WriteStderr("http: Accept error: " + platform::ErrorText(ec) + "; retrying\n");
            asio::steady_timer timer(acceptor.get_executor(), delay);
            auto waited = co_await timer.async_wait(kErrorsAsValues);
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
        asio::co_spawn(executor, ServeConnection(std::move(socket), routes),
                       util::ReportFailure("http: connection ended by an error"));
    }
}

}  // namespace app
