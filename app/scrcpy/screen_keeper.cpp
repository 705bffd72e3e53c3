#include "app/scrcpy/screen_keeper.hpp"

#include "app/adb/adb_service.hpp"
#include "app/platform/platform.hpp"
#include "app/util/await.hpp"
#include "app/util/deadline.hpp"
#include "app/util/report.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <optional>

namespace app::scrcpy {

namespace asio = boost::asio;
using boost::system::error_code;

// One device's shell. Lives on its executor; others post to it.
struct ScreenKeeper::State {
    explicit State(asio::any_io_executor executor) : Executor(executor), Grace(executor) {}

    asio::any_io_executor Executor;
    std::optional<asio::ip::tcp::socket> Shell;
    asio::steady_timer Grace;
    bool Released = false;  // no holder left: end the shell once it is there
};

namespace {

constexpr auto kAnswerTimeout = std::chrono::seconds(10);

// What `settings get` printed, if it is a setting's number; the value goes
// back into a command, so nothing else may pass.
std::optional<std::string> SettingNumber(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    if (text.empty() || text.size() > 9 || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    return text;
}

asio::awaitable<util::Result<std::string>> ShellOutput(const adb::AdbService& adb, std::string serial,
                                                      std::string command) {
    auto shell = co_await adb.ConnectShell(std::move(serial), std::move(command));
    if (!shell) co_return shell.error();
    std::string output;
    for (;;) {
        auto read = co_await adb::AdbService::ReceiveData(*shell);
        if (!read) break;
        output.append(read->bytes().begin(), read->bytes().end());
        if (output.size() > 4096) break;
    }
    co_return output;
}

asio::awaitable<void> RunShell(Settings settings, std::string serial, std::shared_ptr<ScreenKeeper::State> state) {
    const adb::AdbService adb(settings);
    auto ask = ShellOutput(adb, serial, "settings get global stay_on_while_plugged_in");
    auto asked = co_await util::WithTimeout(std::move(ask), kAnswerTimeout);
    if (!asked || !*asked) co_return;
    // "null" on a phone that never set it: off.
    const std::string old = SettingNumber(**asked).value_or("0");
    std::string command = std::string("settings put global stay_on_while_plugged_in ") + ScreenKeeper::kStayOnAll +
                          " && cat >/dev/null; settings put global stay_on_while_plugged_in " + old;
    auto keep = adb.ConnectShell(serial, std::move(command));
    auto shell = co_await util::WithTimeout(std::move(keep), kAnswerTimeout);
    if (!shell || !*shell) co_return;
    state->Shell.emplace(std::move(**shell));
    if (state->Released) {
        error_code ignored;
        state->Shell->close(ignored);
        co_return;
    }
    // Nothing comes from the shell; its end (the phone gone) ends the keeping.
    for (;;) {
        auto read = co_await adb::AdbService::ReceiveData(*state->Shell);
        if (!read) break;
    }
}

}  // namespace

ScreenKeeper::Hold::Hold(Hold&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), serial_(std::move(other.serial_)) {}

ScreenKeeper::Hold& ScreenKeeper::Hold::operator=(Hold&& other) noexcept {
    if (this != &other) {
        End();
        owner_ = std::exchange(other.owner_, nullptr);
        serial_ = std::move(other.serial_);
    }
    return *this;
}

ScreenKeeper::Hold::~Hold() { End(); }

void ScreenKeeper::Hold::End() {
    if (auto* owner = std::exchange(owner_, nullptr)) owner->Release(serial_);
}

ScreenKeeper::Hold ScreenKeeper::Keep(const Settings& settings, std::string serial, asio::any_io_executor executor) {
    std::shared_ptr<State> start;
    std::shared_ptr<State> kept;
    {
        std::lock_guard lock(mutex_);
        Entry& entry = entries_[serial];
        ++entry.Holders;
        if (!entry.Keeper || entry.Closing) {
            entry.Keeper = std::make_shared<State>(executor);
            entry.Closing = false;
            start = entry.Keeper;
        } else if (entry.Holders == 1) {
            kept = entry.Keeper;  // back within the grace period
        }
    }
    if (kept) {
        asio::post(kept->Executor, [kept] {
            kept->Released = false;
            kept->Grace.cancel();
        });
    }
    if (start) {
        asio::co_spawn(start->Executor, RunShell(settings, serial, start),
                       [this, serial, start](std::exception_ptr error) {
                           util::ReportFailure("screen keeper " + serial)(error);
                           Forget(serial, start);
                       });
    }
    return Hold(this, std::move(serial));
}

void ScreenKeeper::Release(const std::string& serial) {
    std::shared_ptr<State> state;
    {
        std::lock_guard lock(mutex_);
        auto it = entries_.find(serial);
        if (it == entries_.end() || --it->second.Holders > 0) return;
        state = it->second.Keeper;
        if (!state) {
            // Its shell ended by itself (the phone went away): nothing to end.
            entries_.erase(it);
            return;
        }
    }
    asio::post(state->Executor, [this, serial, state] {
        state->Released = true;
        state->Grace.expires_after(kGrace);
        state->Grace.async_wait([this, serial, state](error_code ec) {
            if (ec || !state->Released) return;
            // Under the lock, so that a holder who comes now starts a shell of its own.
            std::lock_guard lock(mutex_);
            auto it = entries_.find(serial);
            if (it == entries_.end() || it->second.Holders > 0 || it->second.Keeper != state) return;
            it->second.Closing = true;
            error_code ignored;
            if (state->Shell) state->Shell->close(ignored);
        });
    });
}

void ScreenKeeper::Forget(const std::string& serial, const std::shared_ptr<State>& state) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(serial);
    if (it == entries_.end() || it->second.Keeper != state) return;
    // Holders that remain (the phone vanished under them) start a new shell with their next stream.
    if (it->second.Holders == 0) {
        entries_.erase(it);
    } else {
        it->second.Keeper.reset();
        it->second.Closing = false;
    }
}

std::size_t ScreenKeeper::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

ScreenKeeper& Screens() {
    static ScreenKeeper keeper;
    return keeper;
}

}  // namespace app::scrcpy
