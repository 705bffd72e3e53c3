// The viewer's channel wire (subprotocol scrcpy-relay.1) against Debian's ADB
// server and the simulated device: packets, device messages and sound on
// their channels, the service's events, and close frames that say why.

#include "tests/support/portable/ws_client.hpp"
#include "tests/support/posix/service.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using test::AdbServer;
using test::Service;
using test::SimulatedDevice;
using test::UpgradeHeaders;
using test::WireFrame;
using test::WsClient;

const std::string kOffer = "Sec-WebSocket-Protocol: scrcpy-relay.1\r\n";

std::uint64_t BigEndian(const std::string& bytes, std::size_t at, std::size_t count) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < count; ++i) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

// One message of the channel wire, as the page reads it.
struct Message {
    std::uint8_t opcode = 0;
    int channel = -1;  // binary messages only
    std::string body;  // what follows the channel byte, or the whole text
};

std::optional<Message> ReadMessage(WsClient& client, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto frame = client.ReadFrame(timeout);
    if (!frame) return std::nullopt;
    Message message{frame->opcode, -1, frame->payload};
    if (frame->opcode == 0x2 && !frame->payload.empty()) {
        message.channel = static_cast<unsigned char>(frame->payload[0]);
        message.body = frame->payload.substr(1);
    }
    return message;
}

// Reads until a message that `wanted` accepts, a close frame, or the end.
template <class Wanted>
std::optional<Message> ReadUntil(WsClient& client, Wanted wanted,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        auto message = ReadMessage(client, left);
        if (!message || message->opcode == 0x8 || wanted(*message)) return message;
    }
}

bool IsEvent(const Message& message, const std::string& name) {
    if (message.opcode != 0x1) return false;
    auto event = nlohmann::json::parse(message.body, nullptr, false);
    return !event.is_discarded() && event.value("event", "") == name;
}

// A close frame's status and reason.
std::pair<int, std::string> CloseOf(const Message& message) {
    if (message.opcode != 0x8 || message.body.size() < 2) return {-1, ""};
    return {static_cast<int>(BigEndian(message.body, 0, 2)), message.body.substr(2)};
}

class ChannelTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server_file_ = fs::temp_directory_path() / ("scrcpy-server-channels-" + std::to_string(getpid()));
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

    static std::unique_ptr<WsClient> Open(const std::string& serial, const std::string& query = "") {
        auto client = std::make_unique<WsClient>(service_->port());
        EXPECT_EQ(client->Handshake("/websocket/" + serial + query, UpgradeHeaders(service_->port()) + kOffer), 101);
        return client;
    }

    static inline fs::path server_file_;
    static inline AdbServer* adb_ = nullptr;
    static inline Service* service_ = nullptr;
};

TEST_F(ChannelTest, VideoComesAsWholePacketsAndTheEndSaysWhy) {
    SimulatedDevice device(*adb_);
    auto client = Open(device.serial());
    EXPECT_NE(client->answer_head().find("\r\nSec-WebSocket-Protocol: scrcpy-relay.1\r\n"), std::string::npos)
        << client->answer_head();
    // The plain launch's numbers, with packet headers and a key picture every 2 s.
    EXPECT_TRUE(device.WaitEvent({"\"event\": \"launch\"", "max_fps=1 ", "send_frame_meta=true",
                                  "video_codec_options=i-frame-interval=2"}));
    std::string video;
    bool config_first = false;
    for (int packets = 0; packets < 3;) {
        auto message = ReadUntil(*client, [](const Message& m) { return m.channel == 0; });
        ASSERT_TRUE(message && message->opcode == 0x2) << "packet " << packets;
        ASSERT_GE(message->body.size(), 12u);
        const std::uint64_t flags = BigEndian(message->body, 0, 8);
        EXPECT_EQ(BigEndian(message->body, 8, 4), message->body.size() - 12) << "the header's size is the payload's";
        if (packets == 0) config_first = (flags >> 63) == 1;
        video += message->body.substr(12);
        ++packets;
    }
    EXPECT_TRUE(config_first) << "the parameter sets come first, in a config packet";
    std::ifstream clip(RELAY_SOURCE_DIR "/tests/data/video.h264", std::ios::binary);
    std::string expected(video.size(), '\0');
    clip.read(expected.data(), static_cast<std::streamsize>(expected.size()));
    EXPECT_TRUE(video == expected) << "the packets' payloads are the stream as the device wrote it";

    device.Command("stop-server");
    auto end = ReadUntil(*client, [](const Message&) { return false; });
    ASSERT_TRUE(end);
    EXPECT_EQ(CloseOf(*end), std::make_pair(4000, std::string("server-exited")));
    EXPECT_TRUE(client->WaitClosed());
}

TEST_F(ChannelTest, APhoneThatGoesAwayIsToldApartFromAServerThatEnded) {
    SimulatedDevice device(*adb_);
    auto client = Open(device.serial());
    ASSERT_TRUE(ReadUntil(*client, [](const Message& m) { return m.channel == 0; }));
    device.Command("vanish");
    auto end = ReadUntil(*client, [](const Message&) { return false; });
    ASSERT_TRUE(end);
    EXPECT_EQ(CloseOf(*end), std::make_pair(4001, std::string("device-gone")));
}

TEST_F(ChannelTest, DeviceMessagesAndTheServicesTextStayApart) {
    SimulatedDevice device(*adb_);
    auto client = Open(device.serial(), "?max_fps=30");
    ASSERT_TRUE(ReadUntil(*client, [](const Message& m) { return m.channel == 0; }));
    // The phone's clipboard changes: scrcpy tells its client.
    device.Command("clipboard привет 👋");
    auto clipboard = ReadUntil(*client, [](const Message& m) { return m.channel == 1; });
    ASSERT_TRUE(clipboard && clipboard->channel == 1);
    const std::string text = "привет 👋";
    EXPECT_EQ(clipboard->body, std::string("\x00", 1) + std::string("\x00\x00\x00", 3) +
                                   static_cast<char>(text.size()) + text);

    // A text message is the service's: it never reaches the device. A SET_CLIPBOARD
    // with a sequence does, and its ACK comes back on the device channel.
    client->SendMessage(0x1, "for the service");
    std::string set("\x09\x00\x00\x00\x00\x00\x00\x00\x2a\x01\x00\x00\x00\x02ok", 16);
    client->SendMessage(0x2, set);
    auto ack = ReadUntil(*client, [](const Message& m) { return m.channel == 1 && !m.body.empty() && m.body[0] == 1; });
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->body, std::string("\x01\x00\x00\x00\x00\x00\x00\x00\x2a", 9));
    EXPECT_TRUE(device.WaitEvent({"\"event\": \"control\"", "\"hex\": \"09000000000000002a0100000002" "6f6b\""}));
    for (const std::string& line : device.EventLines()) {
        EXPECT_EQ(line.find("666f72"), std::string::npos) << "the text message reached the device: " << line;
    }
}

TEST_F(ChannelTest, AFailedDeploymentSaysWhyInItsCloseFrame) {
    struct Case {
        std::string serial;
        std::pair<int, std::string> close;
    } cases[] = {
        {"emulator-5554", {4001, "device-gone"}},
    };
    for (const Case& c : cases) {
        auto client = Open(c.serial);
        auto end = ReadUntil(*client, [](const Message&) { return false; });
        ASSERT_TRUE(end) << c.serial;
        EXPECT_EQ(CloseOf(*end), c.close) << c.serial;
    }
    // The host has no scrcpy server file.
    Service missing({{"ADB_PORT", std::to_string(adb_->port())}, {"SCRCPY_SERVER_SOURCE", "/nonexistent/scrcpy-server"}});
    SimulatedDevice device(*adb_);
    WsClient client(missing.port());
    ASSERT_EQ(client.Handshake("/websocket/" + device.serial(), UpgradeHeaders(missing.port()) + kOffer), 101);
    auto end = ReadUntil(client, [](const Message&) { return false; });
    ASSERT_TRUE(end);
    EXPECT_EQ(CloseOf(*end), std::make_pair(4003, std::string("server-file-missing")));
    EXPECT_TRUE(missing.WaitForLines("connect websocket error: open /nonexistent/scrcpy-server:", 1));
}

TEST_F(ChannelTest, SoundComesOnItsOwnChannelOrTheEventSaysWhyNot) {
    {
        SimulatedDevice device(*adb_);
        auto client = Open(device.serial(), "?audio=1&audio_bit_rate=64000");
        EXPECT_TRUE(device.WaitEvent({"\"event\": \"launch\"", "audio=true audio_codec=opus audio_bit_rate=64000"}));
        auto config = ReadUntil(*client, [](const Message& m) { return m.channel == 2; });
        ASSERT_TRUE(config && config->channel == 2);
        ASSERT_EQ(config->body.size(), 12u + 19u);
        EXPECT_EQ(BigEndian(config->body, 0, 8) >> 63, 1u) << "the first is the config packet";
        EXPECT_EQ(config->body.substr(12, 8), "OpusHead");
        auto packet = ReadUntil(*client, [](const Message& m) { return m.channel == 2; });
        ASSERT_TRUE(packet && packet->channel == 2);
        EXPECT_EQ(BigEndian(packet->body, 0, 8) >> 62, 0u) << "an Opus packet, with its PTS";
        // The video goes on beside it.
        ASSERT_TRUE(ReadUntil(*client, [](const Message& m) { return m.channel == 0; }));
    }
    {
        SimulatedDevice old(*adb_, {"--sdk", "29"});
        auto client = Open(old.serial(), "?audio=1");
        auto event = ReadUntil(*client, [](const Message& m) { return IsEvent(m, "audio"); });
        ASSERT_TRUE(event && event->opcode == 0x1);
        EXPECT_EQ(nlohmann::json::parse(event->body),
                  nlohmann::json::parse(R"({"event":"audio","state":"unavailable","reason":"disabled"})"));
        ASSERT_TRUE(ReadUntil(*client, [](const Message& m) { return m.channel == 0; })) << "the video goes on";
    }
    // Without the subprotocol there is no channel to carry it.
    WsClient plain(service_->port());
    EXPECT_EQ(plain.Handshake("/websocket/x?audio=1", UpgradeHeaders(service_->port())), 400);
}

TEST_F(ChannelTest, EveryViewerOfAPhoneHearsHowManyThereAre) {
    SimulatedDevice device(*adb_);
    const auto count = [](int n) {
        return [n](const Message& m) {
            return IsEvent(m, "watchers") && nlohmann::json::parse(m.body)["count"] == n;
        };
    };
    auto first = Open(device.serial());
    ASSERT_TRUE(ReadUntil(*first, count(1)));
    auto second = Open(device.serial());
    ASSERT_TRUE(ReadUntil(*second, count(2)));
    ASSERT_TRUE(ReadUntil(*first, count(2)));
    second->Close();
    ASSERT_TRUE(ReadUntil(*first, count(1)));
    // A thumbnail in an overview is not a viewer.
    auto thumbnail = Open(device.serial(), "?max_fps=1&max_size=240&thumbnail=1");
    ASSERT_TRUE(ReadUntil(*thumbnail, [](const Message& m) { return m.channel == 0; }));
    EXPECT_FALSE(ReadUntil(*first, count(2), std::chrono::milliseconds(500)));
}

TEST_F(ChannelTest, AWatchedPhoneKeepsItsScreenOnAndGetsItsSettingBack) {
    SimulatedDevice device(*adb_, {"--stay-on", "0"});
    auto client = Open(device.serial(), "?max_fps=30");
    ASSERT_TRUE(ReadUntil(*client, [](const Message& m) { return m.channel == 0; }));
    EXPECT_TRUE(device.WaitEvent({"\"event\": \"settings_put\"", "\"key\": \"stay_on_while_plugged_in\"",
                                  "\"value\": \"7\""}));
    client->Close();
    // A few seconds later, by the phone's own shell once its connection ends.
    EXPECT_TRUE(device.WaitEvent({"\"event\": \"settings_put\"", "\"key\": \"stay_on_while_plugged_in\"",
                                  "\"value\": \"0\""},
                                 std::chrono::seconds(20)));
}

TEST_F(ChannelTest, APhoneThatRefusesInjectedInputIsToldToThePage) {
    SimulatedDevice device(*adb_, {"--inject-fails"});
    auto client = Open(device.serial(), "?max_fps=30");
    ASSERT_TRUE(ReadUntil(*client, [](const Message& m) { return m.channel == 0; }));
    // HOME, down and up.
    client->SendMessage(0x2, std::string("\x00\x00\x00\x00\x00\x03\x00\x00\x00\x00\x00\x00\x00\x00", 14));
    client->SendMessage(0x2, std::string("\x00\x01\x00\x00\x00\x03\x00\x00\x00\x00\x00\x00\x00\x00", 14));
    auto event = ReadUntil(*client, [](const Message& m) { return IsEvent(m, "input"); });
    ASSERT_TRUE(event && event->opcode == 0x1);
    EXPECT_EQ(nlohmann::json::parse(event->body), nlohmann::json::parse(R"({"event":"input","state":"refused"})"));
}

// Waits until `count` of the device's event lines hold the text.
bool WaitEvents(const SimulatedDevice& device, const std::string& text, std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        std::size_t seen = 0;
        for (const std::string& line : device.EventLines()) seen += line.find(text) != std::string::npos;
        if (seen >= count) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

TEST_F(ChannelTest, AViewerWhoLeavesWhileTheServerStartsFreesThePhone) {
    SimulatedDevice device(*adb_);
    // The launch is taken and never answered, as by an ADB server that hangs.
    device.Command("stall shell");
    ASSERT_TRUE(device.WaitEvent({"\"event\": \"fault\"", "shell"}));
    const std::size_t ended = service_->Lines("connect websocket error: ").size();
    for (std::size_t viewer = 1; viewer <= 3; ++viewer) {
        auto client = Open(device.serial());
        ASSERT_TRUE(WaitEvents(device, "\"event\": \"fault_applied\"", viewer)) << "viewer " << viewer;
        client->Close();
        ASSERT_TRUE(service_->WaitForLines("connect websocket error: ", ended + viewer))
            << "viewer " << viewer << "'s deployment ended when it left";
    }
    device.Command("stall off");
    auto next = Open(device.serial());
    // Had the deployments gone on, this one would wait behind three of them, 30 s each.
    EXPECT_TRUE(ReadUntil(*next, [](const Message& m) { return m.channel == 0; }, std::chrono::seconds(5)));
}

}  // namespace
