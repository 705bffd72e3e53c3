#include "app/scrcpy/scrcpy_service.hpp"

#include "app/platform/platform.hpp"
#include "app/util/await.hpp"
#include "app/util/deadline.hpp"
#include "app/util/listen.hpp"
#include "app/scrcpy/device_locks.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include <array>
#include <optional>

namespace app::scrcpy {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using util::Fail;
using util::kErrorsAsValues;

namespace {

// Shell output is a few lines while the server starts.
constexpr std::size_t kShellReadSize = 4096;

}  // namespace

std::string LaunchCommand(const Settings& settings, std::int64_t max_size, std::int64_t video_bit_rate,
                          std::int64_t max_fps, bool frame_meta) {
    // cleanup=false stands twice on purpose: clients of the plain protocol know
    // the command word for word.
    return "CLASSPATH=" + settings.ScrcpyServerDestination +
           " app_process / com.genymobile.scrcpy.Server 2.4 log_level=info"
           " max_size=" + std::to_string(max_size) + " video_bit_rate=" + std::to_string(video_bit_rate) +
           " max_fps=" + std::to_string(max_fps) +
           " send_frame_meta=false control=true audio=false cleanup=false show_touches=false stay_awake=true"
           " raw_stream=true" +
           // scrcpy reads its words in order, and raw_stream=true clears the frame meta set before it.
           (frame_meta ? " send_frame_meta=true" : "") + " cleanup=false scid=" + settings.Scid;
}

namespace {

std::string Seconds(std::chrono::milliseconds duration) {
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(duration).count()) + " s";
}

}  // namespace

asio::awaitable<util::Result<Listener>> ScrcpyService::OpenListener() const {
    auto executor = co_await asio::this_coro::executor;
    auto acceptor = util::OpenAcceptor(executor, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    if (!acceptor) co_return Fail("listen tcp 127.0.0.1:0: " + acceptor.error().Message);
    co_return Listener{std::move(*acceptor)};
}

asio::awaitable<util::Result<Socket>> ScrcpyService::ReverseScrcpy(std::string serial, std::string host_socket,
                                                                   std::int64_t max_size, std::int64_t video_bit_rate,
                                                                   std::int64_t max_fps, std::string* step,
                                                                   bool frame_meta) const {
    if (step) *step = "reverse " + settings_.ScrcpyServerAddress + ": no answer from the ADB server";
    auto reversed = co_await adb_.ConnectReverse(serial, settings_.ScrcpyServerAddress, std::move(host_socket));
    if (!reversed) co_return reversed.error();
    if (step) *step = "launch the scrcpy server: no answer from the ADB server";
    auto shell = co_await adb_.ConnectShell(std::move(serial),
                                            LaunchCommand(settings_, max_size, video_bit_rate, max_fps, frame_meta));
    co_return shell;
}

asio::awaitable<util::Result<Server>> ScrcpyService::DeployReverse(std::string serial, Listener& listener,
                                                                   LaunchParameters launch) const {
    auto device_lock = co_await Locks().Acquire(serial);
    if (!device_lock) co_return device_lock.error();
    std::string step;
    auto deployed = co_await util::WithTimeout(Deploy(serial, listener, launch, step), deploy_timeout_);
    if (!deployed) co_return Fail(step + " within " + Seconds(deploy_timeout_));
    co_return std::move(*deployed);
}

// g++ 12 takes the coroutine frame's own operator new and delete for a
// mismatch here (a false positive of -Wmismatched-new-delete on awaitable frames).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<util::Result<Server>> ScrcpyService::Deploy(const std::string& serial, Listener& listener,
                                                            const LaunchParameters& launch, std::string& step) const {
    step = "push " + settings_.ScrcpyServerDestination + ": no answer from the ADB server";
    auto pushed = co_await adb_.PushFile(serial, settings_.ScrcpyServerSource, settings_.ScrcpyServerDestination,
                                         kServerFileMode);
    if (!pushed) co_return pushed.error();

    error_code ec;
    auto local = listener.Listener.local_endpoint(ec);
    if (ec) co_return Fail(platform::ErrorText(ec));
    std::string host_socket = "tcp:" + std::to_string(local.port());
    platform::WriteStdout("address: " + host_socket + "\n");

    auto shell = co_await ReverseScrcpy(serial, std::move(host_socket), launch.MaxSize, launch.VideoBitRate,
                                        launch.MaxFps, &step, launch.FrameMeta);
    if (!shell) co_return shell.error();
    step = "accept: the scrcpy server did not connect";
    auto server = co_await AcceptServer(serial, listener, *shell);
    co_return server;
}
#pragma GCC diagnostic pop

asio::awaitable<util::Result<Server>> ScrcpyService::AcceptServer(const std::string& serial, Listener& listener,
                                                                  Socket& shell) const {
    using namespace asio::experimental::awaitable_operators;
    std::optional<Socket> video;
    std::optional<Socket> control;
    auto accept_both = [&]() -> asio::awaitable<util::Result<void>> {
        auto [video_error, first] = co_await listener.Listener.async_accept(kErrorsAsValues);
        if (video_error) co_return Fail("accept: " + platform::ErrorText(video_error));
        video.emplace(std::move(first));
        auto [control_error, second] = co_await listener.Listener.async_accept(kErrorsAsValues);
        if (control_error) co_return Fail("accept: " + platform::ErrorText(control_error));
        control.emplace(std::move(second));
        co_return util::Result<void>();
    };
    // While the accepts wait, the server's console output is shown as it comes,
    // and the end of its shell (the server exited) ends the wait at once.
    auto watch_shell = [&]() -> asio::awaitable<util::Error> {
        std::array<char, kShellReadSize> buffer;
        for (;;) {
            auto [read_error, n] = co_await shell.async_read_some(asio::buffer(buffer), kErrorsAsValues);
            if (read_error) co_return Fail("scrcpy server exited before connecting");
            platform::WriteStdout("shell: " + serial + " " + std::string(buffer.data(), n) + "\n");
        }
    };
    auto outcome = co_await util::WithTimeout(accept_both() || watch_shell(), connect_timeout_);
    if (!outcome) co_return Fail("scrcpy server did not connect within " + Seconds(connect_timeout_));
    if (outcome->index() == 1) co_return std::get<1>(*outcome);
    if (auto accepted = std::get<0>(*outcome); !accepted) co_return accepted.error();
    co_return Server{std::move(shell), std::move(*video), std::move(*control)};
}

}  // namespace app::scrcpy
