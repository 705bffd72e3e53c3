#include "app/util/async_mutex.hpp"

#include "app/util/deadline.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;
using app::util::AsyncMutex;
using namespace std::chrono_literals;

TEST(AsyncMutex, WaitersGetTheLockInOrderAndATimedWaitGivesUp) {
    asio::io_context context;
    AsyncMutex mutex;
    std::vector<std::string> order;
    ASSERT_TRUE(mutex.TryLock());
    auto waiter = [&](std::string name) -> asio::awaitable<void> {
        if (co_await mutex.Lock()) {
            order.push_back(name);
            mutex.Unlock();
        }
    };
    // A bounded wait holds the lock and its work in one operation, so that a
    // lock granted as the time runs out is still released.
    // The holder lets go once the impatient one has given up, so nothing hangs on
    // which of two timers fires first.
    asio::steady_timer release(context, asio::steady_timer::time_point::max());
    release.async_wait([&](boost::system::error_code) { mutex.Unlock(); });
    auto impatient = [&]() -> asio::awaitable<void> {
        auto take = [&]() -> asio::awaitable<void> {
            const bool got = co_await mutex.Lock();
            if (!got) co_return;
            order.push_back("impatient got it");
            mutex.Unlock();
        };
        const bool in_time = co_await app::util::WithTimeout(take(), 10ms);
        if (!in_time) order.push_back("impatient gave up");
        release.cancel();
    };
    asio::co_spawn(context, waiter("first"), asio::detached);
    asio::co_spawn(context, impatient(), asio::detached);
    asio::co_spawn(context, waiter("second"), asio::detached);
    context.run();
    EXPECT_EQ(order, (std::vector<std::string>{"impatient gave up", "first", "second"}));
    EXPECT_TRUE(mutex.TryLock());
}

TEST(AsyncMutex, ManyContendedWaitsOnAStrandLeaveTheStrandIntact) {
    // Each wait makes a timer on the waiter's executor; a strand that lost a
    // reference per wait would be freed under its users long before the end.
    asio::io_context context;
    auto strand = asio::make_strand(context);
    AsyncMutex mutex;
    int rounds = 0;
    auto holder = [&]() -> asio::awaitable<void> {
        auto executor = co_await asio::this_coro::executor;
        for (int i = 0; i < 2000; ++i) {
            co_await mutex.Lock();
            asio::steady_timer pause(executor, 0ms);
            co_await pause.async_wait(asio::use_awaitable);
            mutex.Unlock();
        }
    };
    auto contender = [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 2000; ++i) {
            auto take = [&]() -> asio::awaitable<void> {
                const bool got = co_await mutex.Lock();
                if (!got) co_return;
                ++rounds;
                mutex.Unlock();
            };
            co_await app::util::WithTimeout(take(), 1s);
        }
    };
    asio::co_spawn(strand, holder(), asio::detached);
    asio::co_spawn(strand, contender(), asio::detached);
    context.run();
    EXPECT_EQ(rounds, 2000);
}

}  // namespace
