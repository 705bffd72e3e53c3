/*
 * A small blocking HTTP client for the tests: it writes request bytes unchanged and parses the
 * answer with Beast into a plain HttpAnswer. Send and Receive work on one connection and can be
 * paired through Exchange, while Get opens a new connection for a single request. A failed read is
 * reported in the answer rather than thrown.
 */
#include "tests/support/portable/http_client.hpp"

#include "tests/support/portable/scripted_server.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include <algorithm>
#include <thread>

namespace test {

namespace asio = boost::asio;
namespace http = boost::beast::http;

std::string HttpAnswer::Header(const std::string& lower_name) const {
    // The name must be given in lower case, as Receive stores it; a missing header gives an empty
    // string.
    auto it = headers.find(lower_name);
    return it == headers.end() ? std::string() : it->second;
}

HttpConnection::HttpConnection(unsigned short port) : socket_(context_) {
    socket_.connect({asio::ip::address_v4::loopback(), port});
}

void HttpConnection::Send(const std::string& bytes) { asio::write(socket_, asio::buffer(bytes)); }

HttpAnswer HttpConnection::Receive(bool head) {
    boost::beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    // Lifts Beast's default body limit, so large answers are read whole.
    parser.body_limit(boost::none);
    // An answer to HEAD may carry a Content-Length without a body; without this the parser would
    // wait for bytes that never come.
    parser.skip(head);
    boost::system::error_code ec;
    http::read(socket_, buffer, parser, ec);
    HttpAnswer answer;
    if (ec) {
        // Status -1 marks a failed read, with the error text in the body.
        answer.status = -1;
        answer.body = ec.message();
        return answer;
    }
    auto& message = parser.get();
    answer.status = static_cast<int>(message.result_int());
    answer.version = message.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
    for (const auto& field : message) {
        std::string name(field.name_string());
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        answer.headers.emplace(name, std::string(field.value()));
    }
    answer.body = message.body();
    return answer;
}

HttpAnswer HttpConnection::Exchange(const std::string& request, bool head) {
    Send(request);
    return Receive(head);
}

bool HttpConnection::ClosedByServer(std::chrono::milliseconds timeout) { return ReadUntilClosed(socket_, timeout); }

HttpAnswer Get(unsigned short port, const std::string& target, const std::string& extra_headers) {
    HttpConnection connection(port);
    // Each extra header must bring its own "\r\n", because only the blank line is added after
    // them.
    return connection.Exchange("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" +
                               extra_headers + "\r\n");
}

}  // namespace test
