#include "app/adb/adb_service.hpp"

#include "app/platform/platform.hpp"
#include "app/util/await.hpp"
#include "app/util/deadline.hpp"
#include "app/util/byte_order.hpp"
#include "app/util/hex.hpp"
#include "app/util/socket_io.hpp"
#include "app/util/utf8.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <memory>
#include <system_error>

namespace app::adb {

namespace asio = boost::asio;
using boost::system::error_code;
using util::Fail;
using util::kErrorsAsValues;

namespace {

util::Error ReadError(const error_code& ec) {
    // The peer ending the stream early is reported as plain "EOF".
    if (ec == asio::error::eof) return Fail("EOF");
    return Fail(platform::ErrorText(ec));
}

bool IsSpaceRune(char32_t rune) {
    switch (rune) {
        case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
        case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
        case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return rune >= 0x2000 && rune <= 0x200A;
    }
}

std::vector<std::string_view> SplitFields(std::string_view line) {
    std::vector<std::string_view> fields;
    size_t pos = 0;
    size_t field_start = std::string_view::npos;
    while (pos < line.size()) {
        auto [rune, size] = util::DecodeRune(line, pos);
        if (IsSpaceRune(rune)) {
            if (field_start != std::string_view::npos) fields.push_back(line.substr(field_start, pos - field_start));
            field_start = std::string_view::npos;
        } else if (field_start == std::string_view::npos) {
            field_start = pos;
        }
        pos += size;
    }
    if (field_start != std::string_view::npos) fields.push_back(line.substr(field_start));
    return fields;
}


}  // namespace

namespace {

// The fields of every line that has two or more: the serial and the state first.
template <class Visit>
void ForEachDeviceLine(std::string_view text, Visit visit) {
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        auto fields = SplitFields(text.substr(pos, end - pos));
        if (fields.size() >= 2) visit(fields);
        pos = end + 1;
    }
}

}  // namespace

std::vector<Device> ParseDeviceList(std::string_view text) {
    std::vector<Device> devices;
    ForEachDeviceLine(text, [&](const std::vector<std::string_view>& fields) {
        devices.push_back(Device{std::string(fields[0]), std::string(fields[1])});
    });
    return devices;
}

std::vector<DeviceDetail> ParseDeviceListLong(std::string_view text) {
    std::vector<DeviceDetail> devices;
    ForEachDeviceLine(text, [&](const std::vector<std::string_view>& fields) {
        DeviceDetail device;
        device.Id = std::string(fields.front());
        // adb writes its fields after the state, so they are taken from the end;
        // what lies between the serial and them is the state ("no permissions (...)").
        size_t state_end = fields.size();
        const std::pair<std::string_view, std::string*> keys[] = {{"transport_id:", &device.TransportId},
                                                                  {"device:", &device.Device},
                                                                  {"model:", &device.Model},
                                                                  {"product:", &device.Product}};
        for (const auto& [key, field] : keys) {
            if (state_end > 2 && fields[state_end - 1].starts_with(key)) {
                *field = std::string(fields[--state_end].substr(key.size()));
            }
        }
        // The USB path of a device attached by USB ("usb:1-1.2").
        if (state_end > 2 && fields[state_end - 1].starts_with("usb:")) --state_end;
        for (size_t i = 1; i < state_end; ++i) {
            if (i > 1) device.Type += ' ';
            device.Type += fields[i];
        }
        devices.push_back(std::move(device));
    });
    return devices;
}

std::optional<std::size_t> ParseReplyLength(std::string_view field) {
    unsigned length = 0;
    auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), length, 16);
    if (field.size() != 4 || ec != std::errc() || end != field.data() + field.size()) return std::nullopt;
    return length;
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
    std::string address;
    if (host.find(':') != std::string_view::npos) {
        address.append("[").append(host).append("]");
    } else {
        address.append(host);
    }
    address.append(":").append(port);
    return address;
}

Task<Socket> AdbService::OpenTransport(std::string_view first_bytes) const {
    auto executor = co_await asio::this_coro::executor;
    const std::string address = ServerAddress();
    const auto dial_error = [&](const std::string& reason) { return Fail("dial tcp " + address + ": " + reason); };
    Socket socket(executor);

    // Numeric addresses skip the resolver and its helper thread.
    error_code ec;
    auto ip = asio::ip::make_address(host_, ec);
    std::uint16_t port_number = 0;
    auto [end, parse_error] = std::from_chars(port_.data(), port_.data() + port_.size(), port_number);
    // With bytes to send, the first write may be the one that learns how the connect went.
    bool outcome_pending = false;
    if (!ec && parse_error == std::errc() && end == port_.data() + port_.size()) {
        // Non-blocking from the start: the connect then sets nothing more, and
        // every later read and write is tried at once.
        socket.open(ip.is_v4() ? asio::ip::tcp::v4() : asio::ip::tcp::v6(), ec);
        if (!ec) socket.non_blocking(true, ec);
        if (ec) co_return dial_error(platform::ErrorText(ec));
        const asio::ip::tcp::endpoint endpoint{ip, port_number};
        if (!first_bytes.empty()) {
            outcome_pending = platform::ConnectWithoutWaiting(socket, endpoint, ec);
            if (ec) co_return dial_error(platform::ErrorText(ec));
        }
        if (!outcome_pending) {
            auto [connect_error] = co_await socket.async_connect(endpoint, kErrorsAsValues);
            if (connect_error) co_return dial_error(platform::ErrorText(connect_error));
        }
    } else {
        asio::ip::tcp::resolver resolver(executor);
        auto [resolve_error, endpoints] = co_await resolver.async_resolve(host_, port_, kErrorsAsValues);
        if (resolve_error) co_return dial_error(platform::ErrorText(resolve_error));
        auto [connect_error, endpoint] = co_await asio::async_connect(socket, endpoints, kErrorsAsValues);
        if (connect_error) co_return dial_error(platform::ErrorText(connect_error));
    }

    auto sent = co_await SendMessage(socket, first_bytes);
    if (!sent) {
        // No peer address: the connect itself failed.
        error_code not_connected;
        socket.remote_endpoint(not_connected);
        if (outcome_pending && not_connected) co_return dial_error(sent.error().Message);
        co_return sent.error();
    }
    co_return std::move(socket);
}

Task<void> AdbService::SendMessage(Socket& socket, std::span<const std::uint8_t> bytes) {
    const error_code ec = co_await util::WriteAll(socket, asio::buffer(bytes.data(), bytes.size()));
    if (ec) co_return Fail(platform::ErrorText(ec));
    co_return util::Result<void>();
}

namespace {

// Reads into `buffer` after its first `have` bytes until it holds at least
// `count`; each read takes what has arrived, up to the buffer's end. Returns
// how many bytes the buffer then holds.
Task<size_t> ReceiveAtLeast(Socket& socket, std::span<std::uint8_t> buffer, size_t have, size_t count) {
    while (have < count) {
        auto [ec, received] = co_await util::ReadSome(socket, asio::buffer(buffer.data() + have, buffer.size() - have));
        if (ec) co_return ReadError(ec);
        have += received;
    }
    co_return have;
}

}  // namespace

Task<util::LentBuffer> AdbService::ReceiveData(Socket& socket) {
    auto [ec, data] = co_await util::ReadLent(socket, kReadSize);
    if (ec) co_return ReadError(ec);
    co_return std::move(data);
}

Task<Bytes> AdbService::ReceiveChunk(Socket& socket, std::int64_t count) {
    if (count < 0) co_return Fail("negative read count " + std::to_string(count));
    Bytes data(static_cast<size_t>(count));
    // The buffer is exactly the missing count, so no byte past the frame is taken.
    auto filled = co_await ReceiveAtLeast(socket, data, 0, data.size());
    if (!filled) co_return filled.error();
    co_return data;
}

Task<std::string> AdbService::ReceiveMessage(Socket& socket) {
    auto length_field = co_await ReceiveChunk(socket, 4);
    if (!length_field) co_return length_field.error();
    std::string_view digits(reinterpret_cast<const char*>(length_field->data()), 4);
    auto length = ParseReplyLength(digits);
    if (!length) co_return Fail("invalid ADB reply length \"" + util::PrintableBytes(digits) + "\"");
    auto payload = co_await ReceiveChunk(socket, static_cast<std::int64_t>(*length));
    if (!payload) co_return payload.error();
    co_return std::string(payload->begin(), payload->end());
}

namespace {

// The reason the ADB server sends behind FAIL: four hex digits of length, then
// the text, written just after FAIL. It is looked at, not read (the
// connection's bytes stay as they were), and waited for only briefly.
constexpr auto kRefusalWait = std::chrono::milliseconds(250);

asio::awaitable<std::string> PeekRefusal(Socket& socket) {
    std::array<std::uint8_t, 4 + 512> bytes;
    for (;;) {
        boost::system::error_code ec;
        socket.non_blocking(true, ec);
        const std::size_t count = socket.receive(asio::buffer(bytes), asio::socket_base::message_peek, ec);
        if (ec && !util::WouldBlock(ec)) co_return "";
        if (!ec && count >= 4) {
            const auto length = ParseReplyLength(std::string_view(reinterpret_cast<const char*>(bytes.data()), 4));
            if (!length) co_return "";
            if (count - 4 >= std::min<std::size_t>(*length, bytes.size() - 4)) {
                co_return std::string(reinterpret_cast<const char*>(bytes.data()) + 4,
                                      std::min(*length, count - 4));
            }
        } else if (!ec && count == 0) {
            co_return "";  // the connection ended
        }
        // More is on its way: its arrival wakes the wait.
        auto [wait_error] = co_await socket.async_wait(Socket::wait_read, kErrorsAsValues);
        if (wait_error) co_return "";
    }
}

asio::awaitable<std::string> RefusalReason(Socket& socket) {
    auto peek = PeekRefusal(socket);
    auto reason = co_await util::WithTimeout(std::move(peek), kRefusalWait);
    co_return reason.value_or("");
}

}  // namespace

Task<void> AdbService::ReceiveOkay(Socket& socket) {
    auto status = co_await ReceiveChunk(socket, 4);
    if (!status) co_return status.error();
    const std::string_view word(reinterpret_cast<const char*>(status->data()), 4);
    if (word == "OKAY") co_return util::Result<void>();
    std::string reason;
    if (word == "FAIL") reason = co_await RefusalReason(socket);
    co_return Fail("not receive okay", std::move(reason));
}

namespace {

util::Result<std::string> FrameRequest(std::string_view request) {
    // Four hex digits cannot frame a longer request; the server would misread it.
    if (request.size() > kMaxRequestLength) {
        return Fail("ADB request of " + std::to_string(request.size()) + " bytes is longer than " +
                    std::to_string(kMaxRequestLength));
    }
    char length[5];
    std::snprintf(length, sizeof length, "%04x", static_cast<unsigned>(request.size()));
    return std::string(length, 4).append(request);
}

}  // namespace

Task<void> AdbService::SendCommand(Socket& socket, std::string request) {
    auto framed = FrameRequest(request);
    if (!framed) co_return framed.error();
    auto sent = co_await SendMessage(socket, *framed);
    if (!sent) co_return sent;
    co_return co_await ReceiveOkay(socket);
}

Task<std::string> AdbService::RequestHostReply(std::string request) const {
    auto exchange = [this](std::string request) -> Task<std::string> {
        auto framed = FrameRequest(request);
        if (!framed) co_return framed.error();
        auto socket = co_await OpenTransport(*framed);
        if (!socket) co_return socket.error();
        auto okay = co_await ReceiveOkay(*socket);
        if (!okay) co_return okay.error();
        auto reply = co_await ReceiveMessage(*socket);
        co_return reply;
    };
    auto reply = co_await util::WithTimeout(exchange(std::move(request)), host_timeout_);
    if (!reply) co_return NoAnswer();
    co_return std::move(*reply);
}

util::Error AdbService::NoAnswer() const {
    const auto ms = host_timeout_.count();
    return Fail("no answer from the ADB server at " + ServerAddress() + " within " +
                (ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms"));
}

Task<std::vector<Device>> AdbService::GetAllDevice() const {
    auto list = co_await RequestHostReply("host:devices");
    if (!list) co_return list.error();
    co_return ParseDeviceList(*list);
}

Task<std::vector<DeviceDetail>> AdbService::GetAllDeviceDetail() const {
    auto list = co_await RequestHostReply("host:devices-l");
    if (!list) co_return list.error();
    co_return ParseDeviceListLong(*list);
}

Task<Socket> AdbService::ConnectDevice(std::string serial) const {
    // A serial too long to frame is refused once connected, as any request is.
    auto framed = FrameRequest("host:transport:" + serial);
    auto socket = co_await OpenTransport(framed ? std::string_view(*framed) : std::string_view());
    if (!socket) co_return socket.error();
    if (!framed) co_return framed.error();
    if (auto okay = co_await ReceiveOkay(*socket); !okay) co_return okay.error();
    co_return std::move(*socket);
}

Task<Socket> AdbService::ConnectSync(std::string serial) const {
    auto socket = co_await ConnectDevice(std::move(serial));
    if (!socket) co_return socket.error();
    if (auto sent = co_await SendCommand(*socket, "sync:"); !sent) co_return sent.error();
    co_return std::move(*socket);
}

Task<Socket> AdbService::ConnectShell(std::string serial, std::string command) const {
    auto socket = co_await ConnectDevice(std::move(serial));
    if (!socket) co_return socket.error();
    if (auto sent = co_await SendCommand(*socket, "shell:" + command); !sent) co_return sent.error();
    co_return std::move(*socket);
}

Task<void> AdbService::ConnectReverse(std::string serial, std::string device_socket, std::string host_socket) const {
    auto socket = co_await ConnectDevice(std::move(serial));
    if (!socket) co_return socket.error();
    // The forward stays in force once accepted; nothing after the first OKAY is read.
    co_return co_await SendCommand(*socket, "reverse:forward:" + device_socket + ";" + host_socket);
}

Task<void> AdbService::SendSync(Socket& socket, std::string_view id, std::int64_t value,
                                std::span<const std::uint8_t> payload) {
    Bytes record(8 + payload.size());
    std::copy_n(id.data(), std::min<size_t>(id.size(), 4), record.begin());
    util::PutLittleEndian32(record.data() + 4, static_cast<std::uint32_t>(value));
    std::copy(payload.begin(), payload.end(), record.begin() + 8);
    co_return co_await SendMessage(socket, record);
}

Task<void> AdbService::PushFile(std::string serial, std::string local_path, std::string device_path,
                                std::uint32_t mode) const {
    // Declared before the connection so that the connection is closed first.
    auto file = platform::OpenForReading(local_path);
    if (!file) co_return file.error();
    const auto mtime = platform::ModificationTime(*file);
    if (!mtime) co_return mtime.error();

    auto socket = co_await ConnectSync(serial);
    if (!socket) co_return socket.error();

    std::string header = device_path + "," + std::to_string(mode);
    auto sent = co_await SendSync(*socket, "SEND", static_cast<std::int64_t>(header.size()),
                                  std::span(reinterpret_cast<const std::uint8_t*>(header.data()), header.size()));
    if (!sent) co_return sent;

    // One record buffer for the whole push: the file is read straight behind the header.
    // A local file read is bounded by the disk, not by a peer, so it is done in place.
    Bytes record(8 + kReadSize);
    std::copy_n("DATA", 4, record.begin());
    for (;;) {
        auto read = platform::Read(*file, std::span(record.data() + 8, kReadSize));
        if (!read) co_return read.error();
        const size_t count = *read;
        if (count == 0) break;
        util::PutLittleEndian32(record.data() + 4, static_cast<std::uint32_t>(count));
        sent = co_await SendMessage(*socket, std::span<const std::uint8_t>(record.data(), 8 + count));
        if (!sent) co_return sent;
    }
    sent = co_await SendSync(*socket, "DONE", *mtime);
    if (!sent) co_return sent;

    // The device answers DONE with OKAY once the file is stored, or FAIL and a reason;
    // without reading it a refused push would look like a success.
    auto reply = co_await ReceiveChunk(*socket, 8);
    if (!reply) co_return Fail("push " + device_path + ": no reply from device: " + reply.error().Message);
    std::string_view id(reinterpret_cast<const char*>(reply->data()), 4);
    std::uint32_t length = util::GetLittleEndian32(reply->data() + 4);
    if (id == "OKAY") co_return util::Result<void>();
    if (id != "FAIL") co_return Fail("push " + device_path + ": unexpected sync reply \"" + util::PrintableBytes(id) + "\"");
    auto reason = co_await ReceiveChunk(*socket, std::min<std::uint32_t>(length, kMaxRequestLength));
    if (!reason) co_return Fail("push " + device_path + ": failed");
    co_return Fail("push " + device_path + " failed: " + std::string(reason->begin(), reason->end()));
}

}  // namespace app::adb
