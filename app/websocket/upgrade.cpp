#include "app/websocket/upgrade.hpp"

#include "app/http/server.hpp"
#include "app/util/socket_io.hpp"
#include "app/websocket/handshake.hpp"

namespace app::websocket {

using boost::system::error_code;
using util::Fail;

namespace {

void Refuse(ResponseWriter& writer, unsigned status, std::string_view reason) {
    writer.Header().Set("Sec-Websocket-Version", "13");
    writer.Header().Set("Content-Type", "text/plain; charset=utf-8");
    writer.Header().Set("X-Content-Type-Options", "nosniff");
    writer.WriteHeader(status);
    writer.Write(std::string(reason) + "\n");
}

}  // namespace

boost::asio::awaitable<util::Result<std::shared_ptr<Connection>>> Upgrade(ResponseWriter& writer, Request& request,
                                                                   const UpgradeSettings& settings) {
    const Fields& header = request.Header;
    if (!TokenListContains(header.Values("Connection"), "upgrade")) {
        Refuse(writer, 400, "Bad Request");
        co_return Fail(std::string(kErrNoUpgradeToken));
    }
    if (!TokenListContains(header.Values("Upgrade"), "websocket")) {
        Refuse(writer, 400, "Bad Request");
        co_return Fail(std::string(kErrNoWebsocketToken));
    }
    if (!TokenListContains(header.Values("Sec-Websocket-Version"), "13")) {
        Refuse(writer, 400, "Bad Request");
        co_return Fail(std::string(kErrUnsupportedVersion));
    }
    if (!OriginAllowed(header.Get("Origin"), header.Get("Host").value_or(""), settings.AllowedOrigins)) {
        Refuse(writer, 403, "Forbidden");
        co_return Fail(std::string(kErrOriginNotAllowed));
    }
    auto keys = header.Values("Sec-Websocket-Key");
    if (!ValidKey(keys)) {
        Refuse(writer, 400, "Bad Request");
        co_return Fail(std::string(kErrBadKey));
    }

    auto taken = TakeOver(writer);
    if (!taken) {
        Refuse(writer, 500, "Internal Server Error");
        co_return taken.error();
    }
    if (!taken->Buffered.empty()) {
        error_code ignored;
        taken->Socket.close(ignored);
        co_return Fail(std::string(kErrDataBeforeHandshake));
    }
    const bool channels = TokenListContains(header.Values("Sec-WebSocket-Protocol"), kChannelProtocol);
    std::string answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                         "Sec-WebSocket-Accept: " + AcceptValue(keys.front()) + "\r\n";
    if (channels) answer += "Sec-WebSocket-Protocol: " + std::string(kChannelProtocol) + "\r\n";
    answer += "\r\n";
    const error_code ec = co_await util::WriteAll(taken->Socket, boost::asio::buffer(answer));
    if (ec) {
        error_code ignored;
        taken->Socket.close(ignored);
        co_return Fail(ec.message());
    }
    co_return std::make_shared<Connection>(std::move(taken->Socket), channels);
}

}  // namespace app::websocket
