#include "app/http/http_response.hpp"

#include "app/util/await.hpp"
#include "app/util/deadline.hpp"
#include "app/util/socket_io.hpp"

#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>

#include <chrono>
#include <cstdio>
#include <vector>

namespace app {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using boost::system::error_code;
using util::kErrorsAsValues;

namespace {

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

}  // namespace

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

HttpResponse MakeResponse(unsigned status, unsigned version, bool keep_alive,
                                               const Fields& header, std::string body) {
    http::response<http::string_body> response;
    for (const Fields::Field& field : header.all()) response.insert(field.Name, field.Value);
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

// What the socket takes at once goes out without a round through the event
// loop; the rest once it can take more.
asio::awaitable<error_code> WriteResponse(tcp::socket& socket, HttpResponse& response,
                                          bool header_only) {
    error_code ec;
    http::response_serializer<http::string_body> serializer(response);
    serializer.split(header_only);
    std::vector<asio::const_buffer> buffers;
    while (!(header_only ? serializer.is_header_done() : serializer.is_done())) {
        buffers.clear();
        serializer.next(ec, [&](error_code&, const auto& next) {
            for (auto it = asio::buffer_sequence_begin(next); it != asio::buffer_sequence_end(next); ++it) {
                buffers.push_back(*it);
            }
        });
        if (ec) co_return ec;
        const std::size_t size = asio::buffer_size(buffers);
        if (const error_code write_error = co_await util::WriteAll(socket, buffers); write_error) co_return write_error;
        serializer.consume(size);
    }
    co_return error_code();
}

asio::awaitable<void> RefuseAndClose(tcp::socket& socket, unsigned status, std::string_view text,
                                     std::chrono::steady_clock::duration timeout) {
    Fields header;
    header.Set("Content-Type", "text/plain; charset=utf-8");
    auto response = MakeResponse(status, 11, false, header, std::to_string(status) + " " + std::string(text));
    const bool written = co_await util::WithTimeout(
        [&]() -> asio::awaitable<void> {
            const error_code outcome = co_await WriteResponse(socket, response, false);
            (void)outcome;
        }(),
        timeout);
    if (written) co_await CloseGracefully(socket);
    error_code ignored;
    socket.close(ignored);
}

}  // namespace app
