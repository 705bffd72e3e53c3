#include "app/http/router.hpp"

#include <algorithm>

namespace app {

namespace {

// Splits "/x/{id}/y" into "/x/", "{id}", "/y".
util::Result<std::vector<std::string>> ParsePattern(std::string_view full) {
    std::vector<std::string> pieces;
    const std::string whole(full);
    while (!full.empty()) {
        size_t open = full.find('{');
        if (open == std::string_view::npos) {
            pieces.emplace_back(full);
            break;
        }
        if (open > 0) pieces.emplace_back(full.substr(0, open));
        size_t close = full.find('}', open);
        if (close == std::string_view::npos || close == open + 1) {
            return util::Fail("route \"" + whole + "\": a variable needs a name between \"{\" and \"}\"");
        }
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
    auto pattern = ParsePattern(full);
    if (!pattern) {
        problems_.push_back(pattern.error().Message);
        return *this;
    }
    routes_.push_back(Route{std::move(*pattern), std::move(method), std::move(handler)});
    return *this;
}

RouteGroup& RouteGroup::HandleEncoded(std::string route_template, std::string method, Handler handler) {
    Handle(std::move(route_template), std::move(method), std::move(handler));
    if (problems_.empty()) routes_.back().Encoded = true;
    return *this;
}

RouteGroup& RouteTable::Group(std::string prefix) { return groups_.emplace_back(std::move(prefix)); }

util::Result<void> RouteTable::Check() const {
    for (const RouteGroup& group : groups_) {
        if (!group.problems_.empty()) return util::Fail(group.problems_.front());
    }
    return util::Result<void>();
}

RouteDecision RouteTable::Decide(std::string_view method, std::string_view path,
                                 const std::optional<std::string>& raw_query, std::string_view raw_path) const {
    RouteDecision decision;
    if (!raw_path.empty()) {
        for (const RouteGroup& group : groups_) {
            if (!raw_path.starts_with(group.prefix_)) continue;
            for (const RouteGroup::Route& route : group.routes_) {
                std::map<std::string, std::string, std::less<>> vars;
                if (!route.Encoded || !MatchPieces(route.Pattern, 0, raw_path, vars)) continue;
                if (route.Method != method) {
                    decision.Kind = RouteDecision::Kind::kMethodNotAllowed;
                    continue;
                }
                decision.Kind = RouteDecision::Kind::kHandler;
                decision.Serve = &route.Serve;
                decision.Vars = std::move(vars);
                return decision;
            }
        }
        if (decision.Kind == RouteDecision::Kind::kMethodNotAllowed) return decision;
    }
    if (std::string clean = CleanPath(path); clean != path) {
        decision.Kind = RouteDecision::Kind::kRedirect;
        decision.Location = EscapePath(clean);
        if (raw_query) decision.Location += "?" + *raw_query;
        return decision;
    }
    bool path_matched = false;
    for (const RouteGroup& group : groups_) {
        if (!path.starts_with(group.prefix_)) continue;
        for (const RouteGroup::Route& route : group.routes_) {
            std::map<std::string, std::string, std::less<>> vars;
            if (route.Encoded || !MatchPieces(route.Pattern, 0, path, vars)) continue;
            if (route.Method != method) {
                path_matched = true;
                continue;
            }
            decision.Kind = RouteDecision::Kind::kHandler;
            decision.Serve = &route.Serve;
            decision.Vars = std::move(vars);
            return decision;
        }
    }
    decision.Kind = path_matched ? RouteDecision::Kind::kMethodNotAllowed : RouteDecision::Kind::kNotFound;
    return decision;
}

boost::asio::awaitable<void> RouteTable::Dispatch(ResponseWriter& writer, Request& request) const {
    // A request without Host is HTTP/1.0, which no browser sends.
    if (const auto host = request.Header.Get("Host"); checks_hosts_ && host && !hosts_.Admits(*host)) {
        writer.Header().Set("Content-Type", "text/plain; charset=utf-8");
        writer.Header().Set("X-Content-Type-Options", "nosniff");
        writer.WriteHeader(421);
        writer.Write("Misdirected Request: this service does not answer to the name \"" + HostOfField(*host) +
                     "\"; name it in ALLOWED_HOSTS to allow it\n");
        co_return;
    }
    RouteDecision decision = Decide(request.Method, request.Path, request.RawQuery, request.RawPath);
    switch (decision.Kind) {
        case RouteDecision::Kind::kHandler:
            request.Vars = std::move(decision.Vars);
            co_await (*decision.Serve)(writer, request);
            break;
        case RouteDecision::Kind::kRedirect:
            writer.Header().Set("Location", decision.Location);
            writer.WriteHeader(301);
            break;
        case RouteDecision::Kind::kMethodNotAllowed:
            writer.WriteHeader(405);
            break;
        case RouteDecision::Kind::kNotFound:
            writer.Header().Set("Content-Type", "text/plain; charset=utf-8");
            writer.Header().Set("X-Content-Type-Options", "nosniff");
            writer.WriteHeader(404);
            writer.Write("404 page not found\n");
            break;
    }
}

}  // namespace app
