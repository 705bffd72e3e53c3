#include "app/websocket/websocket.hpp"

namespace app::websocket {

RouteGroup& Router(RouteTable& table, const Settings&) {
    return table.Group("/websocket").Handle("/{id}", "GET", [](ResponseWriter& writer, Request&) -> boost::asio::awaitable<void> {
        writer.WriteHeader(501);
        co_return;
    });
}

}  // namespace app::websocket
