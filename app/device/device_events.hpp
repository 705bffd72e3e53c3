#pragma once

#include "app/device/device_feed.hpp"
#include "app/http/http.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>

namespace app::device {

// A comment line on an idle event stream this often: fronts and browsers that
// drop quiet connections keep it, and a client that went away is found.
inline constexpr std::chrono::seconds kEventKeepAlive{15};

// Handler of GET /api/device/events: Server-Sent Events, one "devices" event
// with the detail answer's envelope at once and again at every change of the
// list or of a device's open streams, until the client goes.
boost::asio::awaitable<void> FollowDevices(std::shared_ptr<DeviceFeed> feed, ResponseWriter& writer, Request& request);

}  // namespace app::device
