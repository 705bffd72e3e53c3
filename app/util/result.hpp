#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace app::util {

// The error value of every fallible operation: a text that travels upward unchanged.
struct Error {
    std::string Message;
    // What a peer said when it refused (the ADB server's reason behind FAIL),
    // for callers that tell causes apart; the message stays as it is.
    std::string Detail;
};

inline Error Fail(std::string message, std::string detail = {}) { return Error{std::move(message), std::move(detail)}; }

// A value or an error; the return type of every fallible operation across modules.
template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return state_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(state_); }
    const T& value() const& { return std::get<0>(state_); }
    T&& value() && { return std::get<0>(std::move(state_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const Error& error() const { return std::get<1>(state_); }

private:
    std::variant<T, Error> state_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error error) : error_(std::move(error)) {}

    bool ok() const { return !error_; }
    explicit operator bool() const { return ok(); }
    const Error& error() const { return *error_; }

private:
    std::optional<Error> error_;
};

}  // namespace app::util
