#pragma once

#include "app/settings.hpp"
#include "app/util/lent_buffer.hpp"
#include "app/util/result.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace app::adb {

using Socket = boost::asio::ip::tcp::socket;
using Bytes = std::vector<std::uint8_t>;
template <class T>
using Task = boost::asio::awaitable<util::Result<T>>;

// One device as the ADB server lists it.
struct Device {
    std::string Id;
    std::string Type;
};

// One device as the ADB server's long list gives it; what the server did not
// give is empty (an unauthorised device has no model).
struct DeviceDetail {
    std::string Id;
    std::string Type;
    std::string Product;
    std::string Model;  // as adb writes it: spaces turned into "_"
    std::string Device;
    std::string TransportId;
};

// A connection that follows the ADB server's device list, and the list it
// gave first.
struct DeviceTracking {
    Socket Connection;
    std::vector<DeviceDetail> Devices;
};

// The device list text: one device per line with at least two fields.
std::vector<Device> ParseDeviceList(std::string_view text);

// The long list text ("host:devices-l"): the serial, the state (which may hold
// spaces), then an optional USB path and product:, model:, device: and
// transport_id: fields.
std::vector<DeviceDetail> ParseDeviceListLong(std::string_view text);

// The length field in front of an ADB reply: exactly four hex digits.
std::optional<std::size_t> ParseReplyLength(std::string_view field);

// "host:port", or "[host]:port" for a host that holds a ':' (an IPv6 literal).
std::string JoinHostPort(std::string_view host, std::string_view port);

inline constexpr size_t kMaxRequestLength = 0xffff;
inline constexpr size_t kReadSize = 4096;

// A host service (the device lists) answers at once; one that does not must
// not hold a request, and the viewer's polling behind it, for ever.
inline constexpr std::chrono::milliseconds kHostServiceTimeout{10000};

// The service's own client of the ADB server. Every operation that talks to
// the server opens a connection of its own; stream operations take any socket.
class AdbService {
public:
    explicit AdbService(const Settings& settings, std::chrono::milliseconds host_timeout = kHostServiceTimeout)
        : host_(settings.AdbHost), port_(settings.AdbPort), host_timeout_(host_timeout) {}

    std::string ServerAddress() const { return JoinHostPort(host_, port_); }

    // A connection to the server, with `first_bytes` (a framed request) already
    // written: a connect that fails reads "dial tcp <address>: <reason>".
    Task<Socket> OpenTransport(std::string_view first_bytes = {}) const;

    // Framing and stream I/O on an open connection. Each operation first tries
    // what the connection can do at once and waits only when it cannot.
    static Task<void> SendMessage(Socket& socket, std::span<const std::uint8_t> bytes);
    static Task<void> SendMessage(Socket& socket, std::string_view bytes) {
        return SendMessage(socket, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    }
    // One read of 1 to kReadSize bytes, in a block lent once bytes have arrived.
    static Task<util::LentBuffer> ReceiveData(Socket& socket);
    static Task<Bytes> ReceiveChunk(Socket& socket, std::int64_t count);
    static Task<std::string> ReceiveMessage(Socket& socket);
    static Task<void> ReceiveOkay(Socket& socket);
    static Task<void> SendCommand(Socket& socket, std::string request);

    // Host and device services. The device lists end with an error when the
    // whole exchange takes longer than the host timeout.
    Task<std::vector<Device>> GetAllDevice() const;
    Task<std::vector<DeviceDetail>> GetAllDeviceDetail() const;
    // Follows the device list ("host:track-devices-l", track_devices.cpp): a
    // connection on which the server sends the whole long list again at every
    // change, and the list as it stood. Opening it takes at most the host
    // timeout; the changes come whenever they happen (ReceiveDeviceList).
    Task<DeviceTracking> TrackDevices() const;
    static Task<std::vector<DeviceDetail>> ReceiveDeviceList(Socket& socket);
    Task<Socket> ConnectDevice(std::string serial) const;
    Task<Socket> ConnectSync(std::string serial) const;
    Task<Socket> ConnectShell(std::string serial, std::string command) const;
    Task<void> ConnectReverse(std::string serial, std::string device_socket, std::string host_socket) const;

    // File push over the sync protocol.
    Task<void> PushFile(std::string serial, std::string local_path, std::string device_path, std::uint32_t mode) const;
    static Task<void> SendSync(Socket& socket, std::string_view id, std::int64_t value,
                               std::span<const std::uint8_t> payload = {});

private:
    // One host request on a connection of its own: its length-prefixed reply.
    Task<std::string> RequestHostReply(std::string request) const;
    // A host service that did not answer within the host timeout.
    util::Error NoAnswer() const;

    std::string host_;
    std::string port_;
    std::chrono::milliseconds host_timeout_;
};

}  // namespace app::adb
