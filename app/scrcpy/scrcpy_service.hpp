#pragma once

#include "app/adb/adb_service.hpp"
#include "app/scrcpy/nalu.hpp"
#include "app/settings.hpp"
#include "app/util/async_mutex.hpp"
#include "app/util/result.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace app::scrcpy {

using Socket = boost::asio::ip::tcp::socket;

// The local listener of one stream, on which the scrcpy server's two
// connections arrive through the reverse tunnel.
struct Listener {
    util::AsyncMutex Mutex;  // held around the two accepts of a deployment
    boost::asio::ip::tcp::acceptor Listener;
};

// The three connections of one running scrcpy server.
struct Server {
    Socket Shell;    // the launch command's console output
    Socket Video;    // the raw H.264 stream
    Socket Control;  // where the browser's control messages go
};

inline constexpr std::int64_t kMaxSize = 480;
inline constexpr std::int64_t kVideoBitRate = 4000000;
inline constexpr std::int64_t kMaxFps = 1;
inline constexpr std::uint32_t kServerFileMode = 493;  // 0755

// A healthy scrcpy server connects within a second or two of its launch even on
// slow devices; one that failed to start is noticed at once through its shell.
inline constexpr auto kAcceptTimeout = std::chrono::seconds(10);

// The 18-word launch command of the scrcpy 2.4 server.
std::string LaunchCommand(const Settings& settings, std::int64_t max_size, std::int64_t video_bit_rate,
                          std::int64_t max_fps);

class ScrcpyService {
public:
    explicit ScrcpyService(const Settings& settings, std::chrono::milliseconds accept_timeout = kAcceptTimeout)
        : settings_(settings), adb_(settings), accept_timeout_(accept_timeout) {}

    // A listener on a port chosen by the system, on the loopback interface only:
    // the ADB server reaches it over loopback, and nobody else may connect first.
    boost::asio::awaitable<util::Result<std::unique_ptr<Listener>>> OpenListener() const;

    // Copies and starts the scrcpy server on the device and accepts its video
    // and control connections. Deployments to one device run one at a time, from
    // the file copy to the second accept, so that each gets its own connections.
    boost::asio::awaitable<util::Result<Server>> DeployReverse(std::string serial, Listener& listener) const;

    // Sets the reverse tunnel and runs the launch command; returns its shell.
    boost::asio::awaitable<util::Result<Socket>> ReverseScrcpy(std::string serial, std::string host_socket,
                                                               std::int64_t max_size, std::int64_t video_bit_rate,
                                                               std::int64_t max_fps) const;

    static NaluSplit ReceiveNalu(std::span<const std::uint8_t> buffer) { return scrcpy::ReceiveNalu(buffer); }
    static std::span<const std::uint8_t> ReceiveNalu(std::span<const std::uint8_t> buffer, std::size_t resume_at,
                                                     std::vector<Nalu>& units) {
        return scrcpy::ReceiveNalu(buffer, resume_at, units);
    }

private:
    boost::asio::awaitable<util::Result<Server>> AcceptServer(const std::string& serial, Listener& listener,
                                                              Socket& shell) const;

    Settings settings_;
    adb::AdbService adb_;
    std::chrono::milliseconds accept_timeout_;
};

}  // namespace app::scrcpy
