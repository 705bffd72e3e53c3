// The WebSocket endpoint of the built service over raw sockets: handshake
// refusals, the origin policy and the wire rules, with the ADB server and the
// device played by the test.

#include "tests/support/portable/fake_adb.hpp"
#include "tests/support/portable/http_client.hpp"
#include "tests/support/portable/scripted_server.hpp"
#include "tests/support/portable/ws_client.hpp"
#include "tests/support/posix/service.hpp"

#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <fstream>
#include <thread>

namespace {

using test::FakeAdb;
using test::HttpConnection;
using test::Service;
using test::UpgradeHeaders;
using test::WireFrame;
using test::WsClient;

const std::string kAccept101 =
    "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n";

// The file the service pushes; made with the suite's service and removed with it.
std::string ServerFile() { return "/tmp/relay-test-server-" + std::to_string(getpid()); }

class WebsocketTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        std::ofstream(ServerFile()) << "not really a server";
        fake_ = new FakeAdb();
        service_ = new Service({{"ADB_PORT", std::to_string(fake_->port())},
                                {"SCRCPY_SERVER_SOURCE", ServerFile()},
                                {"ALLOWED_ORIGINS", " https://Allowed.example , ,\thttp://other.example:9 "}});
    }
    static void TearDownTestSuite() {
        delete service_;
        delete fake_;
        std::filesystem::remove(ServerFile());
    }
    static unsigned short port() { return service_->port(); }

    // A running stream: the upgrade done and the device's connections in hand.
    struct Stream {
        std::unique_ptr<WsClient> client;
        std::unique_ptr<FakeAdb::Launch> device;
    };
    static Stream Open() {
        Stream stream;
        stream.client = std::make_unique<WsClient>(port());
        EXPECT_EQ(stream.client->Handshake("/websocket/fake-1", UpgradeHeaders(port())), 101);
        stream.device = fake_->WaitLaunch();
        EXPECT_TRUE(stream.device);
        return stream;
    }

    static inline FakeAdb* fake_ = nullptr;
    static inline Service* service_ = nullptr;
};

TEST_F(WebsocketTest, HandshakeRefusalsAnswerOverHttpAndKeepTheConnection) {
    const std::string host = "Host: 127.0.0.1:" + std::to_string(port()) + "\r\n";
    const std::string rest = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
    struct Case {
        std::string headers;
        int status;
        std::string error;
    } cases[] = {
        {host + "Upgrade: websocket\r\n" + rest, 400,
         "websocket: the client is not using the websocket protocol: 'upgrade' token not found in 'Connection' header"},
        {host + "Connection: Upgrade;x\r\nUpgrade: websocket\r\n" + rest, 400,
         "websocket: the client is not using the websocket protocol: 'upgrade' token not found in 'Connection' header"},
        {host + "Connection: upgrade\r\n" + rest, 400,
         "websocket: the client is not using the websocket protocol: 'websocket' token not found in 'Upgrade' header"},
        {host + "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                "Sec-WebSocket-Version: 8\r\n",
         400, "websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header"},
        {UpgradeHeaders(port()) + "Origin: http://evil.example\r\n", 403, "websocket: request origin not allowed"},
        {host + "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                "Sec-WebSocket-Key: AAAAAAAAAAAAAAAAAAAA\r\n",
         400, "websocket: not a websocket handshake: 'Sec-WebSocket-Key' header must be Base64 encoded value of 16-byte in length"},
        {host + "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n", 400,
         "websocket: not a websocket handshake: 'Sec-WebSocket-Key' header must be Base64 encoded value of 16-byte in length"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.headers);
        HttpConnection connection(port());
        auto answer = connection.Exchange("GET /websocket/fake-1 HTTP/1.1\r\n" + c.headers + "\r\n");
        EXPECT_EQ(answer.status, c.status);
        EXPECT_EQ(answer.body, c.status == 403 ? "Forbidden\n" : "Bad Request\n");
        EXPECT_EQ(answer.Header("sec-websocket-version"), "13");
        EXPECT_EQ(answer.Header("content-type"), "text/plain; charset=utf-8");
        EXPECT_EQ(answer.Header("x-content-type-options"), "nosniff");
        EXPECT_TRUE(service_->WaitForText("connect websocket error: " + c.error + "\n"));
        // The HTTP server keeps serving the connection.
        EXPECT_EQ(connection.Exchange("GET /x HTTP/1.1\r\nHost: h\r\n\r\n").status, 404);
    }
}

TEST_F(WebsocketTest, OriginPolicy) {
    const std::string self = "127.0.0.1:" + std::to_string(port());
    struct Case {
        std::optional<std::string> origin;
        bool admitted;
    } cases[] = {
        {std::nullopt, true},
        {"http://" + self, true},
        {"HTTPS://" + self, true},
        {"http://localhost:" + std::to_string(port()), false},
        {"http://127.0.0.1:1", false},
        {"https://allowed.example", true},
        {"HTTP://OTHER.EXAMPLE:9", true},
        {"http://other.example", false},
        {"", false},
        {"null", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.origin.value_or("(none)"));
        WsClient client(port());
        std::string headers = UpgradeHeaders(port());
        if (c.origin) headers += "Origin: " + *c.origin + "\r\n";
        // An unknown serial: an admitted request upgrades, then its deployment fails.
        int status = client.Handshake("/websocket/nobody", headers);
        EXPECT_EQ(status, c.admitted ? 101 : 403);
        if (c.admitted) {
            EXPECT_EQ(client.answer_head(), kAccept101);
        }
    }
}

TEST_F(WebsocketTest, AcceptedHandshakeHasExactlyThreeHeadersWhateverIsOffered) {
    WsClient client(port());
    EXPECT_EQ(client.Handshake("/websocket/nobody", UpgradeHeaders(port()) +
                                                        "Sec-WebSocket-Protocol: chat, superchat\r\n"
                                                        "Sec-WebSocket-Extensions: permessage-deflate\r\n"),
              101);
    EXPECT_EQ(client.answer_head(), kAccept101);
}

TEST_F(WebsocketTest, DataBeforeTheHandshakeCompletesClosesWithoutAnAnswer) {
    WsClient client(port());
    client.SendRaw("GET /websocket/fake-1 HTTP/1.1\r\n" + UpgradeHeaders(port()) + "\r\n\x82\x80\x01\x02\x03\x04");
    EXPECT_TRUE(client.WaitClosed());
    EXPECT_FALSE(client.ReadFrame(std::chrono::milliseconds(10)));
    EXPECT_TRUE(service_->WaitForText("connect websocket error: websocket: client sent data before handshake is complete\n"));
}

TEST_F(WebsocketTest, FailedDeploymentClosesTheUpgradedConnectionWithoutACloseFrame) {
    WsClient client(port());
    EXPECT_EQ(client.Handshake("/websocket/a%20b", UpgradeHeaders(port())), 101);
    EXPECT_FALSE(client.ReadFrame(std::chrono::seconds(3)));
    EXPECT_TRUE(client.WaitClosed());
    EXPECT_TRUE(service_->WaitForText("connect websocket error: not receive okay\n"));
    // The id is decoded before it is used.
    auto requests = fake_->requests();
    EXPECT_NE(std::find_if(requests.begin(), requests.end(),
                           [](const std::string& r) { return r.ends_with(" host:transport:a b"); }),
              requests.end());
}

TEST_F(WebsocketTest, ControlFramesAndProtocolErrors) {
    struct Case {
        std::string name;
        std::uint8_t b0;
        std::string payload;
        bool masked;
        std::uint8_t reply_opcode;
        std::string reply;
    } cases[] = {
        {"ping 125", 0x89, std::string(125, 'p'), true, 0xA, std::string(125, 'p')},
        {"ping 126", 0x89, std::string(126, 'p'), true, 0x8, test::ClosePayload(1002, "len > 125 for control")},
        {"unmasked", 0x82, "hi", false, 0x8, test::ClosePayload(1002, "bad MASK")},
        {"rsv1", 0xC2, "hi", true, 0x8, test::ClosePayload(1002, "RSV1 set")},
        {"bad opcode", 0x83, "hi", true, 0x8, test::ClosePayload(1002, "bad opcode 3")},
        {"everything wrong", 0x79, std::string(126, 'x'), false, 0x8,
         test::ClosePayload(1002, "RSV1 set, RSV2 set, RSV3 set, len > 125 for control, FIN not set on control, bad MASK")},
        {"continuation first", 0x80, "hi", true, 0x8, test::ClosePayload(1002, "continuation after FIN")},
        {"close 1000 with reason", 0x88, test::ClosePayload(1000, "bye"), true, 0x8, test::ClosePayload(1000)},
        {"close 4999", 0x88, test::ClosePayload(4999), true, 0x8, test::ClosePayload(4999)},
        {"close 1-byte", 0x88, "x", true, 0x8, ""},
        {"close empty", 0x88, "", true, 0x8, ""},
        {"close 1004", 0x88, test::ClosePayload(1004), true, 0x8, test::ClosePayload(1002, "bad close code 1004")},
        {"close 1005", 0x88, test::ClosePayload(1005), true, 0x8, test::ClosePayload(1002, "bad close code 1005")},
        {"close 1006", 0x88, test::ClosePayload(1006), true, 0x8, test::ClosePayload(1002, "bad close code 1006")},
        {"close 1014", 0x88, test::ClosePayload(1014), true, 0x8, test::ClosePayload(1002, "bad close code 1014")},
        {"close 1015", 0x88, test::ClosePayload(1015), true, 0x8, test::ClosePayload(1002, "bad close code 1015")},
        {"close 2999", 0x88, test::ClosePayload(2999), true, 0x8, test::ClosePayload(1002, "bad close code 2999")},
        {"close 5000", 0x88, test::ClosePayload(5000), true, 0x8, test::ClosePayload(1002, "bad close code 5000")},
        {"close bad utf8", 0x88, test::ClosePayload(1000, "\xff"), true, 0x8,
         test::ClosePayload(1002, "invalid utf8 payload in close frame")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Stream stream = Open();
        if (!stream.device) continue;
        stream.client->SendFrame(c.b0, c.payload, c.masked);
        auto reply = stream.client->ReadFrame();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->opcode, c.reply_opcode);
        EXPECT_TRUE(reply->fin);
        EXPECT_FALSE(reply->masked);
        EXPECT_EQ(reply->payload, c.reply);
        if (c.reply_opcode == 0x8) {
            // After a close frame the stream ends: the device side and the TCP connection close.
            EXPECT_TRUE(stream.client->WaitClosed());
            EXPECT_TRUE(stream.device->shell->ClosedByClient());
            EXPECT_TRUE(stream.device->video->ClosedByClient());
        } else {
            stream.client->Close();
        }
    }
}

TEST_F(WebsocketTest, CloseFromTheBrowserEndsTheStreamWithItsTwoLogLines) {
    Stream stream = Open();
    ASSERT_TRUE(stream.device);
    // Once the stream runs: a close during the deployment ends the deployment instead.
    const std::string unit("\0\0\0\1\x41zz", 7);
    stream.device->video->Write(unit + unit);
    ASSERT_TRUE(stream.client->ReadFrame());
    const size_t before = service_->Lines("connect websocket error: close websocket").size();
    stream.client->SendFrame(0x88, test::ClosePayload(1000));
    auto echo = stream.client->ReadFrame();
    ASSERT_TRUE(echo);
    EXPECT_EQ(echo->payload, test::ClosePayload(1000));
    EXPECT_TRUE(stream.client->WaitClosed());
    EXPECT_TRUE(stream.device->control->ClosedByClient());
    EXPECT_TRUE(service_->WaitForLines("connect websocket error: close websocket", before + 1));
    EXPECT_EQ(service_->Lines("connect websocket error: close websocket").size(), before + 1);
    EXPECT_TRUE(service_->WaitForText("shell: fake-1 \n"));
}

TEST_F(WebsocketTest, BrowserMessagesReachControlUnchanged) {
    Stream stream = Open();
    ASSERT_TRUE(stream.device);
    std::string big(200000, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 13);
    stream.client->SendMessage(0x2, std::string("binary\x00\x01", 8));
    const std::string expected = std::string("binary\x00\x01", 8) + "text \xff\xfe not utf-8" + "fragmented" + big;
    // Read while writing: the big message does not fit in the sockets' buffers.
    auto received = std::async(std::launch::async, [&] { return stream.device->control->Read(expected.size()); });
    stream.client->SendMessage(0x1, "text \xff\xfe not utf-8");
    stream.client->SendMessage(0x2, "");  // writes nothing, and the stream goes on
    stream.client->SendFrame(0x02, "frag");  // one message in three fragments, a ping between
    stream.client->SendFrame(0x89, "ping");
    stream.client->SendFrame(0x00, "men");
    stream.client->SendFrame(0x80, "ted");
    stream.client->SendMessage(0x2, big);
    EXPECT_TRUE(received.get() == expected);
    auto pong = stream.client->ReadFrame();
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->opcode, 0xA);
    EXPECT_EQ(pong->payload, "ping");
}

TEST_F(WebsocketTest, EachUnitIsOneBinaryMessageInOneFrame) {
    Stream stream = Open();
    ASSERT_TRUE(stream.device);
    const size_t sizes[] = {125, 126, 65535, 65536, 5, 1000000};
    std::string video;
    std::vector<std::string> units;
    for (size_t size : sizes) {
        std::string unit = std::string("\0\0\0\x01", 4) + std::string(size - 4, '\x65');
        units.push_back(unit);
        video += unit;
    }
    video += std::string("\0\0\0\x01", 4);  // the start code that completes the last unit
    // Cut the stream at awkward places, including inside a start code.
    for (size_t at = 0; at < video.size();) {
        size_t n = std::min<size_t>(at % 7 == 0 ? 3 : 70001, video.size() - at);
        stream.device->video->Write(video.substr(at, n));
        at += n;
    }
    const size_t headers[] = {2, 4, 4, 10, 2, 10};
    for (size_t i = 0; i < units.size(); ++i) {
        auto frame = stream.client->ReadFrame();
        ASSERT_TRUE(frame) << i;
        EXPECT_EQ(frame->opcode, 0x2);
        EXPECT_TRUE(frame->fin);
        EXPECT_EQ(frame->header_size, headers[i]) << sizes[i];
        EXPECT_TRUE(frame->payload == units[i]) << "unit " << i << " of " << sizes[i] << " bytes";
    }
    // The unit after the last start code is held back until its end is known: a
    // ping sent now is answered after everything the read that carried it sent.
    stream.client->SendMessage(0x9, "after");
    auto next = stream.client->ReadFrame();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->opcode, 0xA) << "the held unit went out before its end was known";
    EXPECT_EQ(next->payload, "after");
}

TEST_F(WebsocketTest, ABurstOfUnitsToASlowReaderArrivesOneMessageEach) {
    // Far more units than one gather write carries, and more bytes than the
    // socket buffers hold while the browser is not reading: writes end part
    // way through a header or a payload and resume there.
    Stream stream = Open();
    ASSERT_TRUE(stream.device);
    std::string video;
    std::vector<std::string> units;
    for (size_t i = 0; i < 6000; ++i) {
        const size_t size = 5 + (i * 7919) % 2000;
        units.push_back(std::string("\0\0\0\x01", 4) + std::string(size - 4, static_cast<char>('a' + i % 26)));
        video += units.back();
    }
    video += std::string("\0\0\0\x01", 4);
    std::thread device([&] { stream.device->video->Write(video); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (size_t i = 0; i < units.size(); ++i) {
        auto frame = stream.client->ReadFrame();
        ASSERT_TRUE(frame) << i;
        ASSERT_EQ(frame->opcode, 0x2) << i;
        ASSERT_TRUE(frame->payload == units[i]) << "unit " << i << " of " << units[i].size() << " bytes";
    }
    device.join();
}

TEST_F(WebsocketTest, DeviceEndingTheStreamClosesWithoutACloseFrame) {
    for (std::string which : {"shell", "video", "control"}) {
        SCOPED_TRACE(which);
        Stream stream = Open();
        ASSERT_TRUE(stream.device);
        stream.device->video->Write(std::string("\0\0\0\x01\x67\x42\0\0\0\x01\x68", 11));
        auto first = stream.client->ReadFrame();
        ASSERT_TRUE(first);
        EXPECT_EQ(first->payload, std::string("\0\0\0\x01\x67\x42", 6));
        if (which == "shell") stream.device->shell->Close();
        if (which == "video") stream.device->video->Close();
        if (which == "control") {
            // Nothing is read from control; its end shows on the next write to it.
            stream.device->control->Close();
            for (int i = 0; i < 20 && !stream.client->WaitClosed(std::chrono::milliseconds(50)); ++i) {
                stream.client->SendMessage(0x2, "x");
            }
        }
        auto next = stream.client->ReadFrame(std::chrono::seconds(3));
        EXPECT_FALSE(next && next->opcode == 0x8) << "no close frame is sent";
        EXPECT_TRUE(stream.client->WaitClosed());
    }
}

}  // namespace
