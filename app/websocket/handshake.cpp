#include "app/websocket/handshake.hpp"

#include "app/util/http_tokens.hpp"

#include <boost/beast/core/string.hpp>
#include <boost/beast/websocket/detail/hybi13.hpp>
#include <boost/url/parse.hpp>

#include <algorithm>

namespace app::websocket {

namespace {

using boost::beast::iequals;
using util::TrimSpace;

bool IsBase64Char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

}  // namespace

std::vector<std::string> ParseAllowedOrigins(std::string_view setting) {
    std::vector<std::string> entries;
    while (true) {
        const std::size_t comma = setting.find(',');
        const std::string_view entry = TrimSpace(setting.substr(0, comma));
        if (!entry.empty()) entries.emplace_back(entry);
        if (comma == std::string_view::npos) break;
        setting.remove_prefix(comma + 1);
    }
    return entries;
}

bool OriginAllowed(std::optional<std::string_view> origin, std::string_view host,
                   const std::vector<std::string>& allowed) {
    // Browsers always send Origin; other clients are not subject to this check.
    if (!origin) return true;
    for (const std::string& entry : allowed) {
        if (entry == "*" || iequals(*origin, entry)) return true;
    }
    const auto url = boost::urls::parse_uri_reference(*origin);
    if (!url) return false;
    return iequals(url->encoded_host_and_port(), host);
}

bool ValidKey(const std::vector<std::string_view>& key_fields) {
    if (key_fields.empty()) return false;
    // 16 bytes are 22 Base64 digits and "==" of padding, nothing else.
    const std::string_view key = key_fields.front();
    return key.size() == 24 && std::all_of(key.begin(), key.begin() + 22, IsBase64Char) &&
           key.substr(22) == "==";
}

std::string AcceptValue(std::string_view key) {
    boost::beast::websocket::detail::sec_ws_accept_type accept;
    boost::beast::websocket::detail::make_sec_ws_accept(accept, key);
    return std::string(accept.data(), accept.size());
}

}  // namespace app::websocket
