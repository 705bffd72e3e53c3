#include "app/websocket/close_reasons.hpp"

namespace app::websocket {

namespace {

bool Has(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

}  // namespace

CloseReason ForDeployment(const util::Error& error, std::string_view server_source) {
    const std::string_view message = error.Message;
    // What the ADB server said when it refused a request: "device 'X' not found",
    // "device offline", "device unauthorized. ...", "no devices/emulators found".
    const std::string_view refusal = error.Detail;
    if (Has(refusal, "unauthorized")) return close_reason::kUnauthorized;
    if (Has(refusal, "not found") || Has(refusal, "offline") || Has(refusal, "no devices")) {
        return close_reason::kDeviceGone;
    }
    if (message.starts_with("open " + std::string(server_source) + ":")) return close_reason::kServerFileMissing;
    if (message.starts_with("dial tcp ") || Has(message, "no answer from the ADB server")) {
        return close_reason::kAdbUnavailable;
    }
    if (message.starts_with("another deployment to ")) return close_reason::kBusy;
    if (message.starts_with("listen tcp ")) return close_reason::kInternal;
    // The file copy refused, the server exiting or never connecting.
    return close_reason::kServerRefused;
}

}  // namespace app::websocket
