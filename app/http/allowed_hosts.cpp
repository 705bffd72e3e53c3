#include "app/http/allowed_hosts.hpp"

#include "app/util/http_tokens.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/url/grammar/parse.hpp>
#include <boost/url/rfc/authority_rule.hpp>

#include <algorithm>

namespace app {

namespace {

std::string Lower(std::string_view text) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    return lower;
}

std::string WithoutTrailingDot(std::string name) {
    if (!name.empty() && name.back() == '.') name.pop_back();
    return name;
}

bool IsIpLiteral(const std::string& host) {
    boost::system::error_code ec;
    boost::asio::ip::make_address(host, ec);
    return !ec;
}

}  // namespace

std::string HostOfField(std::string_view host_field) {
    // A Host value is an authority without user information.
    auto authority = boost::urls::grammar::parse(host_field, boost::urls::authority_rule);
    if (!authority || authority->has_userinfo()) return "";
    std::string host = Lower(authority->host_address());
    return WithoutTrailingDot(std::move(host));
}

AllowedHosts::AllowedHosts(std::string_view setting, std::string_view machine_name) {
    while (true) {
        const std::size_t comma = setting.find(',');
        const std::string_view entry = util::TrimSpace(setting.substr(0, comma));
        if (entry == "*") any_ = true;
        if (!entry.empty()) {
            // An entry may name a port; only the name counts.
            std::string name = HostOfField(entry);
            if (!name.empty()) names_.push_back(std::move(name));
        }
        if (comma == std::string_view::npos) break;
        setting.remove_prefix(comma + 1);
    }
    std::string own = WithoutTrailingDot(Lower(machine_name));
    if (!own.empty()) names_.push_back(std::move(own));
}

bool AllowedHosts::Admits(std::string_view host_field) const {
    if (any_) return true;
    const std::string host = HostOfField(host_field);
    if (host.empty()) return false;
    if (IsIpLiteral(host)) return true;
    if (host == "localhost" || host.ends_with(".localhost")) return true;
    return std::find(names_.begin(), names_.end(), host) != names_.end();
}

}  // namespace app
