#include "app/scrcpy/scrcpy_service.hpp"

#include "app/platform.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <map>
#include <mutex>

namespace app::scrcpy {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using util::Fail;

namespace {

constexpr auto kUseAwaitable = asio::as_tuple(asio::use_awaitable);

// One lock per device serial, shared by every stream of the process: two
// servers started on one device at once would both connect to the same
// device socket, and either listener could get the other's connections.
class DeviceLocks {
public:
    using Channel = asio::experimental::concurrent_channel<void(error_code)>;

    class Guard {
    public:
        Guard(DeviceLocks& owner, std::string serial, Channel& channel)
            : owner_(&owner), serial_(std::move(serial)), channel_(&channel) {}
        Guard(Guard&& other) noexcept
            : owner_(std::exchange(other.owner_, nullptr)), serial_(std::move(other.serial_)), channel_(other.channel_) {}
        Guard(const Guard&) = delete;
        ~Guard() {
            if (!owner_) return;
            channel_->try_receive([](error_code) {});
            owner_->Forget(serial_);
        }

    private:
        DeviceLocks* owner_;
        std::string serial_;
        Channel* channel_;
    };

    asio::awaitable<Guard> Acquire(std::string serial) {
        Channel* channel;
        auto executor = co_await asio::this_coro::executor;
        {
            std::lock_guard lock(mutex_);
            Entry& entry = entries_[serial];
            if (!entry.channel) entry.channel = std::make_unique<Channel>(executor, 1);
            ++entry.users;
            channel = entry.channel.get();
        }
        // The channel holds one token: sending waits while another deployment holds it.
        co_await channel->async_send(error_code(), kUseAwaitable);
        co_return Guard(*this, std::move(serial), *channel);
    }

private:
    struct Entry {
        std::unique_ptr<Channel> channel;
        size_t users = 0;
    };

    void Forget(const std::string& serial) {
        std::lock_guard lock(mutex_);
        auto it = entries_.find(serial);
        if (it != entries_.end() && --it->second.users == 0) entries_.erase(it);
    }

    std::mutex mutex_;
    std::map<std::string, Entry> entries_;
};

DeviceLocks& Locks() {
    static DeviceLocks locks;
    return locks;
}

}  // namespace

std::string LaunchCommand(const Settings& settings, std::int64_t max_size, std::int64_t video_bit_rate,
                          std::int64_t max_fps) {
    return "CLASSPATH=" + settings.scrcpy_server_destination +
           " app_process / com.genymobile.scrcpy.Server 2.4 log_level=info"
           " max_size=" + std::to_string(max_size) + " video_bit_rate=" + std::to_string(video_bit_rate) +
           " max_fps=" + std::to_string(max_fps) +
           " send_frame_meta=false control=true audio=false cleanup=false show_touches=false stay_awake=true"
           " raw_stream=true cleanup=false scid=" + settings.scid;
}

asio::awaitable<util::Result<std::unique_ptr<Listener>>> ScrcpyService::OpenListener() const {
    auto executor = co_await asio::this_coro::executor;
    tcp::acceptor acceptor(executor);
    error_code ec;
    const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), 0);
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) co_return Fail("listen tcp 127.0.0.1:0: " + platform::ErrorText(ec));
    co_return std::unique_ptr<Listener>(new Listener{{}, std::move(acceptor)});
}

asio::awaitable<util::Result<Socket>> ScrcpyService::ReverseScrcpy(std::string serial, std::string host_socket,
                                                                   std::int64_t max_size, std::int64_t video_bit_rate,
                                                                   std::int64_t max_fps) const {
    auto reversed = co_await adb_.ConnectReverse(serial, settings_.scrcpy_server_address, std::move(host_socket));
    if (!reversed) co_return reversed.error();
    co_return co_await adb_.ConnectShell(std::move(serial), LaunchCommand(settings_, max_size, video_bit_rate, max_fps));
}

asio::awaitable<util::Result<Server>> ScrcpyService::DeployReverse(std::string serial, Listener& listener) const {
    auto device_lock = co_await Locks().Acquire(serial);

    auto pushed = co_await adb_.PushFile(serial, settings_.scrcpy_server_source, settings_.scrcpy_server_destination,
                                         kServerFileMode);
    if (!pushed) co_return pushed.error();

    error_code ec;
    auto local = listener.Listener.local_endpoint(ec);
    if (ec) co_return Fail(platform::ErrorText(ec));
    std::string host_socket = "tcp:" + std::to_string(local.port());
    platform::WriteStdout("address: " + host_socket + "\n");

    auto shell = co_await ReverseScrcpy(serial, std::move(host_socket), kMaxSize, kVideoBitRate, kMaxFps);
    if (!shell) co_return shell.error();

    co_await listener.Mutex.Lock();
    util::UnlockOnExit unlock{listener.Mutex};
    co_return co_await AcceptServer(serial, listener, *shell);
}

asio::awaitable<util::Result<Server>> ScrcpyService::AcceptServer(const std::string& serial, Listener& listener,
                                                                  Socket& shell) const {
    auto executor = co_await asio::this_coro::executor;
    struct Watch {
        bool accepted = false;          // both connections are in
        bool watcher_running = true;
        std::optional<util::Error> failure;  // why the accepts were cut short
        asio::steady_timer watcher_done;
        asio::steady_timer deadline;
    };
    auto watch = std::make_shared<Watch>(Watch{false, true, std::nullopt,
                                               asio::steady_timer(executor, asio::steady_timer::time_point::max()),
                                               asio::steady_timer(executor, accept_timeout_)});

    watch->deadline.async_wait([watch, &listener, timeout = accept_timeout_](error_code ec) {
        if (ec || watch->accepted) return;
        watch->failure = Fail("scrcpy server did not connect within " +
                              std::to_string(std::chrono::duration_cast<std::chrono::seconds>(timeout).count()) + " s");
        error_code ignored;
        listener.Listener.cancel(ignored);
    });

    // While the accepts wait, the server's console output is shown as it comes,
    // and the end of its shell (the server exited) ends the wait at once.
    auto watcher = [](std::shared_ptr<Watch> watch, Socket& shell, Listener& listener,
                      std::string serial) -> asio::awaitable<void> {
        std::array<std::uint8_t, adb::kReadSize> buffer;
        for (;;) {
            auto [ec, n] = co_await shell.async_read_some(asio::buffer(buffer), kUseAwaitable);
            if (!ec) {
                platform::WriteStdout("shell: " + serial + " " +
                                      std::string(reinterpret_cast<const char*>(buffer.data()), n) + "\n");
            }
            if (watch->accepted) break;
            if (ec) {
                watch->failure = Fail("scrcpy server exited before connecting");
                error_code ignored;
                listener.Listener.cancel(ignored);
                break;
            }
        }
        watch->watcher_running = false;
        watch->watcher_done.cancel();
    };
    asio::co_spawn(executor, watcher(watch, shell, listener, serial), asio::detached);

    auto accept = [&]() -> asio::awaitable<util::Result<Socket>> {
        auto [accept_error, socket] = co_await listener.Listener.async_accept(kUseAwaitable);
        if (watch->failure) co_return *watch->failure;
        if (accept_error) co_return Fail("accept: " + platform::ErrorText(accept_error));
        co_return std::move(socket);
    };
    util::Result<Socket> video = co_await accept();
    util::Result<Socket> control = Fail("not accepted");
    if (video) control = co_await accept();

    // Stop the watcher before the shell changes hands; a read that completed
    // meanwhile has already been printed.
    watch->accepted = true;
    watch->deadline.cancel();
    error_code ignored;
    shell.cancel(ignored);
    if (watch->watcher_running) {
        co_await watch->watcher_done.async_wait(kUseAwaitable);
    }

    if (!video) co_return video.error();
    if (!control) co_return control.error();
    co_return Server{std::move(shell), std::move(*video), std::move(*control)};
}

}  // namespace app::scrcpy
