#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <optional>
#include <utility>

namespace test {

// Runs one coroutine to its end on a fresh io_context and returns its value.
// Sockets made inside belong to that context, so a scenario that keeps a socket
// across several operations runs as one coroutine.
template <class T>
T RunTask(boost::asio::awaitable<T> task) {
    boost::asio::io_context context;
    std::optional<T> result;
    std::exception_ptr failure;
    auto keep = [](boost::asio::awaitable<T> inner, std::optional<T>& out) -> boost::asio::awaitable<void> {
        auto value = co_await std::move(inner);
        out.emplace(std::move(value));
    };
    boost::asio::co_spawn(context, keep(std::move(task), result), [&](std::exception_ptr error) { failure = error; });
    context.run();
    if (failure) std::rethrow_exception(failure);
    return std::move(*result);
}

inline void RunTask(boost::asio::awaitable<void> task) {
    boost::asio::io_context context;
    std::exception_ptr failure;
    boost::asio::co_spawn(context, std::move(task), [&](std::exception_ptr error) { failure = error; });
    context.run();
    if (failure) std::rethrow_exception(failure);
}

}  // namespace test
