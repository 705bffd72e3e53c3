#include "app/assets.hpp"

#include "app/util/http_tokens.hpp"

#include <vector>

namespace app::assets {

namespace {

// Only the service itself may provide scripts, styles, images and connections
// (the WebSocket included); nothing may frame the page. Video played through
// Media Source Extensions, and pictures the page makes (screenshots), come from
// blob: URLs of the page's own.
constexpr std::string_view kContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' blob:; media-src 'self' blob:; "
    "connect-src 'self'; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// The page is checked on every load, so that an upgrade shows at once; the files
// it names carry the version in their paths and never change under one path.
std::string_view CacheControl(const Asset& asset) {
    return asset.Path == "/" ? "no-cache" : "public, max-age=31536000, immutable";
}

boost::asio::awaitable<void> ServeAsset(const Asset& asset, ResponseWriter& writer, Request& request) {
    const std::vector<std::string_view> if_none_match = request.Header.Values("If-None-Match");

    auto& header = writer.Header();
    header.Set("ETag", asset.Etag);
    header.Set("Cache-Control", CacheControl(asset));
    header.Set("Content-Security-Policy", kContentSecurityPolicy);
    header.Set("X-Content-Type-Options", "nosniff");
    header.Set("Referrer-Policy", "no-referrer");
    if (EtagMatches(if_none_match, asset.Etag)) {
        writer.WriteHeader(304);
        co_return;
    }
    header.Set("Content-Type", asset.ContentType);
    writer.Write(asset.Body);
}

}  // namespace

bool EtagMatches(std::span<const std::string_view> if_none_match, std::string_view etag) {
    auto opaque = [](std::string_view tag) { return tag.starts_with("W/") ? tag.substr(2) : tag; };
    for (std::string_view field : if_none_match) {
        while (!field.empty()) {
            size_t comma = field.find(',');
            std::string_view element = util::TrimSpace(field.substr(0, comma));
            if (element == "*" || (!element.empty() && opaque(element) == opaque(etag))) return true;
            if (comma == std::string_view::npos) break;
            field.remove_prefix(comma + 1);
        }
    }
    return false;
}

RouteGroup& Router(RouteTable& table) {
    RouteGroup& group = table.Group("/");
    for (const Asset& asset : All()) {
        group.Handle(std::string(asset.Path), "GET",
                     [&asset](ResponseWriter& writer, Request& request) { return ServeAsset(asset, writer, request); });
    }
    return group;
}

}  // namespace app::assets
