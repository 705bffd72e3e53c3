#include "app/util/http_tokens.hpp"

#include <boost/beast/core/string.hpp>

namespace app::util {

namespace {

bool IsSpaceOrTab(char c) { return c == ' ' || c == '\t'; }

std::string_view SkipSpace(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size() && IsSpaceOrTab(s[i])) ++i;
    return s.substr(i);
}

}  // namespace

bool IsTokenChar(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

std::string_view TrimSpace(std::string_view s) {
    s = SkipSpace(s);
    while (!s.empty() && IsSpaceOrTab(s.back())) s.remove_suffix(1);
    return s;
}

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
            if (boost::beast::iequals(token, word)) return true;
            if (rest.empty()) break;
            rest.remove_prefix(1);
        }
    }
    return false;
}

}  // namespace app::util
