#pragma once

#include "app/util/result.hpp"

#include <string>
#include <string_view>

namespace app::device {

// A path segment as sent, percent-decoded: a malformed escape is an error.
util::Result<std::string> DecodeSegment(std::string_view encoded);

// The name an upload is stored under in the phone's Download folder, from its
// path segment as sent: decoded, valid UTF-8 of 1 to 255 bytes, neither "." nor
// "..", and free of "/", "\" and control characters (NUL included), so that it
// names one file in that folder and nothing else. The error says what is wrong.
util::Result<std::string> UploadFileName(std::string_view encoded);

}  // namespace app::device
