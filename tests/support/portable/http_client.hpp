#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <map>
#include <string>

namespace test {

struct HttpAnswer {
    int status = 0;
    std::string version;
    std::multimap<std::string, std::string> headers;  // names in lower case
    std::string body;
    bool closed_after = false;  // the server closed the connection after the answer

    std::string Header(const std::string& lower_name) const;
    bool Has(const std::string& lower_name) const { return headers.count(lower_name) > 0; }
};

// A raw HTTP client on one TCP connection: sends bytes exactly as given.
class HttpConnection {
public:
    explicit HttpConnection(unsigned short port);

    void Send(const std::string& bytes);
    // Reads one answer; head tells that the request was HEAD (no body follows).
    HttpAnswer Receive(bool head = false);
    HttpAnswer Exchange(const std::string& request, bool head = false);
    // True when the server closed the connection (within the timeout).
    bool ClosedByServer(std::chrono::milliseconds timeout = std::chrono::seconds(3));
    boost::asio::ip::tcp::socket& socket() { return socket_; }

private:
    boost::asio::io_context context_;
    boost::asio::ip::tcp::socket socket_;
    std::string buffer_;
};

// One GET on a fresh connection.
HttpAnswer Get(unsigned short port, const std::string& target, const std::string& extra_headers = "");

}  // namespace test
