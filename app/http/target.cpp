#include "app/http/target.hpp"

#include <boost/url/encode.hpp>
#include <boost/url/pct_string_view.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include <algorithm>

namespace app {

namespace urls = boost::urls;

namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool IsUnreserved(char c) { return IsAlpha(c) || IsDigit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool IsSubDelim(char c) { return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos; }
bool IsPathChar(char c) { return IsUnreserved(c) || IsSubDelim(c) || c == ':' || c == '@' || c == '/'; }
bool IsQueryChar(char c) { return IsPathChar(c) || c == '?'; }
bool IsUserinfoChar(char c) { return IsUnreserved(c) || IsSubDelim(c) || c == ':'; }
bool IsRegNameChar(char c) { return IsUnreserved(c) || IsSubDelim(c); }

// Every byte is allowed, or part of a complete percent escape.
template <class Allowed>
bool ValidPart(std::string_view part, Allowed allowed) {
    for (std::size_t i = 0; i < part.size(); ++i) {
        if (part[i] == '%') {
            if (i + 2 >= part.size() || !IsHex(part[i + 1]) || !IsHex(part[i + 2])) return false;
            i += 2;
        } else if (!allowed(part[i])) {
            return false;
        }
    }
    return true;
}

bool ValidDecOctet(std::string_view octet) {
    if (octet.empty() || octet.size() > 3 || !std::all_of(octet.begin(), octet.end(), IsDigit)) return false;
    if (octet.size() > 1 && octet.front() == '0') return false;
    return std::stoi(std::string(octet)) <= 255;
}

bool ValidIpv4(std::string_view address) {
    for (int i = 0; i < 4; ++i) {
        const std::size_t dot = i < 3 ? address.find('.') : address.size();
        if (dot == std::string_view::npos || !ValidDecOctet(address.substr(0, dot))) return false;
        address.remove_prefix(std::min(dot + 1, address.size()));
    }
    return address.empty();
}

// Groups of 1 to 4 hex digits separated by ":"; the last may be an IPv4
// address, counting as two. Sets count; false on anything else.
bool ValidHexGroups(std::string_view groups, int& count, bool last_may_be_ipv4) {
    count = 0;
    if (groups.empty()) return true;
    for (;;) {
        const std::size_t colon = groups.find(':');
        const std::string_view group = groups.substr(0, colon);
        if (colon == std::string_view::npos && last_may_be_ipv4 && group.find('.') != std::string_view::npos) {
            count += 2;
            return ValidIpv4(group);
        }
        if (group.empty() || group.size() > 4 || !std::all_of(group.begin(), group.end(), IsHex)) return false;
        ++count;
        if (colon == std::string_view::npos) return true;
        groups.remove_prefix(colon + 1);
    }
}

bool ValidIpv6(std::string_view address) {
    const std::size_t gap = address.find("::");
    int left = 0;
    int right = 0;
    if (gap == std::string_view::npos) return ValidHexGroups(address, left, true) && left == 8;
    const std::string_view after = address.substr(gap + 2);
    if (after.find("::") != std::string_view::npos) return false;
    return ValidHexGroups(address.substr(0, gap), left, false) && ValidHexGroups(after, right, true) &&
           left + right <= 7;
}

bool ValidIpLiteral(std::string_view literal) {
    if (!literal.empty() && (literal.front() == 'v' || literal.front() == 'V')) {
        const std::size_t dot = literal.find('.');
        if (dot == std::string_view::npos || dot < 2 || dot + 1 == literal.size()) return false;
        const std::string_view version = literal.substr(1, dot - 1);
        const std::string_view rest = literal.substr(dot + 1);
        return std::all_of(version.begin(), version.end(), IsHex) &&
               std::all_of(rest.begin(), rest.end(), [](char c) { return IsUserinfoChar(c); });
    }
    return ValidIpv6(literal);
}

bool ValidAuthority(std::string_view authority) {
    if (const std::size_t at = authority.find('@'); at != std::string_view::npos) {
        if (!ValidPart(authority.substr(0, at), IsUserinfoChar)) return false;
        authority.remove_prefix(at + 1);
    }
    std::string_view port;
    if (authority.starts_with('[')) {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos || !ValidIpLiteral(authority.substr(1, close - 1))) return false;
        port = authority.substr(close + 1);
        if (!port.empty() && port.front() != ':') return false;
    } else {
        const std::size_t colon = authority.find(':');
        if (!ValidPart(authority.substr(0, colon), IsRegNameChar)) return false;
        if (colon != std::string_view::npos) port = authority.substr(colon);
    }
    if (!port.empty()) port.remove_prefix(1);
    return std::all_of(port.begin(), port.end(), IsDigit);
}

// RFC 3986 absolute-URI.
bool ValidAbsoluteUri(std::string_view uri) {
    const std::size_t colon = uri.find(':');
    if (colon == std::string_view::npos || colon == 0 || !IsAlpha(uri.front())) return false;
    for (char c : uri.substr(0, colon)) {
        if (!IsAlpha(c) && !IsDigit(c) && c != '+' && c != '-' && c != '.') return false;
    }
    // Not uri.substr(colon + 1): GCC 12 -O3 then misreads the find below (-Wstringop-overread).
    std::string_view hier = uri;
    hier.remove_prefix(colon + 1);
    if (const std::size_t question = hier.find('?'); question != std::string_view::npos) {
        if (!ValidPart(hier.substr(question + 1), IsQueryChar)) return false;
        hier = hier.substr(0, question);
    }
    if (hier.starts_with("//")) {
        hier.remove_prefix(2);
        const std::size_t slash = std::min(hier.find('/'), hier.size());
        if (!ValidAuthority(hier.substr(0, slash))) return false;
        hier.remove_prefix(slash);
    }
    return ValidPart(hier, IsPathChar);
}

}  // namespace

util::Result<Target> ParseTarget(std::string_view target) {
    for (unsigned char c : target) {
        if (c < 0x20 || c == 0x7f) return util::Fail("invalid control character in request target");
    }
    if (target == "*") return Target{"*", std::nullopt, "*"};
    std::string_view raw_path = target;
    if (!target.starts_with('/')) {
        // Absolute form. Checked by our own grammar and split here: Boost.URL's
        // parser asserts on some targets, valid ones (such as "A:?") among them.
        if (!ValidAbsoluteUri(target)) return util::Fail("invalid request target");
        raw_path.remove_prefix(raw_path.find(':') + 1);
        if (raw_path.starts_with("//")) raw_path.remove_prefix(std::min(raw_path.find_first_of("/?", 2), raw_path.size()));
    }
    // In origin form Boost.URL's grammar would refuse characters that browsers
    // send unescaped in paths (such as "|" or "^"), so only the escapes are checked.
    Target parsed;
    if (auto question = raw_path.find('?'); question != std::string_view::npos) {
        parsed.RawQuery = std::string(raw_path.substr(question + 1));
        raw_path = raw_path.substr(0, question);
    }
    auto path = urls::make_pct_string_view(raw_path);
    if (!path) return util::Fail("invalid URL escape in request target");
    parsed.Path = path->decode();
    parsed.RawPath = std::string(raw_path);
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

}  // namespace app
