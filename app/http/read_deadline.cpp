#include "app/http/read_deadline.hpp"

#include "app/util/await.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>

namespace app {

namespace asio = boost::asio;
using boost::system::error_code;

struct ReadDeadline::State {
    explicit State(asio::ip::tcp::socket& socket) : Socket(&socket), Timer(socket.get_executor()) {}

    asio::ip::tcp::socket* Socket;
    asio::steady_timer Timer;
    Clock::time_point Expiry = Clock::time_point::max();
    Clock::time_point ArmedAt = Clock::time_point::max();  // max: no wait pending
    unsigned Generation = 0;  // tells a superseded wait from the current one
    bool Reading = false;
    bool Expired = false;
    bool Stopped = false;
};

ReadDeadline::ReadDeadline(asio::ip::tcp::socket& socket) : state_(std::make_shared<State>(socket)) {}

ReadDeadline::~ReadDeadline() { Stop(); }

void ReadDeadline::Stop() {
    if (state_->Stopped) return;
    state_->Stopped = true;
    state_->Socket = nullptr;
    state_->Timer.cancel();
}

void ReadDeadline::Arm(const std::shared_ptr<State>& state) {
    state->ArmedAt = state->Expiry;
    const unsigned generation = ++state->Generation;
    state->Timer.expires_at(state->Expiry);
    state->Timer.async_wait([state, generation](const error_code&) {
        if (state->Stopped || generation != state->Generation) return;
        state->ArmedAt = Clock::time_point::max();
        if (state->Expiry == Clock::time_point::max()) return;
        if (Clock::now() < state->Expiry) {
            Arm(state);  // the expiry moved on since this wait began
            return;
        }
        // A read that begins later finds the expiry passed by itself.
        if (!state->Reading) return;
        state->Expired = true;
        error_code ignored;
        state->Socket->cancel(ignored);
    });
}

void ReadDeadline::ExpiresAt(Clock::time_point at) {
    if (state_->Stopped) return;
    state_->Expiry = at;
    if (at != Clock::time_point::max() && at < state_->ArmedAt) Arm(state_);
}

asio::awaitable<std::pair<error_code, std::size_t>> ReadDeadline::ReadSome(asio::mutable_buffer buffer) {
    const std::shared_ptr<State> state = state_;
    if (Clock::now() >= state->Expiry) co_return std::pair(error_code(asio::error::timed_out), std::size_t(0));
    state->Expired = false;
    state->Reading = true;
    auto [ec, count] = co_await state->Socket->async_read_some(buffer, util::kErrorsAsValues);
    state->Reading = false;
    if (state->Expired) {
        state->Expired = false;
        co_return std::pair(error_code(asio::error::timed_out), std::size_t(0));
    }
    co_return std::pair(ec, count);
}

}  // namespace app
