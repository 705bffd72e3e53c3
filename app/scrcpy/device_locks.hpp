#pragma once

#include "app/util/result.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace app::scrcpy {

// One lock per device serial, shared by every stream of the process: two
// servers started on one device at once would both connect to the same
// device socket, and either listener could get the other's connections.
class DeviceLocks {
public:
    using Channel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

    // A held lock, released when the guard goes.
    class Guard {
    public:
        Guard(DeviceLocks& owner, std::string serial, Channel& channel)
            : owner_(&owner), serial_(std::move(serial)), channel_(&channel) {}
        Guard(Guard&& other) noexcept;
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        Guard& operator=(Guard&&) = delete;
        ~Guard();

    private:
        DeviceLocks* owner_;
        std::string serial_;
        Channel* channel_;
    };

    // Waits for the device's lock. A wait that is cancelled takes no lock and
    // gives an error, so that nobody else's lock is ever released by it.
    boost::asio::awaitable<util::Result<Guard>> Acquire(std::string serial);

    // Devices with a holder or a waiter, for the tests.
    std::size_t size() const;

private:
    struct Entry {
        std::unique_ptr<Channel> Lock;
        std::size_t Users = 0;
    };

    void Forget(const std::string& serial);

    mutable std::mutex mutex_;
    std::map<std::string, Entry> entries_;
};

// The process's locks.
DeviceLocks& Locks();

}  // namespace app::scrcpy
