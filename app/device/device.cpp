#include "app/device/device.hpp"

namespace app::device {

boost::asio::awaitable<DeviceListAnswer> DeviceService::GetAllDevice() const {
    auto devices = co_await adb_.GetAllDevice();
    if (!devices) co_return DeviceListAnswer{500, "500000", devices.error().Message, std::nullopt};
    // Clients of this route read "no device" as null, not as an empty list.
    if (devices->empty()) co_return DeviceListAnswer{200, "200000", "Success", std::nullopt};
    util::Json list = util::Json::array();
    for (const adb::Device& device : *devices) list.push_back({{"Id", device.Id}, {"Type", device.Type}});
    co_return DeviceListAnswer{200, "200000", "Success", std::move(list)};
}

boost::asio::awaitable<DeviceListAnswer> DeviceService::GetAllDeviceDetail() const {
    auto devices = co_await adb_.GetAllDeviceDetail();
    if (!devices) co_return DeviceListAnswer{500, "500000", devices.error().Message, std::nullopt};
    util::Json list = util::Json::array();
    for (const adb::DeviceDetail& device : *devices) {
        list.push_back({{"Id", device.Id},
                        {"Type", device.Type},
                        {"Product", device.Product},
                        {"Model", device.Model},
                        {"Device", device.Device},
                        {"TransportId", device.TransportId}});
    }
    co_return DeviceListAnswer{200, "200000", "Success", std::move(list)};
}

namespace {

void Send(ResponseWriter& writer, DeviceListAnswer answer) {
    util::UtilService::SendResponse(writer, answer.Status, std::move(answer.Code), std::move(answer.Message),
                                    std::move(answer.Data));
}

}  // namespace

boost::asio::awaitable<void> GetAllDevice(const DeviceService& service, ResponseWriter& writer, Request&) {
    DeviceListAnswer answer = co_await service.GetAllDevice();
    Send(writer, std::move(answer));
}

boost::asio::awaitable<void> GetAllDeviceDetail(const DeviceService& service, ResponseWriter& writer, Request&) {
    DeviceListAnswer answer = co_await service.GetAllDeviceDetail();
    Send(writer, std::move(answer));
}

RouteGroup& Router(RouteTable& table, const Settings& settings) {
    auto service = std::make_shared<const DeviceService>(settings);
    return table.Group("/api/device")
        .Handle("", "GET",
                [service](ResponseWriter& writer, Request& request) { return GetAllDevice(*service, writer, request); })
        .Handle("/detail", "GET", [service](ResponseWriter& writer, Request& request) {
            return GetAllDeviceDetail(*service, writer, request);
        });
}

}  // namespace app::device
