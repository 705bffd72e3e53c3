// The whole path with real parts: Debian's ADB server, the simulated device
// attached to it, the built service and a WebSocket client.

#include "app/scrcpy/scrcpy_service.hpp"
#include "tests/support/portable/http_client.hpp"
#include "tests/support/portable/run.hpp"
#include "tests/support/portable/ws_client.hpp"
#include "tests/support/posix/service.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using test::AdbServer;
using test::Service;
using test::SimulatedDevice;
using test::UpgradeHeaders;
using test::WsClient;

std::string ReadFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

const std::string kVideoPath = RELAY_SOURCE_DIR "/tests/data/video.h264";

// The units the service must send for the whole fixture: every unit but the last.
std::vector<std::string> FixtureUnits() {
    static const std::string video = ReadFile(kVideoPath);
    std::vector<app::scrcpy::Nalu> split;
    app::scrcpy::ScrcpyService::ReceiveNalu(
        std::span(reinterpret_cast<const std::uint8_t*>(video.data()), video.size()), split);
    std::vector<std::string> units;
    for (const auto& unit : split) units.emplace_back(reinterpret_cast<const char*>(unit.Data.data()), unit.Data.size());
    return units;
}

// Writes `size` patterned bytes modified at `mtime` (seconds since 1970) and
// returns their SHA-256 in hex, to compare with what the device received.
std::string WriteServerFile(const fs::path& path, size_t size, std::int64_t mtime) {
    std::string content(size, '\0');
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + i / 13);
    std::ofstream(path, std::ios::binary) << content;
    fs::last_write_time(path, std::chrono::file_clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(mtime))));
    test::ChildProcess sha({"sha256sum", path.string()});
    sha.Wait(std::chrono::seconds(10));
    return sha.Stdout().substr(0, 64);
}

std::string Hex(const std::string& bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char c : bytes) {
        hex += kHex[c >> 4];
        hex += kHex[c & 0x0f];
    }
    return hex;
}

class StreamTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server_file_ = fs::temp_directory_path() / ("scrcpy-server-" + std::to_string(getpid()));
        std::ofstream(server_file_) << std::string(70000, 'j');
        adb_ = new AdbServer();
        service_ = new Service({{"ADB_PORT", std::to_string(adb_->port())},
                                {"SCRCPY_SERVER_SOURCE", server_file_.string()}});
    }
    static void TearDownTestSuite() {
        delete service_;
        delete adb_;
        fs::remove(server_file_);
    }

    static unsigned short port() { return service_->port(); }

    static std::unique_ptr<WsClient> OpenStream(const std::string& serial) {
        auto client = std::make_unique<WsClient>(port());
        EXPECT_EQ(client->Handshake("/websocket/" + serial, UpgradeHeaders(port())), 101);
        return client;
    }

    static inline fs::path server_file_;
    static inline AdbServer* adb_ = nullptr;
    static inline Service* service_ = nullptr;
};

TEST_F(StreamTest, TheServiceListsSimulatedDevicesWithTheirState) {
    SimulatedDevice first(*adb_), second(*adb_);
    auto body = test::Get(port(), "/api/device").body;
    EXPECT_NE(body.find("{\"Id\":\"" + first.serial() + "\",\"Type\":\"device\"}"), std::string::npos) << body;
    EXPECT_NE(body.find("{\"Id\":\"" + second.serial() + "\",\"Type\":\"device\"}"), std::string::npos) << body;

    // A device that drops off is listed as the ADB server reports it.
    first.Command("vanish");
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (body.find(first.serial() + "\",\"Type\":\"offline\"") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        body = test::Get(port(), "/api/device").body;
    }
    EXPECT_NE(body.find("{\"Id\":\"" + first.serial() + "\",\"Type\":\"offline\"}"), std::string::npos) << body;
    adb_->Adb({"disconnect", first.serial()});
}

TEST_F(StreamTest, ClientReceivesEveryUnitOfTheStreamInOrder) {
    // The device sends the file once and stays up, so no teardown races the last units.
    SimulatedDevice device(*adb_, {"--fast"});
    const size_t ended_before = service_->Lines("connect websocket error: close websocket").size();
    auto client = OpenStream(device.serial());
    const auto expected = FixtureUnits();
    for (size_t index = 0; index < expected.size(); ++index) {
        auto frame = client->ReadFrame(std::chrono::seconds(10));
        ASSERT_TRUE(frame) << "unit " << index << " never came";
        ASSERT_EQ(frame->opcode, 0x2);
        ASSERT_TRUE(frame->payload == expected[index]) << "unit " << index << " differs";
    }
    // No start code follows the file's last unit, so it is never sent.
    EXPECT_TRUE(device.WaitEvent({"\"event\": \"video_end\""}));
    EXPECT_FALSE(client->ReadFrame(std::chrono::milliseconds(300)));
    client->Close();
    EXPECT_TRUE(service_->WaitForLines("connect websocket error: close websocket", ended_before + 1));
    EXPECT_TRUE(device.WaitEvent({"\"event\": \"push\"", "\"sha256\""}));
}

TEST_F(StreamTest, BrowserMessagesReachTheDeviceByteForByte) {
    SimulatedDevice device(*adb_);
    auto client = OpenStream(device.serial());
    ASSERT_TRUE(client->ReadFrame());  // the stream runs
    const std::string binary("\x00\x02\x00\x00\x00\x01\xff", 7);
    const std::string text = "{\"type\":\"text\"} \xe2\x82\xac";
    client->SendMessage(0x2, binary);
    client->SendMessage(0x1, text);
    client->SendMessage(0x2, "");
    client->SendMessage(0x2, "end");
    const std::string all = Hex(binary + text + "end");
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::string received;
    while (received.size() < all.size() && std::chrono::steady_clock::now() < deadline) {
        received.clear();
        for (const std::string& line : device.EventLines()) {
            if (line.find("\"event\": \"control\"") == std::string::npos) continue;
            auto at = line.find("\"hex\": \"") + 8;
            received += line.substr(at, line.find('"', at) - at);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(received, all);
}

TEST_F(StreamTest, CloseFromTheBrowserEndsTheServerOnTheDevice) {
    SimulatedDevice device(*adb_);
    const size_t ended_before = service_->Lines("connect websocket error: close websocket").size();
    auto client = OpenStream(device.serial());
    ASSERT_TRUE(client->ReadFrame());
    client->SendFrame(0x88, test::ClosePayload(1001, "going away"));
    std::optional<test::WireFrame> echo;
    while ((echo = client->ReadFrame()) && echo->opcode != 0x8) {
    }
    ASSERT_TRUE(echo);
    EXPECT_EQ(echo->payload, test::ClosePayload(1001));
    EXPECT_TRUE(client->WaitClosed());
    EXPECT_TRUE(service_->WaitForLines("connect websocket error: close websocket", ended_before + 1));
    EXPECT_TRUE(device.WaitEvent({"\"event\": \"server_exit\"", "host_closed"}));
}

TEST_F(StreamTest, ServerExitEndsTheStreamWithoutACloseFrame) {
    SimulatedDevice device(*adb_, {"--exit-after-bytes", "50000"});
    const size_t ended_before = service_->Lines("connect websocket error: close websocket").size();
    auto client = OpenStream(device.serial());
    size_t frames = 0;
    while (auto frame = client->ReadFrame(std::chrono::seconds(10))) {
        EXPECT_EQ(frame->opcode, 0x2) << "no close frame is sent";
        ++frames;
    }
    EXPECT_GT(frames, 0u);
    EXPECT_TRUE(client->WaitClosed());
    EXPECT_TRUE(service_->WaitForLines("connect websocket error: close websocket", ended_before + 1));
    EXPECT_TRUE(device.WaitEvent({"\"event\": \"server_exit\"", "exit_after_bytes"}));
    // The shell pump's last line carries no text.
    EXPECT_TRUE(service_->WaitForText("shell: " + device.serial() + " \n"));
}

TEST_F(StreamTest, FailedDeploymentsEndAfterTheUpgrade) {
    {
        auto client = OpenStream("no-such-device");
        EXPECT_FALSE(client->ReadFrame(std::chrono::seconds(5)));
        EXPECT_TRUE(client->WaitClosed());
        EXPECT_TRUE(service_->WaitForLines("connect websocket error: not receive okay", 1));
    }
    {
        // A missing server file fails before any ADB request and prints no address line.
        SimulatedDevice device(*adb_);
        const std::string missing = "/nonexistent/scrcpy-server";
        Service service({{"ADB_PORT", std::to_string(adb_->port())}, {"SCRCPY_SERVER_SOURCE", missing}});
        WsClient client(service.port());
        EXPECT_EQ(client.Handshake("/websocket/" + device.serial(), UpgradeHeaders(service.port())), 101);
        EXPECT_FALSE(client.ReadFrame(std::chrono::seconds(5)));
        EXPECT_TRUE(client.WaitClosed());
        EXPECT_TRUE(service.WaitForLines("connect websocket error:", 1));
        EXPECT_EQ(service.Lines("connect websocket error:"),
                  std::vector<std::string>{"connect websocket error: open " + missing + ": No such file or directory"});
        EXPECT_TRUE(service.Lines("address:").empty());
        EXPECT_FALSE(device.WaitEvent({"\"event\": \"open\""}, std::chrono::milliseconds(200)));
    }
}

TEST_F(StreamTest, StalledAdbRequestsEndTheDeploymentAtItsDeadline) {
    // Each device takes one step's request through the ADB server and never
    // answers it; the three deployments wait side by side, each under its own
    // deadline, and name the step that ran out.
    struct Case {
        std::string service;
        std::string error;
    } cases[] = {
        {"sync", "push /data/local/tmp/scrcpy-server: no answer from the ADB server within 30 s"},
        {"reverse", "reverse localabstract:scrcpy_00000032: no answer from the ADB server within 30 s"},
        {"shell", "launch the scrcpy server: no answer from the ADB server within 30 s"},
    };
    std::vector<std::unique_ptr<SimulatedDevice>> devices;
    std::vector<std::unique_ptr<WsClient>> clients;
    for (const Case& c : cases) {
        devices.push_back(std::make_unique<SimulatedDevice>(*adb_, std::vector<std::string>{"--stall", c.service}));
        clients.push_back(OpenStream(devices.back()->serial()));
    }
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].service);
        EXPECT_TRUE(devices[i]->WaitEvent({"\"event\": \"fault_applied\"", "\"service\": \"" + cases[i].service}));
        EXPECT_TRUE(service_->WaitForText("connect websocket error: " + cases[i].error + "\n", std::chrono::seconds(90)));
        EXPECT_TRUE(clients[i]->WaitClosed());
    }
    // The device's lock went with the failed deployment: once the device
    // answers again, a stream to it runs.
    devices[0]->Command("stall off");
    ASSERT_TRUE(devices[0]->WaitEvent({"\"event\": \"fault\"", "\"name\": \"stall\", \"value\": null"}));
    auto client = OpenStream(devices[0]->serial());
    EXPECT_TRUE(client->ReadFrame());
}

TEST_F(StreamTest, TwoDevicesStreamAtTheSameTime) {
    SimulatedDevice first(*adb_), second(*adb_);
    auto a = OpenStream(first.serial());
    auto b = OpenStream(second.serial());
    const auto expected = FixtureUnits();
    for (int i = 0; i < 10; ++i) {
        auto from_a = a->ReadFrame();
        auto from_b = b->ReadFrame();
        ASSERT_TRUE(from_a && from_b);
        EXPECT_TRUE(from_a->payload == expected[i]);
        EXPECT_TRUE(from_b->payload == expected[i]);
    }
}

TEST_F(StreamTest, RepeatedStreamsLeaveNoDescriptorBehind) {
    if (test::ServiceIsWindows()) GTEST_SKIP() << "POSIX only: counts descriptors in /proc, which a Windows process lacks";
    SimulatedDevice device(*adb_);
    auto open_fds = [] { return test::CountOpenFds(service_->process().pid()); };
    // One stream first, so that lazily made process-wide resources exist.
    auto warm = OpenStream(device.serial());
    ASSERT_TRUE(warm->ReadFrame());
    warm->Close();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const size_t before = open_fds();
    for (int i = 0; i < 50; ++i) {
        auto client = OpenStream(device.serial());
        ASSERT_TRUE(client->ReadFrame()) << "cycle " << i << "; answer: " << client->answer_head()
                                         << "\nservice output:\n" << service_->Stdout().substr(service_->Stdout().size() > 3000 ? service_->Stdout().size() - 3000 : 0)
                                         << "\nstderr:\n" << service_->process().Stderr();
        client->SendFrame(0x88, test::ClosePayload(1000));
        EXPECT_TRUE(client->WaitClosed()) << "cycle " << i;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (open_fds() > before && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(open_fds(), before);
}

TEST_F(StreamTest, ServerFileUnderAFolderNamedOutsideLatin1IsPushedExactly) {
    // Japanese and a space in the folder's name: Windows must read the setting and
    // open the file as UTF-16, not through the ANSI code page.
    const fs::path folder = fs::temp_directory_path() / ("relay-" + std::to_string(getpid())) / u8"日本 テスト";
    fs::create_directories(folder);
    const fs::path source = folder / "scrcpy-server";
    const std::string digest = WriteServerFile(source, 9000, 1600000000);

    SimulatedDevice device(*adb_);
    Service service({{"ADB_PORT", std::to_string(adb_->port())}, {"SCRCPY_SERVER_SOURCE", source.string()}});
    WsClient client(service.port());
    ASSERT_EQ(client.Handshake("/websocket/" + device.serial(), UpgradeHeaders(service.port())), 101);
    EXPECT_TRUE(client.ReadFrame()) << service.Stdout();
    EXPECT_TRUE(device.WaitEvent({"\"event\": \"push\"", "\"mode\": 493", "\"mtime\": 1600000000", "\"size\": 9000",
                                  "\"sha256\": \"" + digest + "\""}))
        << service.Stdout();
    client.Close();
    fs::remove_all(folder.parent_path());
}

TEST_F(StreamTest, DeploymentThroughTheRealAdbServer) {
    SimulatedDevice device(*adb_);
    // A source with a known modification time and mode to check on the device.
    fs::path source = fs::temp_directory_path() / ("deploy-source-" + std::to_string(getpid()));
    const std::string digest = WriteServerFile(source, 100000, 1700000000);

    app::Settings settings;
    settings.adb_port = std::to_string(adb_->port());
    settings.scrcpy_server_source = source.string();
    app::scrcpy::ScrcpyService service(settings);
    boost::asio::io_context context;
    std::string videos[2];
    for (std::string& video : videos) {
        boost::asio::co_spawn(context, [&]() -> boost::asio::awaitable<void> {
            auto listener = co_await service.OpenListener();
            auto server = co_await service.DeployReverse(device.serial(), *listener);
            EXPECT_TRUE(server) << (server ? "" : server.error().message);
            if (!server) co_return;
            EXPECT_TRUE(server->Shell.is_open() && server->Video.is_open() && server->Control.is_open());
            // Each deployment's video is its own server's stream from the first byte.
            video.resize(64);
            co_await boost::asio::async_read(server->Video, boost::asio::buffer(video), boost::asio::use_awaitable);
            co_await boost::asio::async_write(server->Control, boost::asio::buffer(std::string("ctl")),
                                              boost::asio::use_awaitable);
            EXPECT_TRUE(device.WaitEvent({"\"event\": \"control\"", "\"hex\": \"63746c\""}));
        }, boost::asio::detached);
    }
    context.run();
    const std::string start = ReadFile(kVideoPath).substr(0, 64);
    EXPECT_TRUE(videos[0] == start);
    EXPECT_TRUE(videos[1] == start);
    EXPECT_TRUE(device.WaitEvent({"\"event\": \"push\"", "\"path\": \"/data/local/tmp/scrcpy-server\"", "\"mode\": 493",
                                  "\"mtime\": 1700000000", "\"size\": 100000", "\"sha256\": \"" + digest + "\""}));
    // Two launches, each with both of its connections.
    size_t opened = 0;
    for (const std::string& line : device.EventLines()) {
        if (line.find("\"event\": \"reverse_opened\"") != std::string::npos) ++opened;
    }
    EXPECT_EQ(opened, 4u);
    fs::remove(source);
}

}  // namespace
