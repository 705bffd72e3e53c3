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

std::string LaunchCommand(const Settings& settings, const LaunchParameters& launch) {
    // cleanup=false stands twice on purpose: clients of the plain protocol know
    // the command word for word.
    std::string command = "CLASSPATH=" + settings.ScrcpyServerDestination +
                          " app_process / com.genymobile.scrcpy.Server 2.4 log_level=info"
                          " max_size=" + std::to_string(launch.MaxSize) +
                          " video_bit_rate=" + std::to_string(launch.VideoBitRate) +
                          " max_fps=" + std::to_string(launch.MaxFps) +
                          " send_frame_meta=false control=true audio=false cleanup=false show_touches=false"
                          " stay_awake=true raw_stream=true";
    // scrcpy reads its words in order, and a later one wins: raw_stream=true
    // clears the frame meta set before it, and audio=true overrides audio=false.
    if (launch.FrameMeta) command += " send_frame_meta=true";
    if (launch.KeyFrameInterval > 0) {
        // After the encoder's defaults (scrcpy's own key=value syntax, CodecOption.java).
        command += " video_codec_options=i-frame-interval=" + std::to_string(launch.KeyFrameInterval);
    }
    if (launch.Audio) {
        command += " audio=true audio_codec=opus";
        if (launch.AudioBitRate > 0) command += " audio_bit_rate=" + std::to_string(launch.AudioBitRate);
    }
    return command + " cleanup=false scid=" + settings.Scid;
}

namespace {

std::string Seconds(std::chrono::milliseconds duration) {
    if (duration.count() % 1000 != 0) return std::to_string(duration.count()) + " ms";
    return std::to_string(duration.count() / 1000) + " s";
}

}  // namespace

asio::awaitable<util::Result<Listener>> ScrcpyService::OpenListener() const {
    auto executor = co_await asio::this_coro::executor;
    auto acceptor = util::OpenAcceptor(executor, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    if (!acceptor) co_return Fail("listen tcp 127.0.0.1:0: " + acceptor.error().Message);
    co_return Listener{std::move(*acceptor)};
}

namespace {

using Clock = std::chrono::steady_clock;

// One step of a deployment, given up at the deployment's deadline: its error,
// or the step named with what it waited for.
template <class T>
asio::awaitable<util::Result<T>> StepBy(asio::awaitable<util::Result<T>> step, Clock::time_point deadline,
                                        std::string waiting_for, std::chrono::milliseconds whole) {
    const auto left = deadline == Clock::time_point::max() ? Clock::duration::max() / 2 : deadline - Clock::now();
    auto done = co_await util::WithTimeout(std::move(step), std::max(left, Clock::duration::zero()));
    if (!done) co_return Fail(waiting_for + " within " + Seconds(whole));
    co_return std::move(*done);
}

}  // namespace

asio::awaitable<util::Result<Socket>> ScrcpyService::ReverseScrcpy(ReverseRequest request) const {
    // Each step and its words are named before the co_await (g++ 12 destroys
    // temporaries of a co_await expression at the wrong time).
    auto reverse = adb_.ConnectReverse(request.Serial, settings_.ScrcpyServerAddress, std::move(request.HostSocket));
    std::string reverse_words = "reverse " + settings_.ScrcpyServerAddress + ": no answer from the ADB server";
    auto reversed = co_await StepBy(std::move(reverse), request.Deadline, std::move(reverse_words), deploy_timeout_);
    if (!reversed) co_return reversed.error();
    auto launch = adb_.ConnectShell(std::move(request.Serial), LaunchCommand(settings_, request.Launch));
    std::string launch_words = "launch the scrcpy server: no answer from the ADB server";
    auto shell = co_await StepBy(std::move(launch), request.Deadline, std::move(launch_words), deploy_timeout_);
    co_return shell;
}

asio::awaitable<util::Result<Server>> ScrcpyService::DeployReverse(std::string serial, Listener& listener,
                                                                   LaunchParameters launch) const {
    // A deployment that hangs holds its device for at most deploy_timeout_; a
    // viewer behind it waits at most this long, and is told why.
    auto acquire = Locks().Acquire(serial);
    auto device_lock = co_await util::WithTimeout(std::move(acquire), lock_wait_timeout_);
    if (!device_lock) {
        co_return Fail("another deployment to " + serial + " did not end within " + Seconds(lock_wait_timeout_));
    }
    if (!*device_lock) co_return device_lock->error();
    const Clock::time_point deadline = Clock::now() + deploy_timeout_;

    auto push = adb_.PushFile(serial, settings_.ScrcpyServerSource, settings_.ScrcpyServerDestination, kServerFileMode);
    std::string push_words = "push " + settings_.ScrcpyServerDestination + ": no answer from the ADB server";
    auto pushed = co_await StepBy(std::move(push), deadline, std::move(push_words), deploy_timeout_);
    if (!pushed) co_return pushed.error();

    error_code ec;
    auto local = listener.Listener.local_endpoint(ec);
    if (ec) co_return Fail(platform::ErrorText(ec));
    std::string host_socket = "tcp:" + std::to_string(local.port());
    platform::WriteStdout("address: " + host_socket + "\n");

    ReverseRequest request{serial, std::move(host_socket), launch, deadline};
    auto shell = co_await ReverseScrcpy(std::move(request));
    if (!shell) co_return shell.error();
    auto accept = AcceptServer(serial, listener, *shell, launch.Audio);
    std::string accept_words = "accept: the scrcpy server did not connect";
    auto server = co_await StepBy(std::move(accept), deadline, std::move(accept_words), deploy_timeout_);
    co_return server;
}

asio::awaitable<util::Result<Server>> ScrcpyService::AcceptServer(const std::string& serial, Listener& listener,
                                                                  Socket& shell, bool audio) const {
    using namespace asio::experimental::awaitable_operators;
    std::optional<Socket> video;
    std::optional<Socket> audio_socket;
    std::optional<Socket> control;
    // scrcpy connects in this order: video, then audio, then control (DesktopConnection).
    auto accept_all = [&]() -> asio::awaitable<util::Result<void>> {
        for (std::optional<Socket>* slot : {&video, &audio_socket, &control}) {
            if (slot == &audio_socket && !audio) continue;
            auto [accept_error, accepted] = co_await listener.Listener.async_accept(kErrorsAsValues);
            if (accept_error) co_return Fail("accept: " + platform::ErrorText(accept_error));
            slot->emplace(std::move(accepted));
        }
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
    auto outcome = co_await util::WithTimeout(accept_all() || watch_shell(), connect_timeout_);
    if (!outcome) co_return Fail("scrcpy server did not connect within " + Seconds(connect_timeout_));
    if (outcome->index() == 1) co_return std::get<1>(*outcome);
    if (auto accepted = std::get<0>(*outcome); !accepted) co_return accepted.error();
    co_return Server{std::move(shell), std::move(*video), std::move(*control), std::move(audio_socket)};
}

}  // namespace app::scrcpy
