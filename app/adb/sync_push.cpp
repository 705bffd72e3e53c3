#include "app/adb/sync_push.hpp"

#include "app/util/byte_order.hpp"
#include "app/util/hex.hpp"

#include <algorithm>
#include <cstring>

namespace app::adb {

using util::Fail;

SyncUpload::SyncUpload(Socket socket, std::string path)
    : socket_(std::move(socket)), path_(std::move(path)), record_(8 + kSyncDataMax) {
    std::copy_n("DATA", 4, record_.begin());
}

Task<SyncUpload> SyncUpload::Begin(const AdbService& adb, std::string serial, std::string path, std::uint32_t mode) {
    auto socket = co_await adb.ConnectSync(std::move(serial));
    if (!socket) co_return socket.error();
    const std::string header = path + "," + std::to_string(mode);
    auto sent = co_await AdbService::SendSync(
        *socket, "SEND", static_cast<std::int64_t>(header.size()),
        std::span(reinterpret_cast<const std::uint8_t*>(header.data()), header.size()));
    if (!sent) co_return sent.error();
    co_return SyncUpload(std::move(*socket), std::move(path));
}

Task<void> SyncUpload::Write(std::string_view bytes) {
    while (!bytes.empty()) {
        const std::size_t taken = std::min(bytes.size(), kSyncDataMax - held_);
        std::memcpy(record_.data() + 8 + held_, bytes.data(), taken);
        held_ += taken;
        bytes.remove_prefix(taken);
        if (held_ == kSyncDataMax) {
            auto flushed = co_await Flush();
            if (!flushed) co_return flushed;
        }
    }
    co_return util::Result<void>();
}

Task<void> SyncUpload::Flush() {
    // adbd answers a refused file (no room, no permission) at once and reads on
    // up to DONE: no need to send the rest before telling.
    boost::system::error_code ec;
    if (socket_.available(ec) > 0 && !ec) {
        auto status = co_await ReadStatus();
        if (!status) co_return status;
        co_return Fail("push " + path_ + ": the device answered before the end of the file");
    }
    if (held_ == 0) co_return util::Result<void>();
    util::PutLittleEndian32(record_.data() + 4, static_cast<std::uint32_t>(held_));
    auto sent = co_await AdbService::SendMessage(socket_, std::span<const std::uint8_t>(record_.data(), 8 + held_));
    if (!sent) co_return Fail("push " + path_ + ": " + sent.error().Message);
    sent_ += held_;
    held_ = 0;
    co_return util::Result<void>();
}

Task<void> SyncUpload::Finish(std::uint32_t mtime) {
    auto flushed = co_await Flush();
    if (!flushed) co_return flushed;
    auto done = co_await AdbService::SendSync(socket_, "DONE", mtime);
    if (!done) co_return Fail("push " + path_ + ": " + done.error().Message);
    auto status = co_await ReadStatus();
    boost::system::error_code ignored;
    socket_.close(ignored);
    co_return status;
}

void SyncUpload::Abort() {
    boost::system::error_code ignored;
    socket_.close(ignored);
}

Task<void> SyncUpload::ReadStatus() {
    auto reply = co_await AdbService::ReceiveChunk(socket_, 8);
    if (!reply) co_return Fail("push " + path_ + ": no reply from device: " + reply.error().Message);
    const std::string_view id(reinterpret_cast<const char*>(reply->data()), 4);
    const std::uint32_t length = util::GetLittleEndian32(reply->data() + 4);
    if (id == "OKAY") co_return util::Result<void>();
    if (id != "FAIL") co_return Fail("push " + path_ + ": unexpected sync reply \"" + util::PrintableBytes(id) + "\"");
    auto reason = co_await AdbService::ReceiveChunk(socket_, std::min<std::uint32_t>(length, kMaxRequestLength));
    if (!reason) co_return Fail("push " + path_ + ": failed");
    co_return Fail("push " + path_ + " failed: " + std::string(reason->begin(), reason->end()));
}

std::string ShellQuote(std::string_view text) {
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'') {
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    return quoted + "'";
}

}  // namespace app::adb
