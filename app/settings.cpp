#include "app/settings.hpp"

namespace app {

Settings LoadSettings(const EnvLookup& lookup) {
    Settings settings;
    auto read = [&](const char* name, std::string& field) {
        if (auto value = lookup(name)) field = std::move(*value);
    };
    read("SERVER_ADDRESS", settings.ServerAddress);
    read("ADB_HOST", settings.AdbHost);
    read("ADB_PORT", settings.AdbPort);
    read("SCID", settings.Scid);
    read("SCRCPY_SERVER_SOURCE", settings.ScrcpyServerSource);
    read("SCRCPY_SERVER_DESTINATION", settings.ScrcpyServerDestination);
    read("SCRCPY_SERVER_ADDRESS", settings.ScrcpyServerAddress);
    read("ALLOWED_ORIGINS", settings.AllowedOrigins);
    read("ALLOWED_HOSTS", settings.AllowedHosts);
    read("STREAM_MAX_FPS", settings.StreamMaxFps);
    read("STREAM_MAX_SIZE", settings.StreamMaxSize);
    read("STREAM_MAX_BIT_RATE", settings.StreamMaxBitRate);
    read("UPLOAD_MAX_BYTES", settings.UploadMaxBytes);
    return settings;
}

}  // namespace app
