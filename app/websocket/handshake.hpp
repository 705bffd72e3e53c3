#pragma once

#include "app/util/http_tokens.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace app::websocket {

inline constexpr std::string_view kErrNoUpgradeToken =
    "websocket: the client is not using the websocket protocol: 'upgrade' token not found in 'Connection' header";
inline constexpr std::string_view kErrNoWebsocketToken =
    "websocket: the client is not using the websocket protocol: 'websocket' token not found in 'Upgrade' header";
inline constexpr std::string_view kErrUnsupportedVersion =
    "websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header";
inline constexpr std::string_view kErrOriginNotAllowed =
    "websocket: request origin not allowed";
inline constexpr std::string_view kErrBadKey =
    "websocket: not a websocket handshake: 'Sec-WebSocket-Key' header must be Base64 encoded value of 16-byte in "
    "length";
inline constexpr std::string_view kErrDataBeforeHandshake =
    "websocket: client sent data before handshake is complete";

using util::TokenListContains;

// The subprotocol of this service's own viewer: several channels on one
// WebSocket (video packets, device messages, sound, the service's events)
// and a close frame that says why a stream ended. A client that does not
// offer it gets the plain wire: one binary message per NAL unit.
inline constexpr std::string_view kChannelProtocol = "scrcpy-relay.1";

// The allowed-origins setting: comma-separated, spaces and tabs around entries
// removed, empty entries dropped. An entry "*" admits every origin.
std::vector<std::string> ParseAllowedOrigins(std::string_view setting);

// origin: nullopt when the request has no Origin field. Admitted: no Origin;
// "*" allowed; Origin equal to an allowed entry; or the Origin URL's host[:port]
// equal to the request's Host (all comparisons ASCII case-insensitive).
bool OriginAllowed(std::optional<std::string_view> origin, std::string_view host,
                   const std::vector<std::string>& allowed);

// The first Sec-WebSocket-Key value is padded standard Base64 of exactly 16 bytes.
bool ValidKey(const std::vector<std::string_view>& key_fields);

// The Sec-WebSocket-Accept value for a key that passed ValidKey.
std::string AcceptValue(std::string_view key);

}  // namespace app::websocket
