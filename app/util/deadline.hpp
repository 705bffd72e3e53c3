#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <optional>
#include <utility>

namespace app::util {

namespace detail {

// optional<T> is default-constructible, which the operators need of a result.
template <class T>
boost::asio::awaitable<std::optional<T>> Optional(boost::asio::awaitable<T> operation) {
    T value = co_await std::move(operation);
    co_return std::optional<T>(std::move(value));
}

}  // namespace detail

// Runs the operation, and cancels it if the timeout passes first. Returns its
// value, or nullopt when the time ran out. Either way the operation has ended
// (it ran to its end or was cancelled) before this returns, so it may borrow
// the caller's locals.
template <class T>
boost::asio::awaitable<std::optional<T>> WithTimeout(boost::asio::awaitable<T> operation,
                                                     std::chrono::steady_clock::duration timeout) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::steady_timer timer(executor, timeout);
    auto outcome = co_await (detail::Optional(std::move(operation)) || timer.async_wait(boost::asio::use_awaitable));
    if (outcome.index() == 0) co_return std::move(std::get<0>(outcome));
    co_return std::nullopt;
}

// The same for an operation without a value: true when it ended in time.
inline boost::asio::awaitable<bool> WithTimeout(boost::asio::awaitable<void> operation,
                                                std::chrono::steady_clock::duration timeout) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::steady_timer timer(executor, timeout);
    auto outcome = co_await (std::move(operation) || timer.async_wait(boost::asio::use_awaitable));
    co_return outcome.index() == 0;
}

}  // namespace app::util
