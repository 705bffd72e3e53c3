#pragma once

#include "app/adb/adb_service.hpp"
#include "app/scrcpy/nalu.hpp"
#include "app/scrcpy/stream_options.hpp"
#include "app/settings.hpp"
#include "app/util/result.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace app::scrcpy {

using Socket = boost::asio::ip::tcp::socket;

// The local listener of one stream, on which the scrcpy server's two
// connections arrive through the reverse tunnel. Each stream has its own, so
// nothing else ever accepts on it.
struct Listener {
    boost::asio::ip::tcp::acceptor Listener;
};

// The connections of one running scrcpy server.
struct Server {
    Socket Shell;    // the launch command's console output
    Socket Video;    // the raw H.264 stream
    Socket Control;  // where the browser's control messages go
    std::optional<Socket> Audio;  // the phone's sound, when the launch asked for it
};

inline constexpr std::uint32_t kServerFileMode = 493;  // 0755

// A healthy scrcpy server connects within a second or two of its launch even on
// slow devices; one that failed to start is noticed at once through its shell.
inline constexpr auto kServerConnectTimeout = std::chrono::seconds(10);
// The whole deployment, from the file copy to the second accept: an ADB server
// that stops answering must not hold the device's deployments for ever.
inline constexpr auto kDeployTimeout = std::chrono::seconds(30);
// How long a deployment waits for another one to the same device to finish.
inline constexpr auto kLockWaitTimeout = std::chrono::seconds(30);

// The launch command of the scrcpy 2.4 server: the 18 words of the plain
// launch, and with packet headers asked for, send_frame_meta=true behind
// raw_stream=true, the key picture interval and the sound's words.
std::string LaunchCommand(const Settings& settings, const LaunchParameters& launch);

// What ReverseScrcpy does: forward the device's scrcpy socket to HostSocket,
// then launch the server; every step given up at Deadline.
struct ReverseRequest {
    std::string Serial;
    std::string HostSocket;
    LaunchParameters Launch;
    std::chrono::steady_clock::time_point Deadline = std::chrono::steady_clock::time_point::max();
};

class ScrcpyService {
public:
    explicit ScrcpyService(const Settings& settings,
                           std::chrono::milliseconds connect_timeout = kServerConnectTimeout,
                           std::chrono::milliseconds deploy_timeout = kDeployTimeout,
                           std::chrono::milliseconds lock_wait_timeout = kLockWaitTimeout)
        : settings_(settings),
          adb_(settings),
          connect_timeout_(connect_timeout),
          deploy_timeout_(deploy_timeout),
          lock_wait_timeout_(lock_wait_timeout) {}

    // A listener on a port chosen by the system, on the loopback interface only:
    // the ADB server reaches it over loopback, and nobody else may connect first.
    boost::asio::awaitable<util::Result<Listener>> OpenListener() const;

    // Copies and starts the scrcpy server on the device and accepts its video
    // and control connections; the plain launch unless told otherwise.
    // Deployments to one device run one at a time, from the file copy to the
    // second accept, so that each gets its own connections.
    boost::asio::awaitable<util::Result<Server>> DeployReverse(std::string serial, Listener& listener,
                                                               LaunchParameters launch = {}) const;

    // Forwards the device's scrcpy socket, then launches the server through
    // the ADB shell; returns the shell. An error names the step that failed or
    // did not end by the deadline.
    boost::asio::awaitable<util::Result<Socket>> ReverseScrcpy(ReverseRequest request) const;

    // Cuts the video buffer into NAL units (see SplitNalu); returns the remainder.
    static std::span<const std::uint8_t> ReceiveNalu(std::span<const std::uint8_t> buffer, std::vector<Nalu>& units,
                                                     std::size_t resume_at = 0) {
        return SplitNalu(buffer, units, resume_at);
    }

private:
    boost::asio::awaitable<util::Result<Server>> AcceptServer(const std::string& serial, Listener& listener,
                                                              Socket& shell, bool audio) const;

    Settings settings_;
    adb::AdbService adb_;
    std::chrono::milliseconds connect_timeout_;
    std::chrono::milliseconds deploy_timeout_;
    std::chrono::milliseconds lock_wait_timeout_;
};

}  // namespace app::scrcpy
