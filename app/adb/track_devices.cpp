#include "app/adb/adb_service.hpp"

#include "app/util/deadline.hpp"

namespace app::adb {

Task<std::vector<DeviceDetail>> AdbService::ReceiveDeviceList(Socket& socket) {
    auto list = co_await ReceiveMessage(socket);
    if (!list) co_return list.error();
    co_return ParseDeviceListLong(*list);
}

Task<DeviceTracking> AdbService::TrackDevices() const {
    // The server answers OKAY and the list at once; one that takes the request
    // and says nothing must not leave its followers waiting for ever.
    auto open = [this]() -> Task<DeviceTracking> {
        auto socket = co_await OpenTransport();
        if (!socket) co_return socket.error();
        auto okay = co_await SendCommand(*socket, "host:track-devices-l");
        if (!okay) co_return okay.error();
        auto devices = co_await ReceiveDeviceList(*socket);
        if (!devices) co_return devices.error();
        co_return DeviceTracking{std::move(*socket), std::move(*devices)};
    };
    auto tracking = co_await util::WithTimeout(open(), host_timeout_);
    if (!tracking) co_return NoAnswer();
    co_return std::move(*tracking);
}

}  // namespace app::adb
