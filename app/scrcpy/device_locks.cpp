#include "app/scrcpy/device_locks.hpp"

#include "app/util/await.hpp"

#include <boost/asio/this_coro.hpp>

namespace app::scrcpy {

namespace asio = boost::asio;
using boost::system::error_code;

DeviceLocks::Guard::Guard(Guard&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), serial_(std::move(other.serial_)), channel_(other.channel_) {}

DeviceLocks::Guard::~Guard() {
    if (!owner_) return;
    // The token this guard sent when it took the lock.
    channel_->try_receive([](error_code) {});
    owner_->Forget(serial_);
}

asio::awaitable<util::Result<DeviceLocks::Guard>> DeviceLocks::Acquire(std::string serial) {
    Channel* channel;
    auto executor = co_await asio::this_coro::executor;
    {
        std::lock_guard lock(mutex_);
        Entry& entry = entries_[serial];
        if (!entry.Lock) entry.Lock = std::make_unique<Channel>(executor, 1);
        ++entry.Users;
        channel = entry.Lock.get();
    }
    // The channel holds one token: sending waits while another deployment holds it.
    auto [ec] = co_await channel->async_send(error_code(), util::kErrorsAsValues);
    if (ec) {
        Forget(serial);
        co_return util::Fail("device " + serial + ": the wait for its deployment lock ended: " + ec.message());
    }
    co_return Guard(*this, std::move(serial), *channel);
}

std::size_t DeviceLocks::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

void DeviceLocks::Forget(const std::string& serial) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(serial);
    if (it != entries_.end() && --it->second.Users == 0) entries_.erase(it);
}

DeviceLocks& Locks() {
    static DeviceLocks locks;
    return locks;
}

}  // namespace app::scrcpy
