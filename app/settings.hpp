#pragma once

#include <functional>
#include <optional>
#include <string>

namespace app {

// Every setting of the service, read once at start and read-only afterwards.
struct Settings {
    std::string server_address = "0.0.0.0:8000";
    std::string adb_host = "127.0.0.1";
    std::string adb_port = "5037";
    std::string scid = "00000032";
    std::string scrcpy_server_source = "resources/scrcpy-server";
    std::string scrcpy_server_destination = "/data/local/tmp/scrcpy-server";
    std::string scrcpy_server_address = "localabstract:scrcpy_00000032";
    std::string allowed_origins;
    // Caps on the stream options a viewer may ask for; empty is no cap.
    std::string stream_max_fps;
    std::string stream_max_size;
    std::string stream_max_bit_rate;
};

using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// A variable that is not defined keeps the default; a defined one, even empty,
// is taken as it stands: no trimming, no validation.
Settings LoadSettings(const EnvLookup& lookup);

}  // namespace app
