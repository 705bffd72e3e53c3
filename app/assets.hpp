#pragma once

#include "app/http/router.hpp"

#include <span>
#include <string_view>

namespace app::assets {

// One file of the browser viewer, compiled into the binary from web/.
struct Asset {
    std::string_view Path;  // "/" for the page, "/assets/<version>/<name>" for the rest
    std::string_view ContentType;
    std::string_view Etag;  // quoted, from the file's content
    std::string_view Body;
};

// Every embedded file (generated at build time).
std::span<const Asset> All();

// The version in the asset paths: it changes whenever any web file changes.
std::string_view Version();

// Whether the If-None-Match field values (one per header field) name the tag,
// by weak comparison; "*" names any tag.
bool EtagMatches(std::span<const std::string_view> if_none_match, std::string_view etag);

// Adds a GET route for every embedded file.
RouteGroup& Router(RouteTable& table);

}  // namespace app::assets
