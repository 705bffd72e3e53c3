#include "app/server.hpp"

#include "app/platform.hpp"
#include "app/util/await.hpp"
#include "app/util/deadline.hpp"
#include "app/util/http_tokens.hpp"
#include "app/util/listen.hpp"
#include "app/util/report.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace app {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using boost::system::error_code;
using util::kUseAwaitable;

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

// Beast fails a whole request whose Connection field is not a clean token
// list (such as "Upgrade;x"), where a client only means the tokens it can read.
// Such fields reach the parser under a changed first letter, which skips its
// check, and are restored when they arrive; keep-alive is decided here.
constexpr char kMaskedMark = '^';

bool MaskConnectionFields(beast::flat_buffer& buffer) {
    auto* begin = static_cast<char*>(buffer.data().data());
    std::string_view text(begin, buffer.size());
    size_t end = text.find("\r\n\r\n");
    if (end == std::string_view::npos) return false;
    for (size_t line = text.find("\r\n"); line < end; line = text.find("\r\n", line + 2)) {
        std::string_view rest = text.substr(line + 2);
        for (std::string_view name : {std::string_view("connection:"), std::string_view("proxy-connection:")}) {
            if (rest.size() >= name.size() && beast::iequals(rest.substr(0, name.size()), name)) {
                begin[line + 2] = kMaskedMark;
            }
        }
    }
    return true;
}

// Reads a request into our own Request; Beast's fields container would store
// name and value lengths in 16 bits and throw on a longer one.
class RequestParser : public http::basic_parser<true> {
public:
    RequestParser() {
        header_limit(static_cast<std::uint32_t>(kMaxRequestHeaderBytes));
        body_limit(boost::none);  // bodies are read and dropped, never kept
    }

    Request& request() { return request_; }

private:
    void on_request_impl(http::verb, beast::string_view method, beast::string_view target, int version,
                         error_code&) override {
        request_.method = std::string(method);
        request_.target = std::string(target);
        request_.version = static_cast<unsigned>(version);
    }
    void on_response_impl(int, beast::string_view, int, error_code&) override {}
    void on_field_impl(http::field, beast::string_view name, beast::string_view value, error_code&) override {
        if (name.starts_with(kMaskedMark)) {
            // A Connection field hidden from the parser's own checks: restore it.
            if (beast::iequals(name.substr(1), "onnection")) {
                request_.header.Add("Connection", value);
                return;
            }
            if (beast::iequals(name.substr(1), "roxy-connection")) {
                request_.header.Add("Proxy-Connection", value);
                return;
            }
        }
        request_.header.Add(name, value);
    }
    void on_header_impl(error_code&) override {}
    void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
    size_t on_body_impl(beast::string_view body, error_code&) override { return body.size(); }
    void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}
    size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, error_code&) override { return body.size(); }
    void on_finish_impl(error_code&) override {}

    Request request_;
};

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
            auto [ec, n] = co_await socket.async_read_some(asio::buffer(sink), kUseAwaitable);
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
            auto [wait_error] = co_await socket.async_wait(tcp::socket::wait_write, kUseAwaitable);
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
    co_await http::async_write(socket, response, kUseAwaitable);
    co_await CloseGracefully(socket);
}

// Problems the parser leaves to the server: a request that HTTP/1.1 forbids.
std::optional<std::string_view> RequestProblem(const Request& request) {
    auto hosts = request.header.Values("Host").size();
    if (request.version == 11 && hosts == 0) return "Bad Request: missing required Host header";
    if (hosts > 1) return "Bad Request: too many Host headers";
    return std::nullopt;
}

// Reads one request. Returns end_of_stream when the client closed between requests.
asio::awaitable<error_code> ReadRequest(tcp::socket& socket, beast::flat_buffer& buffer, RequestParser& parser) {
    bool masked = false;
    for (;;) {
        if (!masked) masked = MaskConnectionFields(buffer);
        if (buffer.size() > 0) {
            error_code ec;
            size_t used = parser.put(buffer.data(), ec);
            buffer.consume(used);
            if (ec && ec != http::error::need_more) co_return ec;
            if (parser.is_done()) co_return error_code();
            if (!ec && used > 0) continue;
        }
        auto [read_error, n] = co_await socket.async_read_some(buffer.prepare(64 * 1024), kUseAwaitable);
        if (read_error == asio::error::eof) {
            co_return parser.got_some() ? error_code(http::error::partial_message) : error_code(http::error::end_of_stream);
        }
        if (read_error) co_return read_error;
        buffer.commit(n);
    }
}

bool KeepAlive(const Request& request) {
    const auto connection = request.header.Values("Connection");
    if (request.version >= 11) return !util::TokenListContains(connection, "close");
    return util::TokenListContains(connection, "keep-alive");
}

}  // namespace

asio::awaitable<void> ServeConnection(tcp::socket socket, const RouteTable& routes) {
    beast::flat_buffer buffer;
    for (;;) {
        RequestParser parser;
        error_code read_error = co_await ReadRequest(socket, buffer, parser);
        if (read_error == http::error::header_limit) {
            co_await RefuseAndClose(socket, 431, "Request Header Fields Too Large");
            co_return;
        }
        if (read_error == http::error::end_of_stream || read_error == http::error::partial_message) co_return;
        if (read_error) {
            // A request the parser rejects gets 400; a failed socket just ends.
            if (read_error.category() == http::make_error_code(http::error::bad_target).category()) {
                co_await RefuseAndClose(socket, 400, "Bad Request");
            }
            co_return;
        }

        Request& request = parser.request();
        if (request.version >= 20) {
            co_await RefuseAndClose(socket, 505, "HTTP Version Not Supported");
            co_return;
        }
        if (auto problem = RequestProblem(request)) {
            co_await RefuseAndClose(socket, 400, *problem);
            co_return;
        }
        const bool keep_alive = KeepAlive(request);
        HttpConnection connection(socket, std::string_view(static_cast<const char*>(buffer.data().data()), buffer.size()));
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
    for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(place(), kUseAwaitable);
        if (ec == asio::error::connection_aborted) continue;
        if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
            ec == asio::error::no_memory || ec == asio::error::interrupted ||
            ec == asio::error::try_again) {
            // Out of descriptors or memory for now: wait and try again, as the
            // condition usually passes when other connections close.
            platform::WriteStderr("http: Accept error: " + platform::ErrorText(ec) + "; retrying in " +
                                  std::to_string(delay.count()) + "ms\n");
            asio::steady_timer timer(acceptor.get_executor(), delay);
            co_await timer.async_wait(kUseAwaitable);
            delay = std::min(delay * 2, std::chrono::milliseconds(1000));
            continue;
        }
        if (ec) co_return util::Fail("accept: " + platform::ErrorText(ec));
        delay = std::chrono::milliseconds(5);
        auto executor = socket.get_executor();
        asio::co_spawn(executor, ServeConnection(std::move(socket), routes),
                       util::ReportFailure("http: connection ended by an error"));
    }
}

}  // namespace app
