#pragma once

#include <functional>
#include <optional>
#include <string>

namespace app {

// Every setting of the service, read once at start and read-only afterwards.
struct Settings {
    std::string ServerAddress = "0.0.0.0:8000";
    std::string AdbHost = "127.0.0.1";
    std::string AdbPort = "5037";
    std::string Scid = "00000032";
    std::string ScrcpyServerSource = "resources/scrcpy-server";
    std::string ScrcpyServerDestination = "/data/local/tmp/scrcpy-server";
    std::string ScrcpyServerAddress = "localabstract:scrcpy_00000032";
    std::string AllowedOrigins;
    std::string AllowedHosts;
    // Caps on the stream options a viewer may ask for; empty is no cap.
    std::string StreamMaxFps;
    std::string StreamMaxSize;
    std::string StreamMaxBitRate;
    // The largest upload (a file or an APK) in bytes; empty is no limit.
    std::string UploadMaxBytes = "2147483648";
};

using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// A variable that is not defined keeps the default; a defined one, even empty,
// is taken as it stands: no trimming, no validation.
Settings LoadSettings(const EnvLookup& lookup);

}  // namespace app
