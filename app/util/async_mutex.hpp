#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <deque>

namespace app::util {

// A lock for coroutines that share one strand: waiters queue in order and the
// lock passes straight to the first of them, so nobody can barge in.
// Not thread-safe by itself; every user must run on the same strand.
class AsyncMutex {
public:
    AsyncMutex() = default;
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    bool TryLock() {
        if (locked_) return false;
        locked_ = true;
        return true;
    }

    // True once the lock is held; false if the wait was cancelled.
    boost::asio::awaitable<bool> Lock() { co_return co_await Wait(std::chrono::steady_clock::time_point::max()); }

    // True once the lock is held; false if it could not be had within the timeout.
    boost::asio::awaitable<bool> LockFor(std::chrono::steady_clock::duration timeout) {
        co_return co_await Wait(std::chrono::steady_clock::now() + timeout);
    }

    void Unlock() {
        if (waiters_.empty()) {
            locked_ = false;
            return;
        }
        Waiter* next = waiters_.front();
        waiters_.pop_front();
        next->granted = true;
        next->timer.cancel();
    }

private:
    struct Waiter {
        boost::asio::steady_timer timer;
        bool granted = false;
    };

    boost::asio::awaitable<bool> Wait(std::chrono::steady_clock::time_point deadline) {
        if (TryLock()) co_return true;
        // Named first: g++ 12 destroys a co_await result twice inside an aggregate initializer.
        auto executor = co_await boost::asio::this_coro::executor;
        Waiter waiter{boost::asio::steady_timer(executor, deadline)};
        waiters_.push_back(&waiter);
        co_await waiter.timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        // The grant, not the timer's outcome, decides: a timer that expired just
        // as the lock was handed over still means the lock is ours.
        if (!waiter.granted) waiters_.erase(std::find(waiters_.begin(), waiters_.end(), &waiter));
        co_return waiter.granted;
    }

    bool locked_ = false;
    std::deque<Waiter*> waiters_;
};

// Releases a held AsyncMutex when the scope ends, on every path out.
struct UnlockOnExit {
    AsyncMutex& mutex;
    ~UnlockOnExit() { mutex.Unlock(); }
};

}  // namespace app::util
