#pragma once

#include "app/util/result.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace app {

// The pieces of a request target: its decoded path and its raw query.
struct Target {
    std::string Path;
    std::optional<std::string> RawQuery;
    std::string RawPath;  // the path still percent-encoded
};

// Splits and decodes a request target (origin form, absolute form or "*").
// A control character or a malformed percent escape makes it unparsable.
util::Result<Target> ParseTarget(std::string_view target);

// The lexically clean form of a decoded path: one leading slash, no empty,
// "." or ".." elements, and a trailing slash only where the path had one.
std::string CleanPath(std::string_view path);

// A decoded path written back as a URL path, escaping what a path may not hold.
std::string EscapePath(std::string_view path);

}  // namespace app
