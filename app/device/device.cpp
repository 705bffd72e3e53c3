#include "app/device/device.hpp"

#include "app/device/device_events.hpp"
#include "app/device/device_feed.hpp"
#include "app/scrcpy/viewers.hpp"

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

util::Json DetailData(const std::vector<adb::DeviceDetail>& devices, const std::map<std::string, std::size_t>& watchers) {
    util::Json list = util::Json::array();
    for (const adb::DeviceDetail& device : devices) {
        auto watched = watchers.find(device.Id);
        list.push_back({{"Id", device.Id},
                        {"Type", device.Type},
                        {"Product", device.Product},
                        {"Model", device.Model},
                        {"Device", device.Device},
                        {"TransportId", device.TransportId},
                        {"Watchers", watched == watchers.end() ? 0 : watched->second}});
    }
    return list;
}

boost::asio::awaitable<DeviceListAnswer> DeviceService::GetAllDeviceDetail() const {
    auto devices = co_await adb_.GetAllDeviceDetail();
    if (!devices) co_return DeviceListAnswer{500, "500000", devices.error().Message, std::nullopt};
    co_return DeviceListAnswer{200, "200000", "Success", DetailData(*devices, scrcpy::AllViewers().Counts())};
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
    auto feed = std::make_shared<DeviceFeed>(settings);
    return table.Group("/api/device")
        .Handle("", "GET",
                [service](ResponseWriter& writer, Request& request) { return GetAllDevice(*service, writer, request); })
        .Handle("/detail", "GET",
                [service](ResponseWriter& writer, Request& request) {
                    return GetAllDeviceDetail(*service, writer, request);
                })
        .Handle("/events", "GET",
                [feed](ResponseWriter& writer, Request& request) { return FollowDevices(feed, writer, request); });
}

}  // namespace app::device
