#include "app/websocket/handshake.hpp"

#include <boost/beast/websocket/detail/hybi13.hpp>
#include <boost/url/parse.hpp>

#include <algorithm>

namespace app::websocket {

namespace {

char FoldAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualAsciiFold(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](char x, char y) { return FoldAscii(x) == FoldAscii(y); });
}

bool IsTokenChar(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool IsSpaceOrTab(char c) { return c == ' ' || c == '\t'; }

std::string_view SkipSpace(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size() && IsSpaceOrTab(s[i])) ++i;
    return s.substr(i);
}

std::string_view TrimSpace(std::string_view s) {
    s = SkipSpace(s);
    while (!s.empty() && IsSpaceOrTab(s.back())) s.remove_suffix(1);
    return s;
}

bool IsBase64Char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

}  // namespace

bool TokenListContains(const std::vector<std::string_view>& fields, std::string_view word) {
    for (std::string_view rest : fields) {
        while (true) {
            rest = SkipSpace(rest);
            std::size_t n = 0;
            while (n < rest.size() && IsTokenChar(rest[n])) ++n;
            if (n == 0) break;
            const std::string_view token = rest.substr(0, n);
            rest = SkipSpace(rest.substr(n));
            // Anything but a comma or the end after a token makes the rest of the field unreadable.
            if (!rest.empty() && rest.front() != ',') break;
            if (EqualAsciiFold(token, word)) return true;
            if (rest.empty()) break;
            rest.remove_prefix(1);
        }
    }
    return false;
}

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
        if (entry == "*" || EqualAsciiFold(*origin, entry)) return true;
    }
    const auto url = boost::urls::parse_uri_reference(*origin);
    if (!url) return false;
    return EqualAsciiFold(url->encoded_host_and_port(), host);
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
