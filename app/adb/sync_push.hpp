#pragma once

#include "app/adb/adb_service.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace app::adb {

// The most one sync DATA record carries, as adb push sends them.
inline constexpr std::size_t kSyncDataMax = 64 * 1024;

// A file sent to the device over sync as its bytes come in, for bytes that are
// on no disk of the host (an upload): SEND, DATA records of at most 64 KiB,
// then DONE and the device's answer. Until DONE nothing is stored: adbd
// removes a file whose transfer ends without it.
class SyncUpload {
public:
    // Opens sync on the device and begins the file at `path` (mode: the file's
    // st_mode as adb sends it, type bits included).
    static Task<SyncUpload> Begin(const AdbService& adb, std::string serial, std::string path, std::uint32_t mode);

    // Holds the bytes; a full record goes out at once.
    Task<void> Write(std::string_view bytes);
    // Sends what is held; an answer the device has already written (a refusal) ends the upload.
    Task<void> Flush();
    // DONE with the modification time (Unix seconds), and the device's OKAY or FAIL.
    Task<void> Finish(std::uint32_t mtime);
    // Ends the transfer without DONE.
    void Abort();

    std::uint64_t sent() const { return sent_; }

private:
    SyncUpload(Socket socket, std::string path);
    Task<void> ReadStatus();

    Socket socket_;
    std::string path_;
    Bytes record_;
    std::size_t held_ = 0;
    std::uint64_t sent_ = 0;
};

// A path quoted for the device's shell.
std::string ShellQuote(std::string_view text);

}  // namespace app::adb
