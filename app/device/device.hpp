#pragma once

#include "app/adb/adb_service.hpp"
#include "app/router.hpp"
#include "app/util/util.hpp"

namespace app::device {

// The outcome of a device list request, ready for the envelope.
struct DeviceListAnswer {
    std::int64_t status = 0;
    std::string code;
    std::string message;
    std::optional<util::Json> data;
};

class DeviceService {
public:
    explicit DeviceService(const Settings& settings) : adb_(settings) {}

    boost::asio::awaitable<DeviceListAnswer> GetAllDevice() const;

private:
    adb::AdbService adb_;
};

// Handler of GET /api/device.
boost::asio::awaitable<void> GetAllDevice(const DeviceService& service, ResponseWriter& writer, Request& request);

RouteGroup& Router(RouteTable& table, const Settings& settings);

}  // namespace app::device
