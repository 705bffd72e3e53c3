#include "app/scrcpy/device_locks.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

namespace asio = boost::asio;
using app::scrcpy::DeviceLocks;

TEST(DeviceLocks, ACancelledWaitTakesNoLockAndReleasesNobodyElses) {
    asio::io_context context;
    DeviceLocks locks;
    asio::steady_timer holding(context, asio::steady_timer::time_point::max());
    bool first_holds = false, first_released = false, third_holds = false;
    std::optional<std::string> second_outcome;

    asio::co_spawn(context, [&]() -> asio::awaitable<void> {
        auto guard = co_await locks.Acquire("dev");
        first_holds = guard.ok();
        co_await holding.async_wait(asio::as_tuple(asio::use_awaitable));
        first_released = true;
    }, asio::detached);
    context.poll();
    ASSERT_TRUE(first_holds);

    // A second deployment waits, and its wait is cancelled.
    asio::cancellation_signal cancel;
    asio::co_spawn(context, [&]() -> asio::awaitable<void> {
        auto guard = co_await locks.Acquire("dev");
        second_outcome = guard ? "holds" : guard.error().Message;
    }, asio::bind_cancellation_slot(cancel.slot(), asio::detached));
    context.poll();
    EXPECT_FALSE(second_outcome) << "waits while the first holds the lock";
    cancel.emit(asio::cancellation_type::terminal);
    context.poll();
    ASSERT_TRUE(second_outcome);
    EXPECT_TRUE(second_outcome->starts_with("device dev: the wait for its deployment lock ended")) << *second_outcome;

    // A third still waits for the first: the cancelled wait released nothing.
    asio::co_spawn(context, [&]() -> asio::awaitable<void> {
        auto guard = co_await locks.Acquire("dev");
        third_holds = guard.ok();
    }, asio::detached);
    context.poll();
    EXPECT_FALSE(third_holds);
    holding.cancel();
    context.poll();
    EXPECT_TRUE(first_released);
    EXPECT_TRUE(third_holds) << "the lock passes on once its holder lets go";
    context.run();
    EXPECT_EQ(locks.size(), 0u) << "no device is remembered once nobody holds or waits";
}

}  // namespace
