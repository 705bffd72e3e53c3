#pragma once

#include "app/util/await.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <vector>

namespace app::util {

// A lock for coroutines that share one strand: waiters queue in order and the
// lock passes straight to the first of them, so nobody can barge in.
// Not thread-safe by itself; every user must run on the same strand.
// A wait can be cancelled (util::WithTimeout bounds it); it then leaves the
// queue. Bound the lock and the work under it as one operation, so that a lock
// granted just as the time runs out is still released.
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
    boost::asio::awaitable<bool> Lock() {
        if (TryLock()) co_return true;
        auto executor = co_await boost::asio::this_coro::executor;
        Waiter waiter(executor);
        Queued queued{*this, waiter};
        co_await waiter.Timer.async_wait(kErrorsAsValues);
        // The grant, not the timer's outcome, decides: a wait cancelled just as
        // the lock was handed over still means the lock is ours.
        co_return waiter.Granted;
    }

    void Unlock() {
        if (waiters_.empty()) {
            locked_ = false;
            return;
        }
        Waiter* next = waiters_.front();
        waiters_.erase(waiters_.begin());
        next->Granted = true;
        next->Timer.cancel();
    }

private:
    struct Waiter {
        explicit Waiter(const boost::asio::any_io_executor& executor)
            : Timer(executor, boost::asio::steady_timer::time_point::max()) {}
        boost::asio::steady_timer Timer;
        bool Granted = false;
    };

    // Holds a waiter's place in the queue, and gives it up on every way out
    // (a cancelled wait may end in an exception) unless the lock was granted.
    struct Queued {
        Queued(AsyncMutex& mutex, Waiter& waiter) : Mutex(mutex), Entry(waiter) { mutex.waiters_.push_back(&waiter); }
        ~Queued() {
            if (!Entry.Granted) std::erase(Mutex.waiters_, &Entry);
        }
        AsyncMutex& Mutex;
        Waiter& Entry;
    };

    bool locked_ = false;
    // Rarely more than one; a vector allocates nothing until someone waits,
    // where a deque takes 576 bytes for every lock.
    std::vector<Waiter*> waiters_;
};

// Releases a held AsyncMutex when the scope ends, on every path out.
struct UnlockOnExit {
    AsyncMutex& Mutex;
    ~UnlockOnExit() { Mutex.Unlock(); }
};

}  // namespace app::util
