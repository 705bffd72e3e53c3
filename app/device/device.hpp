#pragma once

#include "app/adb/adb_service.hpp"
#include "app/http/router.hpp"
#include "app/util/util.hpp"

#include <cstddef>
#include <map>
#include <string>
#include <vector>

namespace app::device {

// The outcome of a device list request, ready for the envelope.
struct DeviceListAnswer {
    std::int64_t Status = 0;
    std::string Code;
    std::string Message;
    std::optional<util::Json> Data;
};

// The long list as the detail answer and the device feed give it: each device
// with its fields and how many streams it has open ("Watchers").
util::Json DetailData(const std::vector<adb::DeviceDetail>& devices, const std::map<std::string, std::size_t>& watchers);

class DeviceService {
public:
    explicit DeviceService(const Settings& settings,
                           std::chrono::milliseconds host_timeout = adb::kHostServiceTimeout)
        : adb_(settings, host_timeout) {}

    boost::asio::awaitable<DeviceListAnswer> GetAllDevice() const;
    // The long list: each device with its product, model, device name,
    // transport id and open streams.
    boost::asio::awaitable<DeviceListAnswer> GetAllDeviceDetail() const;

private:
    adb::AdbService adb_;
};

// Handler of GET /api/device.
boost::asio::awaitable<void> GetAllDevice(const DeviceService& service, ResponseWriter& writer, Request& request);
// Handler of GET /api/device/detail: the same envelope, with the long list.
boost::asio::awaitable<void> GetAllDeviceDetail(const DeviceService& service, ResponseWriter& writer,
                                                Request& request);

RouteGroup& Router(RouteTable& table, const Settings& settings);

}  // namespace app::device
