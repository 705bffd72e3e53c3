#pragma once

#include "app/adb/adb_service.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace app::adb {

// The package manager's answer to an install.
struct InstallOutcome {
    bool Installed = false;
    bool Answered = false;  // the device said anything at all
    std::string Text;  // "Success", or the failure line ("Failure [INSTALL_FAILED_...]")
};

// Reads the package manager's output: "Success" or the line that says why not.
InstallOutcome ReadInstallOutput(std::string_view output);

// An APK handed to the package manager as its bytes come in, as adb install
// streams one: "exec:cmd package install -S SIZE", then exactly SIZE bytes on
// the stream, then the package manager's output until it closes the stream.
// An install whose stream closes early installs nothing.
class StreamedInstall {
public:
    static Task<StreamedInstall> Begin(const AdbService& adb, std::string serial, std::uint64_t size);

    Task<void> Write(std::string_view bytes);
    // The output, once every byte has gone.
    Task<InstallOutcome> Finish();
    void Abort();

private:
    explicit StreamedInstall(Socket socket) : socket_(std::move(socket)) {}

    Socket socket_;
};

// Installs a file already on the device with "pm install -r", then deletes it
// whatever the outcome.
Task<InstallOutcome> InstallDeviceFile(const AdbService& adb, std::string serial, std::string path);

// Deletes a file on the device; a file that is not there is no error.
Task<void> RemoveDeviceFile(const AdbService& adb, std::string serial, std::string path);

}  // namespace app::adb
