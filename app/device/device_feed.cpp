#include "app/device/device_feed.hpp"

#include "app/device/device.hpp"
#include "app/util/await.hpp"
#include "app/util/report.hpp"
#include "app/util/util.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <utility>

namespace app::device {

namespace asio = boost::asio;

namespace {

// An ADB server that is down is asked again soon at first (a restart takes a
// second or two), then every two seconds.
constexpr std::chrono::milliseconds kFirstPause{250};
constexpr std::chrono::milliseconds kLongestPause{2000};

}  // namespace

DeviceFeed::Follower::Follower(Follower&& other) noexcept
    : feed_(std::move(other.feed_)), id_(other.id_) {}

DeviceFeed::Follower& DeviceFeed::Follower::operator=(Follower&& other) noexcept {
    if (this != &other) {
        if (feed_) feed_->Unfollow(id_);
        feed_ = std::move(other.feed_);
        id_ = other.id_;
    }
    return *this;
}

DeviceFeed::Follower::~Follower() {
    if (feed_) feed_->Unfollow(id_);
}

DeviceFeed::Follower DeviceFeed::Follow(const asio::any_io_executor& executor, Wake wake) {
    std::uint64_t id;
    bool start = false;
    {
        std::lock_guard lock(mutex_);
        id = next_id_++;
        followers_.emplace(id, std::move(wake));
        if (!tracking_) {
            tracking_ = start = true;
            // One strand for the feed's whole life, so that a tracking that is
            // winding down and the next one never touch its state at once.
            if (!strand_) strand_ = asio::make_strand(executor);
            std::weak_ptr<DeviceFeed> weak = weak_from_this();
            watchers_ = scrcpy::AllViewers().Subscribe([weak](const std::string&, std::size_t) {
                if (auto feed = weak.lock()) feed->WatchersChanged();
            });
        }
    }
    // Outside the lock: the tracking may begin at once on this thread.
    if (start) {
        asio::co_spawn(*strand_, [self = shared_from_this()]() { return self->Track(); },
                       util::ReportFailure("device feed failed"));
    }
    return Follower(shared_from_this(), id);
}

DeviceFeed::Snapshot DeviceFeed::Latest() const {
    std::lock_guard lock(mutex_);
    return snapshot_;
}

bool DeviceFeed::Wanted() {
    std::lock_guard lock(mutex_);
    if (!followers_.empty()) return true;
    // A later follower must not be given what was true before it came.
    tracking_ = false;
    devices_.reset();
    snapshot_.Text.clear();
    watchers_ = {};
    return false;
}

void DeviceFeed::Unfollow(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    followers_.erase(id);
    if (followers_.empty() && tracking_) asio::post(*strand_, [self = shared_from_this()] { self->Interrupt(); });
}

void DeviceFeed::Interrupt() {
    {
        std::lock_guard lock(mutex_);
        if (!followers_.empty()) return;
    }
    boost::system::error_code ignored;
    if (connection_) connection_->close(ignored);
    if (pause_) pause_->cancel();
    if (recheck_) recheck_->cancel();
}

asio::awaitable<void> DeviceFeed::Track() {
    auto executor = co_await asio::this_coro::executor;
    util::Timer pause(executor);
    auto wait = kFirstPause;
    while (Wanted()) {
        auto tracking = co_await adb_.TrackDevices();
        if (!tracking) {
            Publish(tracking.error());
            pause.expires_after(wait);
            pause_ = &pause;
            auto [ended] = co_await pause.async_wait();
            (void)ended;
            pause_ = nullptr;
            wait = std::min(wait * 2, kLongestPause);
            continue;
        }
        wait = kFirstPause;
        // Checked on this strand before the connection can be interrupted.
        if (!Wanted()) break;
        connection_ = &tracking->Connection;
        ++lists_heard_;
        Publish(std::move(tracking->Devices));
        asio::co_spawn(executor, [self = shared_from_this(), number = connection_number_]() { return self->Recheck(number); },
                       util::ReportFailure("device feed recheck failed"));
        for (;;) {
            auto devices = co_await adb::AdbService::ReceiveDeviceList(tracking->Connection);
            // The server went away (a restart), or nobody follows any more.
            if (!devices) break;
            ++lists_heard_;
            Publish(std::move(*devices));
        }
        connection_ = nullptr;
        ++connection_number_;
        if (recheck_) recheck_->cancel();
    }
}

asio::awaitable<void> DeviceFeed::Recheck(std::uint64_t number) {
    auto executor = co_await asio::this_coro::executor;
    util::Timer timer(executor);
    recheck_ = &timer;
    while (number == connection_number_) {
        timer.expires_after(kRecheck);
        auto [cancelled] = co_await timer.async_wait();
        if (cancelled || number != connection_number_) break;
        const std::uint64_t heard = lists_heard_;
        auto devices = co_await adb_.GetAllDeviceDetail();
        // A list the tracking gave meanwhile is newer than this answer.
        if (devices && number == connection_number_ && heard == lists_heard_) Publish(std::move(*devices));
    }
    if (recheck_ == &timer) recheck_ = nullptr;
}

void DeviceFeed::Publish(util::Result<std::vector<adb::DeviceDetail>> devices) {
    std::vector<Wake> wakes;
    {
        std::lock_guard lock(mutex_);
        devices_ = std::move(devices);
        wakes = Renew();
    }
    for (const Wake& wake : wakes) wake();
}

void DeviceFeed::WatchersChanged() {
    std::vector<Wake> wakes;
    {
        std::lock_guard lock(mutex_);
        if (devices_) wakes = Renew();
    }
    for (const Wake& wake : wakes) wake();
}

std::vector<DeviceFeed::Wake> DeviceFeed::Renew() {
    util::Response envelope;
    if (*devices_) {
        envelope = {200, "200000", "Success", DetailData(**devices_, scrcpy::AllViewers().Counts())};
    } else {
        envelope = {500, "500000", devices_->error().Message, std::nullopt};
    }
    std::string text = util::EncodeResponse(envelope);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    if (text == snapshot_.Text) return {};
    snapshot_.Text = std::move(text);
    ++snapshot_.Version;
    std::vector<Wake> wakes;
    for (const auto& [id, wake] : followers_) wakes.push_back(wake);
    return wakes;
}

}  // namespace app::device
