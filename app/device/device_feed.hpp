#pragma once

#include "app/adb/adb_service.hpp"
#include "app/scrcpy/viewers.hpp"
#include "app/util/await.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace app::device {

// The device list as it changes, with each device's open streams, for every
// page that follows it. One tracking connection to the ADB server serves them
// all: open while anyone follows, opened again when the server restarts (the
// followers hear of the error meanwhile). adb 29 does not tell its trackers
// when a device attached with `adb connect` drops (its list says offline
// only when asked), so the list is also asked for now and then.
class DeviceFeed : public std::enable_shared_from_this<DeviceFeed> {
public:
    // The newest state, as the detail answer's envelope (JSON text, one line),
    // and its number: 0 while there is none yet.
    struct Snapshot {
        std::uint64_t Version = 0;
        std::string Text;
    };
    // Told, on any thread, that a new snapshot is there.
    using Wake = std::function<void()>;

    // One follower, who stops following when it goes.
    class Follower {
    public:
        Follower() = default;
        Follower(Follower&& other) noexcept;
        Follower& operator=(Follower&& other) noexcept;
        Follower(const Follower&) = delete;
        Follower& operator=(const Follower&) = delete;
        ~Follower();

    private:
        friend class DeviceFeed;
        Follower(std::shared_ptr<DeviceFeed> feed, std::uint64_t id) : feed_(std::move(feed)), id_(id) {}

        std::shared_ptr<DeviceFeed> feed_;
        std::uint64_t id_ = 0;
    };

    explicit DeviceFeed(const Settings& settings, std::chrono::milliseconds host_timeout = adb::kHostServiceTimeout)
        : adb_(settings, host_timeout) {}

    // How often the list is asked for beside the tracking.
    static constexpr std::chrono::seconds kRecheck{5};

    // Starts following. The first follower starts the tracking on a strand of
    // its executor.
    Follower Follow(const boost::asio::any_io_executor& executor, Wake wake);
    Snapshot Latest() const;

private:
    boost::asio::awaitable<void> Track();
    // Asks for the list every kRecheck while the tracking connection `number` lasts.
    boost::asio::awaitable<void> Recheck(std::uint64_t number);
    // Whether anyone still follows; when nobody does, the tracking ends.
    bool Wanted();
    void Unfollow(std::uint64_t id);
    // On the tracking's strand: ends its wait once nobody follows.
    void Interrupt();
    void Publish(util::Result<std::vector<adb::DeviceDetail>> devices);
    void WatchersChanged();
    // Under the lock: the snapshot made again from the list and the counts;
    // whom to wake if it changed.
    std::vector<Wake> Renew();

    adb::AdbService adb_;

    mutable std::mutex mutex_;
    std::map<std::uint64_t, Wake> followers_;
    std::uint64_t next_id_ = 1;
    bool tracking_ = false;
    std::optional<boost::asio::any_io_executor> strand_;
    std::optional<util::Result<std::vector<adb::DeviceDetail>>> devices_;
    Snapshot snapshot_;
    scrcpy::Viewers::Subscription watchers_;

    // The tracking's own, touched on its strand only.
    adb::Socket* connection_ = nullptr;
    std::uint64_t connection_number_ = 0;  // changes when a tracking connection ends
    std::uint64_t lists_heard_ = 0;        // lists the tracking connections gave
    util::Timer* pause_ = nullptr;
    util::Timer* recheck_ = nullptr;
};

}  // namespace app::device
