#include "app/router.hpp"

#include "app/assets.hpp"
#include "app/device/device.hpp"
#include "app/websocket/websocket.hpp"

#include <boost/beast/http/field.hpp>

namespace app {

std::string CleanPath(std::string_view path) {
    if (path.empty()) return "/";
    const bool trailing_slash = path.back() == '/';
    std::vector<std::string_view> elements;
    size_t pos = 0;
    while (pos <= path.size()) {
        size_t next = path.find('/', pos);
        if (next == std::string_view::npos) next = path.size();
        std::string_view element = path.substr(pos, next - pos);
        if (element == "..") {
            if (!elements.empty()) elements.pop_back();
        } else if (!element.empty() && element != ".") {
            elements.push_back(element);
        }
        pos = next + 1;
    }
    std::string clean;
    for (std::string_view element : elements) {
        clean += '/';
        clean += element;
    }
    if (clean.empty()) return "/";
    if (trailing_slash) clean += '/';
    return clean;
}

std::string EscapePath(std::string_view path) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string escaped;
    escaped.reserve(path.size());
    for (unsigned char c : path) {
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                     std::string_view("-_.~$&+,/:;=@").find(static_cast<char>(c)) != std::string_view::npos;
        if (plain) {
            escaped += static_cast<char>(c);
        } else {
            escaped += '%';
            escaped += kHex[c >> 4];
            escaped += kHex[c & 0x0f];
        }
    }
    return escaped;
}

namespace {

// Splits "/x/{id}/y" into "/x/", "{id}", "/y".
std::vector<std::string> ParsePattern(std::string_view full) {
    std::vector<std::string> pieces;
    while (!full.empty()) {
        size_t open = full.find('{');
        if (open == std::string_view::npos) {
            pieces.emplace_back(full);
            break;
        }
        if (open > 0) pieces.emplace_back(full.substr(0, open));
        size_t close = full.find('}', open);
        pieces.emplace_back(full.substr(open, close - open + 1));
        full.remove_prefix(close + 1);
    }
    return pieces;
}

bool MatchPieces(const std::vector<std::string>& pieces, size_t index, std::string_view path,
                 std::map<std::string, std::string, std::less<>>& vars) {
    if (index == pieces.size()) return path.empty();
    const std::string& piece = pieces[index];
    if (piece.front() != '{') {
        return path.starts_with(piece) && MatchPieces(pieces, index + 1, path.substr(piece.size()), vars);
    }
    size_t run = std::min(path.find('/'), path.size());
    for (size_t length = run; length >= 1; --length) {
        if (MatchPieces(pieces, index + 1, path.substr(length), vars)) {
            vars[piece.substr(1, piece.size() - 2)] = std::string(path.substr(0, length));
            return true;
        }
    }
    return false;
}

}  // namespace

RouteGroup& RouteGroup::Handle(std::string route_template, std::string method, Handler handler) {
    std::string full = prefix_;
    while (!full.empty() && full.back() == '/') full.pop_back();
    full += route_template;
    routes_.push_back(Route{ParsePattern(full), std::move(method), std::move(handler)});
    return *this;
}

RouteGroup& RouteTable::Group(std::string prefix) { return groups_.emplace_back(std::move(prefix)); }

RouteDecision RouteTable::Decide(std::string_view method, std::string_view path,
                                 const std::optional<std::string>& raw_query) const {
    RouteDecision decision;
    if (std::string clean = CleanPath(path); clean != path) {
        decision.kind = RouteDecision::Kind::kRedirect;
        decision.location = EscapePath(clean);
        if (raw_query) decision.location += "?" + *raw_query;
        return decision;
    }
    bool path_matched = false;
    for (const RouteGroup& group : groups_) {
        if (!path.starts_with(group.prefix_)) continue;
        for (const RouteGroup::Route& route : group.routes_) {
            std::map<std::string, std::string, std::less<>> vars;
            if (!MatchPieces(route.pattern, 0, path, vars)) continue;
            if (route.method != method) {
                path_matched = true;
                continue;
            }
            decision.kind = RouteDecision::Kind::kHandler;
            decision.handler = &route.handler;
            decision.vars = std::move(vars);
            return decision;
        }
    }
    decision.kind = path_matched ? RouteDecision::Kind::kMethodNotAllowed : RouteDecision::Kind::kNotFound;
    return decision;
}

boost::asio::awaitable<void> RouteTable::Dispatch(ResponseWriter& writer, Request& request) const {
    namespace http = boost::beast::http;
    RouteDecision decision = Decide(request.method, request.path, request.raw_query);
    switch (decision.kind) {
        case RouteDecision::Kind::kHandler:
            request.vars = std::move(decision.vars);
            co_await (*decision.handler)(writer, request);
            break;
        case RouteDecision::Kind::kRedirect:
            writer.Header().set(http::field::location, decision.location);
            writer.WriteHeader(301);
            break;
        case RouteDecision::Kind::kMethodNotAllowed:
            writer.WriteHeader(405);
            break;
        case RouteDecision::Kind::kNotFound:
            writer.Header().set(http::field::content_type, "text/plain; charset=utf-8");
            writer.Header().set("X-Content-Type-Options", "nosniff");
            writer.WriteHeader(404);
            writer.Write("404 page not found\n");
            break;
    }
}

RouteTable Router(const Settings& settings) {
    RouteTable table;
    device::Router(table, settings);
    websocket::Router(table, settings);
    assets::Router(table);
    return table;
}

}  // namespace app
