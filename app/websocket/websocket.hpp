#pragma once

#include "app/router.hpp"

namespace app::websocket {

RouteGroup& Router(RouteTable& table, const Settings& settings);

}  // namespace app::websocket
