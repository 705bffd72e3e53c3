// The pushed device list (GET /api/device/events) and the open streams in the
// detail list, against Debian's ADB server and the simulated device.

#include "tests/support/portable/http_client.hpp"
#include "tests/support/portable/scripted_server.hpp"
#include "tests/support/portable/ws_client.hpp"
#include "tests/support/posix/service.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;
using Wall = std::chrono::system_clock;
using nlohmann::json;
using test::AdbServer;
using test::Service;
using test::SimulatedDevice;
using test::WsClient;

// A client of the event stream, as a page's fetch reads it.
class EventClient {
public:
    explicit EventClient(unsigned short port) : socket_(context_) {
        socket_.connect({boost::asio::ip::address_v4::loopback(), port});
        const std::string request = "GET /api/device/events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                    "\r\nAccept: text/event-stream\r\n\r\n";
        boost::asio::write(socket_, boost::asio::buffer(request));
        Fill([this] { return buffer_.find("\r\n\r\n") != std::string::npos; }, std::chrono::seconds(10));
        const size_t end = buffer_.find("\r\n\r\n");
        head_ = buffer_.substr(0, end == std::string::npos ? buffer_.size() : end + 4);
        buffer_.erase(0, head_.size());
    }

    const std::string& head() const { return head_; }

    // The first devices event whose envelope passes the test, and when it came.
    std::optional<std::pair<json, Wall::time_point>> WaitFor(const std::function<bool(const json&)>& test,
                                                               std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        const auto deadline = Clock::now() + limit;
        for (;;) {
            while (auto event = NextEvent()) {
                if (event->first.rfind("devices", 0) != 0) continue;
                json envelope = json::parse(event->second);
                if (test(envelope)) return std::make_pair(envelope, event_at_);
            }
            if (Clock::now() >= deadline || !Fill(nullptr, deadline - Clock::now())) return std::nullopt;
        }
    }

    // The text read so far that is not an event yet (comments and all).
    const std::string& rest() const { return buffer_; }

private:
    // One whole event in the buffer: its name and its data.
    std::optional<std::pair<std::string, std::string>> NextEvent() {
        for (;;) {
            const size_t end = buffer_.find("\n\n");
            if (end == std::string::npos) return std::nullopt;
            std::string block = buffer_.substr(0, end);
            buffer_.erase(0, end + 2);
            std::string name, data;
            for (size_t at = 0; at <= block.size();) {
                size_t line_end = block.find('\n', at);
                if (line_end == std::string::npos) line_end = block.size();
                const std::string line = block.substr(at, line_end - at);
                if (line.rfind("event: ", 0) == 0) name = line.substr(7);
                if (line.rfind("data: ", 0) == 0) data = line.substr(6);
                at = line_end + 1;
            }
            if (!data.empty()) return std::make_pair(name, data);
        }
    }

    // Reads until the test passes (or once, without a test); false when nothing came in time.
    bool Fill(const std::function<bool()>& done, Clock::duration limit) {
        const auto deadline = Clock::now() + limit;
        char chunk[4096];
        do {
            auto got = test::PollRead(socket_, chunk, deadline);
            if (!got || *got == 0) return false;
            event_at_ = Wall::now();
            buffer_.append(chunk, *got);
        } while (done && !done());
        return true;
    }

    boost::asio::io_context context_;
    boost::asio::ip::tcp::socket socket_;
    std::string head_;
    std::string buffer_;
    Wall::time_point event_at_;  // on the clock of the simulated device's log
};

bool Lists(const json& envelope, const std::string& serial, const std::string& state) {
    if (envelope["Status"] != 200 || !envelope["Data"].is_array()) return false;
    for (const json& device : envelope["Data"]) {
        if (device["Id"] == serial) return device["Type"] == state;
    }
    return state.empty();
}

std::optional<json> DeviceIn(const json& envelope, const std::string& serial) {
    if (!envelope["Data"].is_array()) return std::nullopt;
    for (const json& device : envelope["Data"]) {
        if (device["Id"] == serial) return device;
    }
    return std::nullopt;
}

long Milliseconds(Wall::duration duration) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(duration).count());
}

TEST(DeviceEvents, APhoneAttachedAndDetachedIsInTheStreamAtOnce) {
    AdbServer adb;
    Service service({{"ADB_PORT", std::to_string(adb.port())}});
    EventClient events(service.port());
    EXPECT_NE(events.head().find("HTTP/1.1 200 OK\r\n"), std::string::npos) << events.head();
    EXPECT_NE(events.head().find("Content-Type: text/event-stream; charset=utf-8\r\n"), std::string::npos);
    EXPECT_NE(events.head().find("Cache-Control: no-store\r\n"), std::string::npos);
    EXPECT_NE(events.head().find("X-Accel-Buffering: no\r\n"), std::string::npos);
    EXPECT_EQ(events.head().find("Content-Length"), std::string::npos);
    auto first = events.WaitFor([](const json&) { return true; });
    ASSERT_TRUE(first);
    EXPECT_EQ(first->first, json::parse(R"({"Status":200,"Code":"200000","Message":"Success","Data":[]})"));

    auto device = std::make_unique<SimulatedDevice>(adb, std::vector<std::string>{"--model", "Pixel 8"});
    auto listed = events.WaitFor([&](const json& e) { return Lists(e, device->serial(), "device"); });
    ASSERT_TRUE(listed);
    const json entry = *DeviceIn(listed->first, device->serial());
    EXPECT_EQ(entry["Model"], "Pixel_8");
    EXPECT_EQ(entry["Watchers"], 0);
    // When the ADB server's connection reached the device (its log's Unix time).
    double connected = 0;
    for (const std::string& line : device->EventLines()) {
        json event = json::parse(line);
        if (event["event"] == "cnxn") connected = event["ts"].get<double>();
    }
    ASSERT_GT(connected, 0);
    const std::string serial = device->serial();
    const auto detaching = Wall::now();
    device.reset();  // adb disconnect: gone from the list, as an unplugged phone
    auto gone = events.WaitFor([&](const json& e) { return e["Status"] == 200 && !DeviceIn(e, serial); });
    ASSERT_TRUE(gone);
    const auto connected_at = Wall::time_point(std::chrono::duration_cast<Wall::duration>(std::chrono::duration<double>(connected)));
    std::cout << "[ figures ] attached: in the stream " << Milliseconds(listed->second - connected_at)
              << " ms after the ADB server connected to the device; detached: " << Milliseconds(gone->second - detaching)
              << " ms after adb disconnect began\n";
}

TEST(DeviceEvents, TheStreamGoesOnWhileTheAdbServerIsDownAndFollowsItsRestart) {
    const unsigned short adb_port = test::FreePort();
    Service service({{"ADB_PORT", std::to_string(adb_port)}});
    EventClient events(service.port());
    auto down = events.WaitFor([](const json& e) { return e["Status"] == 500; });
    ASSERT_TRUE(down);
    EXPECT_EQ(down->first["Data"], nullptr);
    EXPECT_EQ(down->first["Message"].get<std::string>().rfind("dial tcp 127.0.0.1:" + std::to_string(adb_port) + ": ", 0), 0u)
        << down->first;
    {
        AdbServer adb(adb_port);
        ASSERT_TRUE(events.WaitFor([](const json& e) { return e["Status"] == 200 && e["Data"].empty(); }));
        SimulatedDevice device(adb);
        ASSERT_TRUE(events.WaitFor([&](const json& e) { return Lists(e, device.serial(), "device"); }));
    }
    // The server stopped: the error; started again: its (empty) list, on the same stream.
    ASSERT_TRUE(events.WaitFor([](const json& e) { return e["Status"] == 500; }));
    AdbServer again(adb_port);
    ASSERT_TRUE(events.WaitFor([](const json& e) { return e["Status"] == 200 && e["Data"].empty(); }));
}

TEST(DeviceEvents, TheDetailListAndTheStreamCountEachDevicesOpenStreamsButNotThumbnails) {
    AdbServer adb;
    SimulatedDevice device(adb, {"--loop"});
    const std::filesystem::path server_file =
        std::filesystem::temp_directory_path() / ("scrcpy-server-events-" + std::to_string(getpid()));
    std::ofstream(server_file) << "the simulated device does not run it\n";
    Service service({{"ADB_PORT", std::to_string(adb.port())}, {"SCRCPY_SERVER_SOURCE", server_file.string()}});
    const auto detail_count = [&] {
        auto answer = test::Get(service.port(), "/api/device/detail");
        EXPECT_EQ(answer.status, 200);
        auto entry = DeviceIn(json::parse(answer.body), device.serial());
        return entry ? (*entry)["Watchers"].get<int>() : -1;
    };
    const auto watched = [&](int count) {
        return [&, count](const json& e) {
            auto entry = DeviceIn(e, device.serial());
            return entry && (*entry)["Watchers"] == count;
        };
    };
    EXPECT_EQ(detail_count(), 0);
    EventClient events(service.port());
    ASSERT_TRUE(events.WaitFor(watched(0)));

    const auto open = [&](const std::string& query) {
        auto client = std::make_unique<WsClient>(service.port());
        EXPECT_EQ(client->Handshake("/websocket/" + device.serial() + query, test::UpgradeHeaders(service.port())), 101);
        EXPECT_TRUE(client->ReadFrame());  // the stream runs
        return client;
    };
    auto first = open("");
    ASSERT_TRUE(events.WaitFor(watched(1)));
    EXPECT_EQ(detail_count(), 1);
    auto second = open("?max_fps=30");
    ASSERT_TRUE(events.WaitFor(watched(2)));
    EXPECT_EQ(detail_count(), 2);
    // A thumbnail is nobody at the screen.
    auto thumbnail = open("?max_fps=1&max_size=240&thumbnail=1");
    EXPECT_EQ(detail_count(), 2);
    first->Close();
    ASSERT_TRUE(events.WaitFor(watched(1)));
    EXPECT_EQ(detail_count(), 1);
    second->Close();
    thumbnail->Close();
    ASSERT_TRUE(events.WaitFor(watched(0)));
    std::filesystem::remove(server_file);
}

}  // namespace
