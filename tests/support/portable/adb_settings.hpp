#pragma once

#include "app/settings.hpp"

#include <string>
#include <utility>

namespace test {

// Settings that point the service's ADB client at a fixture on this machine.
inline app::Settings AdbSettingsFor(unsigned short port, std::string host = "127.0.0.1") {
    app::Settings settings;
    settings.AdbHost = std::move(host);
    settings.AdbPort = std::to_string(port);
    return settings;
}

}  // namespace test
