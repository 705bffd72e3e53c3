// The service binary over real HTTP: start-up, routing, the envelope and the
// device list against a real ADB server.

#include "tests/support/portable/http_client.hpp"
#include "tests/support/portable/scripted_server.hpp"
#include "tests/support/posix/service.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

namespace {

using test::ChildProcess;
using test::Get;
using test::HttpConnection;
using test::Service;

// A service whose ADB server address refuses connections: the device list
// handler then answers 500, which tells that it ran.
class ServiceTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        closed_adb_port_ = test::FreePort();
        service_ = new Service({{"ADB_PORT", std::to_string(closed_adb_port_)}});
    }
    static void TearDownTestSuite() {
        delete service_;
        service_ = nullptr;
    }
    static unsigned short port() { return service_->port(); }

    static inline Service* service_ = nullptr;
    static inline unsigned short closed_adb_port_ = 0;
};

TEST_F(ServiceTest, RoutesRedirectsAndFixedAnswers) {
    enum Kind { kDevice, kWebsocket, kViewer, kRedirect, kNotFound, kNotAllowed };
    struct Case {
        std::string method, target;
        Kind kind;
        std::string location = "";
    } cases[] = {
        {"GET", "/api/device", kDevice},
        {"GET", "/api/device?x=1", kDevice},
        {"GET", "/api%2Fdevice", kDevice},
        {"GET", "/api/device/", kNotFound},
        {"GET", "/api/devices", kNotFound},
        {"GET", "/api/device/x", kNotFound},
        {"GET", "/API/DEVICE", kNotFound},
        {"GET", "//api/device", kRedirect, "/api/device"},
        {"GET", "/api/../api/device", kRedirect, "/api/device"},
        {"GET", "/api//device?x=1", kRedirect, "/api/device?x=1"},
        {"GET", "/api/device/.", kRedirect, "/api/device"},
        {"GET", "/api/device/./", kRedirect, "/api/device/"},
        {"POST", "//api/device", kRedirect, "/api/device"},
        {"GET", "/a/%2e%2e/api/device", kRedirect, "/api/device"},
        {"GET", "/x/../a%20b", kRedirect, "/a%20b"},
        {"GET", "/x/../a!b", kRedirect, "/a%21b"},
        {"GET", "/..", kRedirect, "/"},
        {"GET", "/x?", kNotFound},
        {"GET", "/x/..?", kRedirect, "/?"},
        {"POST", "/api/device", kNotAllowed},
        {"PUT", "/api/device", kNotAllowed},
        {"DELETE", "/api/device", kNotAllowed},
        {"OPTIONS", "/api/device", kNotAllowed},
        {"get", "/api/device", kNotAllowed},
        {"POST", "/websocket/x", kNotAllowed},
        {"get", "/websocket/x", kNotAllowed},
        {"GET", "/websocket/x", kWebsocket},
        {"GET", "/websocket/emulator-5554", kWebsocket},
        {"GET", "/websocket/192.168.1.5:5555", kWebsocket},
        {"GET", "/websocket/a%20b", kWebsocket},
        {"GET", "/websocket/a%2Fb", kNotFound},
        {"GET", "/websocket", kNotFound},
        {"GET", "/websocket/", kNotFound},
        {"GET", "/websocket/a/b", kNotFound},
        {"GET", "/websocket/a/", kNotFound},
        {"GET", "/websocket/./a", kRedirect, "/websocket/a"},
        {"GET", "/", kViewer},
        {"GET", "/index.html", kNotFound},
        {"GET", "*", kRedirect, "/%2A"},
        {"GET", "http://example.com/api/device", kDevice},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target);
        HttpConnection connection(port());
        auto answer = connection.Exchange(c.method + " " + c.target + " HTTP/1.1\r\nHost: h\r\n\r\n");
        switch (c.kind) {
            case kDevice:
                EXPECT_EQ(answer.status, 500);
                EXPECT_EQ(answer.Header("content-type"), "application/json");
                break;
            case kWebsocket:
                EXPECT_TRUE(answer.status != 301 && answer.status != 404 && answer.status != 405) << answer.status;
                break;
            case kViewer:
                EXPECT_EQ(answer.status, 200);
                EXPECT_EQ(answer.Header("content-type"), "text/html; charset=utf-8");
                break;
            case kRedirect:
                EXPECT_EQ(answer.status, 301);
                EXPECT_EQ(answer.Header("location"), c.location);
                EXPECT_EQ(answer.body, "");
                break;
            case kNotFound:
                EXPECT_EQ(answer.status, 404);
                EXPECT_EQ(answer.body, "404 page not found\n");
                EXPECT_EQ(answer.Header("content-type"), "text/plain; charset=utf-8");
                EXPECT_EQ(answer.Header("x-content-type-options"), "nosniff");
                break;
            case kNotAllowed:
                EXPECT_EQ(answer.status, 405);
                EXPECT_EQ(answer.body, "");
                EXPECT_FALSE(answer.Has("allow"));
                break;
        }
        if (c.kind != kDevice) {
            EXPECT_FALSE(answer.Has("access-control-allow-origin"));
        }
    }
}

TEST_F(ServiceTest, HeadGetsTheFixedAnswerWithoutABody) {
    HttpConnection connection(port());
    auto answer = connection.Exchange("HEAD /api/device HTTP/1.1\r\nHost: h\r\n\r\n", true);
    EXPECT_EQ(answer.status, 405);
    // The connection is still in step: a second request on it works.
    EXPECT_EQ(connection.Exchange("GET /nothing HTTP/1.1\r\nHost: h\r\n\r\n").status, 404);
}

TEST_F(ServiceTest, OptionsStarIsAnsweredByTheServer) {
    HttpConnection connection(port());
    auto answer = connection.Exchange("OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, "");
}

TEST_F(ServiceTest, UnparsableRequestsGet400AndTheConnectionCloses) {
    const std::string requests[] = {
        "GET /api%zzdevice HTTP/1.1\r\nHost: h\r\n\r\n",
        "GET /api/device% HTTP/1.1\r\nHost: h\r\n\r\n",
        "GET /websocket/%4 HTTP/1.1\r\nHost: h\r\n\r\n",
        "GET /api/device HTTP/1.1\r\n\r\n",  // HTTP/1.1 requires Host
        "GET /api/device HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",
        "GET api/device HTTP/1.1\r\nHost: h\r\n\r\n",
        "GET /a b HTTP/1.1\r\nHost: h\r\n\r\n",
        "GET /api/device HTTP/1.1\r\nBad Header\r\n\r\n",
        "GET /api/device HTTQ/1.1\r\nHost: h\r\n\r\n",
    };
    for (const std::string& request : requests) {
        SCOPED_TRACE(request);
        HttpConnection connection(port());
        auto answer = connection.Exchange(request);
        EXPECT_EQ(answer.status, 400);
        EXPECT_TRUE(connection.ClosedByServer());
    }
}

TEST_F(ServiceTest, OversizedHeadersGet431AndTheServiceStaysUp) {
    struct Case {
        std::string name;
        std::string header_block;
        int status;
    } cases[] = {
        {"block just over the limit", "X-Big: " + std::string(1048576 + 4096, 'a') + "\r\n", 431},
        // A long field is only part of the block: nothing limits it below the block's own limit.
        {"one field of 65536 bytes", "X-Big: " + std::string(65536, 'a') + "\r\n", 404},
        {"a field name of 65536 bytes", std::string(65536, 'n') + ": v\r\n", 404},
        {"one field of 1,000,000 bytes", "X-Big: " + std::string(1000000, 'a') + "\r\n", 404},
        {"many fields under the limit", [] {
             std::string block;
             for (int i = 0; i < 30; ++i) block += "X-F" + std::to_string(i) + ": " + std::string(30000, 'b') + "\r\n";
             return block;
         }(), 404},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HttpConnection connection(port());
        auto answer = connection.Exchange("GET /nothing HTTP/1.1\r\nHost: h\r\n" + c.header_block + "\r\n");
        EXPECT_EQ(answer.status, c.status);
        if (c.status == 431) {
            EXPECT_TRUE(connection.ClosedByServer());
        }
        EXPECT_EQ(Get(port(), "/nothing").status, 404) << "the service must still answer";
    }
}

TEST_F(ServiceTest, KeepAliveFollowsTheProtocolVersion) {
    {
        HttpConnection connection(port());
        for (int i = 0; i < 3; ++i) EXPECT_EQ(connection.Exchange("GET /x HTTP/1.1\r\nHost: h\r\n\r\n").status, 404);
        // Pipelined requests are answered in order.
        connection.Send("GET /a HTTP/1.1\r\nHost: h\r\n\r\nPOST /api/device HTTP/1.1\r\nHost: h\r\n\r\n");
        EXPECT_EQ(connection.Receive().status, 404);
        EXPECT_EQ(connection.Receive().status, 405);
    }
    {
        HttpConnection connection(port());
        auto answer = connection.Exchange("GET /x HTTP/1.0\r\n\r\n");
        EXPECT_EQ(answer.status, 404);
        EXPECT_EQ(answer.version, "HTTP/1.0");
        EXPECT_TRUE(connection.ClosedByServer());
    }
    {
        HttpConnection connection(port());
        EXPECT_EQ(connection.Exchange("GET /x HTTP/1.0\r\nConnection: keep-alive\r\n\r\n").status, 404);
        EXPECT_EQ(connection.Exchange("GET /y HTTP/1.0\r\nConnection: keep-alive\r\n\r\n").status, 404);
    }
    {
        HttpConnection connection(port());
        EXPECT_EQ(connection.Exchange("GET /x HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n").status, 404);
        EXPECT_TRUE(connection.ClosedByServer());
    }
    {
        // An idle client is not disconnected.
        HttpConnection connection(port());
        EXPECT_FALSE(connection.ClosedByServer(std::chrono::milliseconds(1500)));
        EXPECT_EQ(connection.Exchange("GET /x HTTP/1.1\r\nHost: h\r\n\r\n").status, 404);
    }
    {
        // A request body is read past, so the next request on the connection is seen.
        HttpConnection connection(port());
        EXPECT_EQ(connection.Exchange("POST /api/device HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello").status,
                  405);
        EXPECT_EQ(connection.Exchange("POST /x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
                                      "3\r\nabc\r\n0\r\n\r\n").status,
                  404);
        EXPECT_EQ(connection.Exchange("GET /y HTTP/1.1\r\nHost: h\r\n\r\n").status, 404);
    }
}

TEST_F(ServiceTest, EnvelopeCarriesTheConnectErrorWithBothHeaders) {
    auto answer = Get(port(), "/api/device?anything=1");
    EXPECT_EQ(answer.status, 500);
    EXPECT_EQ(answer.Header("content-type"), "application/json");
    EXPECT_EQ(answer.Header("access-control-allow-origin"), "*");
    const std::string prefix = "{\"Status\":500,\"Code\":\"500000\",\"Message\":\"dial tcp 127.0.0.1:" +
                               std::to_string(closed_adb_port_) + ": ";
    EXPECT_EQ(answer.body.substr(0, prefix.size()), prefix) << answer.body;
    EXPECT_TRUE(answer.body.ends_with("\",\"Data\":null}\n")) << answer.body;
}

TEST(ServiceStart, ListenLineIsWrittenExactlyOnce) {
    unsigned short port = test::FreePort();
    Service service({{"SERVER_ADDRESS", "127.0.0.1:" + std::to_string(port)}});
    const std::string line = "listen 127.0.0.1:" + std::to_string(port) + "...\n";
    // The port answers as soon as the line is written, which may be before the test has read it.
    EXPECT_TRUE(service.WaitForText(line));
    EXPECT_EQ(service.Stdout(), line);
}

TEST(ServiceStart, FailedListenIsReportedOnStandardErrorWithStatus1) {
    boost::asio::io_context context;
    boost::asio::ip::tcp::acceptor taken(context, {boost::asio::ip::address_v4::loopback(), 0});
    const std::string busy = "127.0.0.1:" + std::to_string(taken.local_endpoint().port());
    for (std::string address : {busy, std::string("localhost"), std::string("127.0.0.1:99999"),
                                std::string("no-such-host.invalid:8000")}) {
        SCOPED_TRACE(address);
        ChildProcess service(test::ServiceCommand(), {{"SERVER_ADDRESS", address}});
        service.SetStopSignal(test::ServiceStopSignal());
        EXPECT_EQ(service.Wait(std::chrono::seconds(20)), 1);
        EXPECT_EQ(service.Stdout(), "listen " + address + "...\n");
        std::string error = service.Stderr();
        EXPECT_NE(error.find(address), std::string::npos) << error;
        EXPECT_EQ(std::count(error.begin(), error.end(), '\n'), 1) << error;
    }
}

TEST(ServiceStart, ABusyPortIsReportedWithAReadableReason) {
    // Each platform words it its own way; none may fall back to a bare error number.
    boost::asio::io_context context;
    boost::asio::ip::tcp::acceptor taken(context, {boost::asio::ip::address_v4::loopback(), 0});
    const std::string address = "127.0.0.1:" + std::to_string(taken.local_endpoint().port());
    ChildProcess service(test::ServiceCommand(), {{"SERVER_ADDRESS", address}});
    service.SetStopSignal(test::ServiceStopSignal());
    EXPECT_EQ(service.Wait(std::chrono::seconds(20)), 1);
    const std::string error = service.Stderr();
    const std::string prefix = "listen tcp " + address + ": bind: ";
    ASSERT_EQ(error.substr(0, prefix.size()), prefix) << error;
    const std::string reason = error.substr(prefix.size(), error.find('\n') - prefix.size());
    EXPECT_GE(reason.size(), 10u) << error;
    EXPECT_EQ(reason.find("Unknown error"), std::string::npos) << error;
    EXPECT_EQ(reason.find("10048"), std::string::npos) << error;
    std::string lower = reason;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    EXPECT_TRUE(lower.find("address already in use") != std::string::npos ||
                lower.find("only one usage of each socket address") != std::string::npos)
        << error;
}

TEST(ServiceStart, EnvelopeEscapesHtmlInTheErrorText) {
    Service service({{"ADB_HOST", "<a&b>"}, {"ADB_PORT", "1"}});
    auto answer = Get(service.port(), "/api/device");
    EXPECT_EQ(answer.status, 500);
    EXPECT_NE(answer.body.find("dial tcp \\u003ca\\u0026b\\u003e:1: "), std::string::npos) << answer.body;
    EXPECT_EQ(answer.body.find_first_of("<>&"), std::string::npos) << answer.body;
}

TEST(DeviceListWithAdb, NoDeviceGivesNullDataAndAClosedPortGives500) {
    test::AdbServer adb;
    Service service({{"ADB_PORT", std::to_string(adb.port())}});
    auto answer = Get(service.port(), "/api/device");
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, "{\"Status\":200,\"Code\":\"200000\",\"Message\":\"Success\",\"Data\":null}\n");
    EXPECT_EQ(answer.Header("access-control-allow-origin"), "*");

    const unsigned short closed = test::FreePort();
    Service orphan({{"ADB_PORT", std::to_string(closed)}});
    answer = Get(orphan.port(), "/api/device");
    EXPECT_EQ(answer.status, 500);
    EXPECT_NE(answer.body.find("127.0.0.1:" + std::to_string(closed)), std::string::npos) << answer.body;
    EXPECT_TRUE(answer.body.ends_with(",\"Data\":null}\n"));
}

}  // namespace
