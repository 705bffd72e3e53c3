#pragma once

#include "app/util/result.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace app::websocket {

// Why a stream on the channel wire ended, as its close frame says it: a
// status the page maps to plain words, and a stable word for the logs and
// the curious (well inside a close frame's 123 bytes).
struct CloseReason {
    std::uint16_t Status = 1000;
    std::string Word = "closed";
};

namespace close_reason {
inline const CloseReason kClosed{1000, "closed"};
inline const CloseReason kServerExited{4000, "server-exited"};
inline const CloseReason kDeviceGone{4001, "device-gone"};
inline const CloseReason kUnauthorized{4002, "unauthorized"};
inline const CloseReason kServerFileMissing{4003, "server-file-missing"};
inline const CloseReason kServerRefused{4004, "server-refused"};
inline const CloseReason kBusy{4005, "busy"};
inline const CloseReason kAdbUnavailable{4006, "adb-unavailable"};
inline const CloseReason kBadVideo{4007, "bad-video"};
inline const CloseReason kBadDeviceMessage{4008, "bad-device-message"};
inline const CloseReason kInternal{1011, "internal-error"};
}  // namespace close_reason

// The reason for a deployment that failed with this error. `server_source` is
// the scrcpy server file's path on this host, whose absence has a reason of
// its own.
CloseReason ForDeployment(const util::Error& error, std::string_view server_source);

}  // namespace app::websocket
