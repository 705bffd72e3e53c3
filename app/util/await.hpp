#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace app::util {

// The completion token of every coroutine here: errors come back as values,
// `auto [ec, n] = co_await socket.async_read_some(buffer, kUseAwaitable);`.
inline constexpr auto kUseAwaitable = boost::asio::as_tuple(boost::asio::use_awaitable);

}  // namespace app::util
