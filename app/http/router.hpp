#pragma once

#include "app/http/allowed_hosts.hpp"
#include "app/http/http.hpp"
#include "app/http/target.hpp"
#include "app/util/result.hpp"

#include <list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace app {

class RouteGroup {
public:
    explicit RouteGroup(std::string prefix) : prefix_(std::move(prefix)) {}

    // Adds a route; the template may hold variables such as "/{id}", each
    // matching one or more characters other than "/".
    RouteGroup& Handle(std::string route_template, std::string method, Handler handler);
    // Adds a route matched against the path as sent, before it is decoded or
    // cleaned: its variables reach the handler still percent-encoded, so that
    // an escaped "/" or a "." stays inside its variable for the handler to judge.
    RouteGroup& HandleEncoded(std::string route_template, std::string method, Handler handler);

private:
    friend class RouteTable;
    struct Route {
        std::vector<std::string> Pattern;  // literal text and "{name}" pieces
        std::string Method;
        Handler Serve;
        bool Encoded = false;
    };

    std::string prefix_;
    std::vector<Route> routes_;
    std::vector<std::string> problems_;  // templates that could not be read
};

// How one request is answered by the route table.
struct RouteDecision {
    enum class Kind { kHandler, kRedirect, kMethodNotAllowed, kNotFound };
    Kind Kind = Kind::kNotFound;
    const Handler* Serve = nullptr;
    std::map<std::string, std::string, std::less<>> Vars;
    std::string Location;  // for kRedirect
};

class RouteTable {
public:
    // Adds a group whose routes are tried only for paths that begin with the prefix.
    RouteGroup& Group(std::string prefix);

    // Whether every route template could be read; checked before serving.
    util::Result<void> Check() const;

    // raw_path: the path as sent, for the encoded routes (none are tried without it).
    RouteDecision Decide(std::string_view method, std::string_view path,
                         const std::optional<std::string>& raw_query, std::string_view raw_path = {}) const;

    // The names requests may give in Host; before any route, others get 421.
    void AdmitHosts(AllowedHosts hosts) { hosts_ = std::move(hosts); checks_hosts_ = true; }

    // Runs the matching handler or writes the fixed 301, 404 or 405 answer.
    boost::asio::awaitable<void> Dispatch(ResponseWriter& writer, Request& request) const;

private:
    AllowedHosts hosts_;
    bool checks_hosts_ = false;
    std::list<RouteGroup> groups_;  // stable addresses for the groups handed out
};

}  // namespace app
