#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace app {

// The names a request's Host may give. A page on any site can have its own
// name resolve to this machine (DNS rebinding) and then send Host and Origin
// that agree; a name this service does not know is how such a request shows.
// Admitted: IP literals, localhost and its subdomains (browsers resolve those
// themselves), this machine's own name, and the names of ALLOWED_HOSTS
// (comma-separated, compared without a port, ASCII case-insensitively; "*"
// admits every name, for a front that checks names itself).
class AllowedHosts {
public:
    AllowedHosts() = default;
    AllowedHosts(std::string_view setting, std::string_view machine_name);

    // host_field: the request's Host value ("name", "name:port", "[v6]:port").
    bool Admits(std::string_view host_field) const;

private:
    bool any_ = false;
    std::vector<std::string> names_;  // lower case, without a trailing dot
};

// The host part of a Host value, lower case, brackets and a trailing dot
// removed; empty when the value is not an authority.
std::string HostOfField(std::string_view host_field);

}  // namespace app
