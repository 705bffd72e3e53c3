#pragma once

#include "app/http/router.hpp"
#include "app/settings.hpp"

namespace app {

// The service's route table: the device list, the WebSocket stream, then the
// browser viewer's page and files.
RouteTable Router(const Settings& settings);

// The whole service: announces the listen address, then serves until the
// listener fails. Returns the process exit status.
int Serve(const Settings& settings);

}  // namespace app
