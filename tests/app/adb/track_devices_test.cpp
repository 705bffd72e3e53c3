#include "app/adb/adb_service.hpp"

#include "tests/support/portable/adb_settings.hpp"
#include "tests/support/portable/run.hpp"
#include "tests/support/portable/scripted_server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <thread>

namespace {

using app::adb::AdbService;
using boost::asio::awaitable;
using test::Peer;
using test::RunTask;
using test::ScriptedServer;

std::string Reply(const std::string& text) {
    char length[5];
    std::snprintf(length, sizeof length, "%04x", static_cast<unsigned>(text.size()));
    return length + text;
}

template <class T>
std::string TrackingOutcome(const app::util::Result<T>& result) {
    return result ? "ok" : result.error().Message;
}

// The server's answer as adb 29 writes it: OKAY, the list as it stands, and
// the whole list again at every change, a list cut anywhere by the network.
TEST(AdbDeviceTracking, EachWholeListInTurnThenTheEnd) {
    const std::string attached =
        "R5CT30ABCDE            device usb:1-1.2 product:a53xeea model:SM_A536B device:a53x transport_id:4\n";
    const std::string offline = "127.0.0.1:40001        offline transport_id:5\n";
    std::string request;
    ScriptedServer server({[&](Peer& peer) {
        request = peer.Read(24);
        peer.Write("OKAY" + Reply(""));
        peer.WriteSplit(Reply(attached), 29);
        peer.WriteSplit(Reply(attached + offline), 17);
        peer.Close();
    }});
    AdbService adb(test::AdbSettingsFor(server.port()));
    std::vector<std::vector<app::adb::DeviceDetail>> lists;
    std::string end;
    RunTask([&]() -> awaitable<void> {
        auto tracking = co_await adb.TrackDevices();
        EXPECT_TRUE(tracking) << TrackingOutcome(tracking);
        if (!tracking) co_return;
        lists.push_back(tracking->Devices);
        for (;;) {
            auto next = co_await AdbService::ReceiveDeviceList(tracking->Connection);
            if (!next) {
                end = next.error().Message;
                break;
            }
            lists.push_back(*next);
        }
    }());
    server.Join();
    EXPECT_EQ(request, "0014host:track-devices-l");
    ASSERT_EQ(lists.size(), 3u);
    EXPECT_TRUE(lists[0].empty());
    ASSERT_EQ(lists[1].size(), 1u);
    EXPECT_EQ(lists[1][0].Model, "SM_A536B");
    ASSERT_EQ(lists[2].size(), 2u);
    EXPECT_EQ(lists[2][1].Id, "127.0.0.1:40001");
    EXPECT_EQ(lists[2][1].Type, "offline");
    EXPECT_EQ(end, "EOF");
}

TEST(AdbDeviceTracking, OpeningFailsWithTheServersWordsOrWithinTheTimeout) {
    std::atomic<bool> done{false};
    struct Case {
        std::string name;
        ScriptedServer::Script script;
        std::string outcome;  // "" for the time-out's text
    } cases[] = {
        {"refused", [](Peer& peer) {
             peer.Read(24);
             peer.Write("FAIL" + Reply("unknown host service"));
         }, "not receive okay"},
        {"no list after OKAY", [&](Peer& peer) {
             peer.Read(24);
             peer.Write("OKAY");
             while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(5));
         }, ""},
        {"nothing at all", [&](Peer& peer) {
             peer.Read(24);
             while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(5));
         }, ""},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        done = false;
        ScriptedServer server({c.script});
        AdbService adb(test::AdbSettingsFor(server.port()), std::chrono::milliseconds(300));
        auto tracking = RunTask(adb.TrackDevices());
        done = true;
        server.Join();
        const std::string timeout =
            "no answer from the ADB server at 127.0.0.1:" + std::to_string(server.port()) + " within 300 ms";
        EXPECT_EQ(TrackingOutcome(tracking), c.outcome.empty() ? timeout : c.outcome);
    }
    // No server at all: the dial's own words.
    AdbService adb(test::AdbSettingsFor(test::FreePort()));
    auto tracking = RunTask(adb.TrackDevices());
    EXPECT_TRUE(TrackingOutcome(tracking).starts_with("dial tcp 127.0.0.1:")) << TrackingOutcome(tracking);
}

}  // namespace
