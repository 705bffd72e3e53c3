#include "app/settings.hpp"

namespace app {

Settings LoadSettings(const EnvLookup& lookup) {
    Settings settings;
    auto read = [&](const char* name, std::string& field) {
        if (auto value = lookup(name)) field = std::move(*value);
    };
    read("SERVER_ADDRESS", settings.server_address);
    read("ADB_HOST", settings.adb_host);
    read("ADB_PORT", settings.adb_port);
    read("SCID", settings.scid);
    read("SCRCPY_SERVER_SOURCE", settings.scrcpy_server_source);
    read("SCRCPY_SERVER_DESTINATION", settings.scrcpy_server_destination);
    read("SCRCPY_SERVER_ADDRESS", settings.scrcpy_server_address);
    read("ALLOWED_ORIGINS", settings.allowed_origins);
    read("STREAM_MAX_FPS", settings.stream_max_fps);
    read("STREAM_MAX_SIZE", settings.stream_max_size);
    read("STREAM_MAX_BIT_RATE", settings.stream_max_bit_rate);
    return settings;
}

}  // namespace app
