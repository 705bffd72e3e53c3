#pragma once

#include "app/util/result.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/fields.hpp>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace app {

// One parsed HTTP request as the route handlers see it.
struct Request {
    std::string method;  // exactly as sent: methods are case-sensitive
    std::string target;  // the request target as sent
    unsigned version = 11;  // 10 or 11
    boost::beast::http::fields header;
    std::string path;  // the decoded path of the target
    std::optional<std::string> raw_query;  // after "?", still encoded; nullopt without "?"
    std::map<std::string, std::string, std::less<>> vars;  // route variables
};

// The pieces of a request target: its decoded path and its raw query.
struct Target {
    std::string path;
    std::optional<std::string> raw_query;
};

// Splits and decodes a request target (origin form, absolute form or "*").
// A control character or a malformed percent escape makes it unparsable.
util::Result<Target> ParseTarget(std::string_view target);

// Collects the answer to one request; the HTTP server writes it once the
// handler returns. A handler may instead take the TCP connection over.
class ResponseWriter {
public:
    struct TakenConnection {
        boost::asio::ip::tcp::socket socket;
        std::string buffered;  // bytes already received behind the request
    };

    ResponseWriter(boost::asio::ip::tcp::socket& socket, std::string_view buffered)
        : socket_(&socket), buffered_(buffered) {}

    boost::beast::http::fields& Header() { return header_; }
    // The first status written wins, as does a body written without one (200).
    void WriteHeader(unsigned status);
    void Write(std::string_view body);

    // Ends the HTTP server's use of the connection; nothing more is written by it.
    TakenConnection Hijack();

    bool hijacked() const { return hijacked_; }
    unsigned status() const { return status_.value_or(200); }
    const std::string& body() const { return body_; }
    boost::beast::http::fields& header() { return header_; }

private:
    boost::asio::ip::tcp::socket* socket_;
    std::string_view buffered_;
    boost::beast::http::fields header_;
    std::optional<unsigned> status_;
    std::string body_;
    bool hijacked_ = false;
};

using Handler = std::function<boost::asio::awaitable<void>(ResponseWriter&, Request&)>;

}  // namespace app
