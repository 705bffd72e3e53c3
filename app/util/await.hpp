#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace app::util {

// The completion token of every coroutine here. Unlike plain
// asio::use_awaitable, which throws, it gives the error back as a value:
// `auto [ec, n] = co_await socket.async_read_some(buffer, kErrorsAsValues);`.
using ErrorsAsValues = boost::asio::as_tuple_t<boost::asio::use_awaitable_t<>>;
inline constexpr ErrorsAsValues kErrorsAsValues{};

// A timer whose waits take that token by default: `auto [ec] = co_await timer.async_wait();`.
using Timer = ErrorsAsValues::as_default_on_t<boost::asio::steady_timer>;

}  // namespace app::util
