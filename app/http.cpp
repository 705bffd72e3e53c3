#include "app/http.hpp"

#include <boost/url/parse.hpp>

namespace app {

namespace {

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Boost.URL's origin-form grammar refuses characters that browsers send
// unescaped in paths (such as "|" or "^"), so the path is decoded here.
util::Result<std::string> DecodePath(std::string_view raw) {
    std::string path;
    path.reserve(raw.size());
    for (size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] != '%') {
            path += raw[i];
            continue;
        }
        int high = i + 2 < raw.size() ? HexValue(raw[i + 1]) : -1;
        int low = i + 2 < raw.size() ? HexValue(raw[i + 2]) : -1;
        if (high < 0 || low < 0) return util::Fail("invalid URL escape in request target");
        path += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return path;
}

}  // namespace

util::Result<Target> ParseTarget(std::string_view target) {
    for (unsigned char c : target) {
        if (c < 0x20 || c == 0x7f) return util::Fail("invalid control character in request target");
    }
    if (target == "*") return Target{"*", std::nullopt};
    if (target.starts_with('/')) {
        Target parsed;
        std::string_view raw_path = target;
        if (auto question = target.find('?'); question != std::string_view::npos) {
            raw_path = target.substr(0, question);
            parsed.raw_query = std::string(target.substr(question + 1));
        }
        auto path = DecodePath(raw_path);
        if (!path) return path.error();
        parsed.path = std::move(*path);
        return parsed;
    }
    auto absolute = boost::urls::parse_absolute_uri(target);
    if (!absolute) return util::Fail("invalid request target");
    Target parsed;
    parsed.path = absolute->path();
    if (absolute->has_query()) parsed.raw_query = std::string(absolute->encoded_query());
    return parsed;
}

void ResponseWriter::WriteHeader(unsigned status) {
    if (!status_) status_ = status;
}

void ResponseWriter::Write(std::string_view body) {
    WriteHeader(200);
    body_.append(body);
}

ResponseWriter::TakenConnection ResponseWriter::Hijack() {
    hijacked_ = true;
    return TakenConnection{std::move(*socket_), std::string(buffered_)};
}

}  // namespace app
