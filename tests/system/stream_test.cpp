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
#include <nlohmann/json.hpp>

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

// The units the service must send for the whole fixture on a plain stream:
// every unit but the last, which no start code ends. With packet headers the
// last one goes too.
std::vector<std::string> FixtureUnits(bool last_too = false) {
    static const std::string video = ReadFile(kVideoPath);
    std::vector<app::scrcpy::Nalu> split;
    const auto last = app::scrcpy::ScrcpyService::ReceiveNalu(
        std::span(reinterpret_cast<const std::uint8_t*>(video.data()), video.size()), split);
    std::vector<std::string> units;
    for (const auto& unit : split) units.emplace_back(reinterpret_cast<const char*>(unit.Data.data()), unit.Data.size());
    if (last_too) units.emplace_back(reinterpret_cast<const char*>(last.data()), last.size());
    return units;
}

// The device's events of one kind, parsed.
std::vector<nlohmann::json> Events(const SimulatedDevice& device, const std::string& name) {
    std::vector<nlohmann::json> events;
    for (const std::string& line : device.EventLines()) {
        auto event = nlohmann::json::parse(line, nullptr, false);
        if (!event.is_discarded() && event["event"] == name) events.push_back(std::move(event));
    }
    return events;
}

// The whole shell command of each launch the device saw.
std::vector<std::string> LaunchCommands(const SimulatedDevice& device) {
    std::vector<std::string> commands;
    for (const auto& launch : Events(device, "launch")) commands.push_back(launch["command"]);
    return commands;
}

double UnixNow() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

const std::string kPlainLaunch =
    "CLASSPATH=/data/local/tmp/scrcpy-server app_process / com.genymobile.scrcpy.Server 2.4 log_level=info "
    "max_size=480 video_bit_rate=4000000 max_fps=1 send_frame_meta=false control=true audio=false cleanup=false "
    "show_touches=false stay_awake=true raw_stream=true cleanup=false scid=00000032";

// The launch with options: theirs in place of the plain numbers, packet headers
// behind raw_stream=true, and a key picture at least every 2 s.
std::string OptionLaunch(const std::string& max_size, const std::string& bit_rate, const std::string& max_fps) {
    return "CLASSPATH=/data/local/tmp/scrcpy-server app_process / com.genymobile.scrcpy.Server 2.4 log_level=info "
           "max_size=" + max_size + " video_bit_rate=" + bit_rate + " max_fps=" + max_fps +
           " send_frame_meta=false control=true audio=false cleanup=false show_touches=false stay_awake=true "
           "raw_stream=true send_frame_meta=true video_codec_options=i-frame-interval=2 cleanup=false scid=00000032";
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

    static std::unique_ptr<WsClient> OpenStream(const std::string& serial, const std::string& query = "") {
        auto client = std::make_unique<WsClient>(port());
        EXPECT_EQ(client->Handshake("/websocket/" + serial + query, UpgradeHeaders(port())), 101);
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
    // No start code follows the file's last unit, so it is never sent: the
    // answer to a ping sent once the file is out comes first.
    EXPECT_TRUE(device.WaitEvent({"\"event\": \"video_end\""}));
    client->SendMessage(0x9, "end");
    auto next = client->ReadFrame();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->opcode, 0xA);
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
    SimulatedDevice device(*adb_, {"--exit-after-bytes", "50000", "--fast"});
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
    // At the clip's own 30 fps.
    auto a = OpenStream(first.serial(), "?max_fps=0");
    auto b = OpenStream(second.serial(), "?max_fps=0");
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
    const size_t ended = service_->Lines("connect websocket error: close websocket").size();
    warm->Close();
    ASSERT_TRUE(service_->WaitForLines("connect websocket error: close websocket", ended + 1));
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
    settings.AdbPort = std::to_string(adb_->port());
    settings.ScrcpyServerSource = source.string();
    app::scrcpy::ScrcpyService service(settings);
    boost::asio::io_context context;
    std::string videos[2];
    for (std::string& video : videos) {
        boost::asio::co_spawn(context, [&]() -> boost::asio::awaitable<void> {
            auto listener = co_await service.OpenListener();
            auto server = co_await service.DeployReverse(device.serial(), *listener);
            EXPECT_TRUE(server) << (server ? "" : server.error().Message);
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

TEST_F(StreamTest, AnOptionStreamLaunchesWithItsOptionsAndSendsEveryUnitWithoutHeaders) {
    SimulatedDevice device(*adb_, {"--fast"});
    auto client = OpenStream(device.serial(), "?max_fps=60&max_size=1920&video_bit_rate=8000000&theme=dark");
    const auto expected = FixtureUnits(true);
    for (size_t index = 0; index < expected.size(); ++index) {
        auto frame = client->ReadFrame(std::chrono::seconds(10));
        ASSERT_TRUE(frame) << "unit " << index << " never came";
        ASSERT_EQ(frame->opcode, 0x2);
        ASSERT_TRUE(frame->payload == expected[index]) << "unit " << index << " differs";
    }
    EXPECT_EQ(LaunchCommands(device), std::vector<std::string>{OptionLaunch("1920", "8000000", "60")});
    const auto words = Events(device, "launch").at(0)["words"];
    EXPECT_EQ(words.at(11), "raw_stream=true");
    EXPECT_EQ(words.at(12), "send_frame_meta=true");
}

TEST_F(StreamTest, EachPictureOfAnOptionStreamArrivesBeforeTheDeviceWritesTheNext) {
    // One picture every 200 ms. The plain stream beside it shows the difference:
    // each of its pictures waits for the start code of the next.
    SimulatedDevice device(*adb_, {"--fps", "5", "--loop"});
    struct Arrival {
        double at;
        std::string unit;
    };
    // The arrival of each picture's slice, in order.
    auto pictures = [](WsClient& client, size_t count) {
        std::vector<Arrival> arrivals;
        while (arrivals.size() < count) {
            auto frame = client.ReadFrame(std::chrono::seconds(10));
            if (!frame) break;
            const int type = frame->payload.size() > 4 ? frame->payload[4] & 0x1F : 0;
            if (type == 1 || type == 5) arrivals.push_back({UnixNow(), frame->payload});
        }
        return arrivals;
    };
    // The device's write of each picture (config packets aside), from its log.
    auto writes = [&](size_t launch_index) {
        std::vector<double> times;
        size_t launches = 0;
        for (const std::string& line : device.EventLines()) {
            auto event = nlohmann::json::parse(line, nullptr, false);
            if (event.is_discarded()) continue;
            if (event["event"] == "launch") ++launches;
            if (launches == launch_index + 1 && event["event"] == "video" && !event.value("config", false)) {
                times.push_back(event["ts"]);
            }
        }
        return times;
    };

    auto option = OpenStream(device.serial(), "?max_fps=5");
    const auto option_arrivals = pictures(*option, 6);
    ASSERT_EQ(option_arrivals.size(), 6u);
    option->Close();
    auto plain = OpenStream(device.serial());
    const auto plain_arrivals = pictures(*plain, 3);
    ASSERT_EQ(plain_arrivals.size(), 3u);
    plain->Close();

    // The device logs a write once it is made (with the time taken before it),
    // so the log can trail what has arrived.
    auto logged = [&](size_t launch_index, size_t count) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        auto times = writes(launch_index);
        while (times.size() < count && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            times = writes(launch_index);
        }
        return times;
    };
    const auto option_writes = logged(0, 6);
    const auto plain_writes = logged(1, 4);
    ASSERT_GE(option_writes.size(), 6u);
    ASSERT_GE(plain_writes.size(), 4u);
    for (size_t k = 0; k + 1 < option_arrivals.size(); ++k) {
        EXPECT_LT(option_arrivals[k].at, option_writes[k + 1]) << "picture " << k << " waited for the next one";
    }
    for (size_t k = 0; k + 1 < plain_arrivals.size(); ++k) {
        EXPECT_GT(plain_arrivals[k].at, plain_writes[k + 1]) << "plain picture " << k;
        // The plain launch asks for one picture a second, and gets no more.
        EXPECT_GE(plain_writes[k + 1] - plain_writes[k], 0.95);
    }
    EXPECT_EQ(LaunchCommands(device), (std::vector<std::string>{OptionLaunch("480", "4000000", "5"), kPlainLaunch}));
}

TEST_F(StreamTest, ABadOptionIsRefusedBeforeAnythingIsDeployed) {
    SimulatedDevice device(*adb_);
    test::HttpConnection connection(port());
    auto answer = connection.Exchange("GET /websocket/" + device.serial() + "?max_fps=fast HTTP/1.1\r\n" +
                                      UpgradeHeaders(port()) + "\r\n");
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(answer.body, "Bad Request: max_fps must be a whole number from 1 to 240, or 0, not \"fast\"\n");
    EXPECT_TRUE(service_->WaitForText("connect websocket error: stream option max_fps must be a whole number from 1 to "
                                      "240, or 0, not \"fast\"\n"));
    // A good request afterwards deploys once: the bad one deployed nothing.
    auto client = OpenStream(device.serial(), "?max_fps=0");
    ASSERT_TRUE(client->ReadFrame());
    EXPECT_EQ(Events(device, "push").size(), 1u);
    EXPECT_EQ(LaunchCommands(device), std::vector<std::string>{OptionLaunch("480", "4000000", "0")});
}

TEST_F(StreamTest, OperatorCapsLowerWhatAViewerAsksFor) {
    SimulatedDevice device(*adb_);
    Service capped({{"ADB_PORT", std::to_string(adb_->port())},
                    {"SCRCPY_SERVER_SOURCE", server_file_.string()},
                    {"STREAM_MAX_FPS", "10"},
                    {"STREAM_MAX_SIZE", "720"},
                    {"STREAM_MAX_BIT_RATE", "2000000"}});
    for (std::string query : {"?max_fps=60&max_size=0&video_bit_rate=8000000", "?max_fps=5&max_size=480"}) {
        WsClient client(capped.port());
        ASSERT_EQ(client.Handshake("/websocket/" + device.serial() + query, UpgradeHeaders(capped.port())), 101);
        ASSERT_TRUE(client.ReadFrame()) << query;
        client.Close();
    }
    EXPECT_EQ(LaunchCommands(device), (std::vector<std::string>{OptionLaunch("720", "2000000", "10"),
                                                                OptionLaunch("480", "4000000", "5")}));
}

}  // namespace
