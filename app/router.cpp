#include "app/router.hpp"

#include <boost/url/encode.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/pct_string_view.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

namespace app {

namespace urls = boost::urls;

util::Result<Target> ParseTarget(std::string_view target) {
    for (unsigned char c : target) {
        if (c < 0x20 || c == 0x7f) return util::Fail("invalid control character in request target");
    }
    if (target == "*") return Target{"*", std::nullopt};
    if (target.starts_with('/')) {
        // Boost.URL's origin-form grammar refuses characters that browsers send
        // unescaped in paths (such as "|" or "^"), so only the escapes are checked.
        Target parsed;
        std::string_view raw_path = target;
        if (auto question = target.find('?'); question != std::string_view::npos) {
            raw_path = target.substr(0, question);
            parsed.raw_query = std::string(target.substr(question + 1));
        }
        auto path = urls::make_pct_string_view(raw_path);
        if (!path) return util::Fail("invalid URL escape in request target");
        parsed.path = path->decode();
        return parsed;
    }
    auto absolute = urls::parse_absolute_uri(target);
    if (!absolute) return util::Fail("invalid request target");
    Target parsed;
    parsed.path = absolute->path();
    if (absolute->has_query()) parsed.raw_query = std::string(absolute->encoded_query());
    return parsed;
}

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
    // What a URL path keeps unescaped: unreserved characters, "/" and the
    // sub-delimiters that paths commonly carry as they are.
    static constexpr auto kPathChars = urls::unreserved_chars + '$' + '&' + '+' + ',' + '/' + ':' + ';' + '=' + '@';
    return urls::encode(path, kPathChars);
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
    RouteDecision decision = Decide(request.method, request.path, request.raw_query);
    switch (decision.kind) {
        case RouteDecision::Kind::kHandler:
            request.vars = std::move(decision.vars);
            co_await (*decision.handler)(writer, request);
            break;
        case RouteDecision::Kind::kRedirect:
            writer.Header().Set("Location", decision.location);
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
