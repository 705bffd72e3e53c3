#pragma once

#include "app/settings.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace app::scrcpy {

// Keeps a watched phone's screen on: scrcpy 2.4 applies stay_awake only in
// its clean-up set-up, which this service does not use (cleanup=false).
//
// While a device has holders, one ADB shell runs on it:
//   settings put global stay_on_while_plugged_in 7 && cat >/dev/null;
//   settings put global stay_on_while_plugged_in OLD
// Its cat ends when that shell's connection does, and the phone then puts
// its old setting back by itself: when the last viewer has gone (a few
// seconds later, so that a reopened stream keeps the same shell), and just as
// well when this service is stopped or the USB host goes away.
class ScreenKeeper {
public:
    static constexpr auto kGrace = std::chrono::seconds(5);
    static constexpr const char* kStayOnAll = "7";  // on AC, USB and wireless power

    struct State;

    // One holder; the device's shell ends a grace period after its last holder goes.
    class Hold {
    public:
        Hold() = default;
        Hold(Hold&& other) noexcept;
        Hold& operator=(Hold&& other) noexcept;
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;
        ~Hold();

    private:
        friend class ScreenKeeper;
        Hold(ScreenKeeper* owner, std::string serial) : owner_(owner), serial_(std::move(serial)) {}
        void End();

        ScreenKeeper* owner_ = nullptr;
        std::string serial_;
    };

    // The shell runs on `executor` (its strand); settings give the ADB server.
    Hold Keep(const Settings& settings, std::string serial, boost::asio::any_io_executor executor);

    // Devices with a shell, for the tests.
    std::size_t size() const;

private:
    void Release(const std::string& serial);
    void Forget(const std::string& serial, const std::shared_ptr<State>& state);

    struct Entry {
        std::size_t Holders = 0;
        std::shared_ptr<State> Keeper;
        bool Closing = false;  // its shell is being ended: a new holder needs a new one
    };
    mutable std::mutex mutex_;
    std::map<std::string, Entry> entries_;
};

// The process's keeper.
ScreenKeeper& Screens();

}  // namespace app::scrcpy
