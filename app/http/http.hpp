#pragma once

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace app {

// Header fields in arrival order; names compare ASCII case-insensitively.
class Fields {
public:
    struct Field {
        std::string Name;
        std::string Value;
    };

    void Add(std::string_view name, std::string_view value);
    // Replaces every field of that name with one.
    void Set(std::string_view name, std::string_view value);
    // The first value of that name.
    std::optional<std::string_view> Get(std::string_view name) const;
    // Every value of that name, in order.
    std::vector<std::string_view> Values(std::string_view name) const;
    bool Has(std::string_view name) const { return Get(name).has_value(); }
    const std::vector<Field>& all() const { return fields_; }

private:
    std::vector<Field> fields_;
};

// One parsed HTTP request as the route handlers see it.
struct Request {
    std::string Method;  // exactly as sent: methods are case-sensitive
    std::string Target;  // the request target as sent
    unsigned Version = 11;  // 10 or 11
    Fields Header;
    std::string Path;  // the decoded path of the target
    std::optional<std::string> RawQuery;  // after "?", still encoded; nullopt without "?"
    std::map<std::string, std::string, std::less<>> Vars;  // route variables
};

// The client's connection under a request; the HTTP server defines it.
class HttpConnection;

// Collects the answer to one request; the HTTP server writes it once the
// handler returns. A handler may instead take the connection over (TakeOver).
class ResponseWriter {
public:
    explicit ResponseWriter(HttpConnection* connection = nullptr) : connection_(connection) {}

    Fields& Header() { return header_; }
    // The first status written wins, as does a body written without one (200).
    void WriteHeader(unsigned status);
    void Write(std::string_view body);

    unsigned status() const { return status_.value_or(200); }
    const std::string& body() const { return body_; }
    HttpConnection* connection() const { return connection_; }
    bool taken_over() const { return taken_over_; }
    void MarkTakenOver() { taken_over_ = true; }

private:
    HttpConnection* connection_;
    Fields header_;
    std::optional<unsigned> status_;
    std::string body_;
    bool taken_over_ = false;
};

using Handler = std::function<boost::asio::awaitable<void>(ResponseWriter&, Request&)>;

}  // namespace app
