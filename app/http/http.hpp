#pragma once

#include "app/util/result.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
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

// The body of the request being handled, as it arrives. A handler that answers
// without reading it whole has the connection closed after its answer, unless
// the rest is small and comes at once.
class RequestBody {
public:
    virtual ~RequestBody() = default;

    // The length the request gave (Content-Length, 0 without a body); nullopt for a chunked body.
    virtual std::optional<std::uint64_t> Length() const = 0;
    // The next piece of the body, valid until the next call; empty once the
    // body has ended. The first call lets a client that waits for
    // "100 Continue" send its body. An error when the body cannot be had whole
    // (the client went, fell silent for too long, or framed it wrongly); the
    // server then answers for itself, whatever the handler writes.
    virtual boost::asio::awaitable<util::Result<std::string_view>> Read() = 0;
    // Bytes of the body are at hand: the next Read does not wait for the client.
    virtual bool Ready() const = 0;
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
    std::string RawPath;  // the path of the target as sent, still percent-encoded
    RequestBody* Body = nullptr;  // null where no connection is under the request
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
