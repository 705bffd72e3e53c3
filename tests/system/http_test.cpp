// The service binary over real HTTP: start-up, routing, the envelope and the
// device list against a real ADB server.

#include "tests/support/portable/http_client.hpp"
#include "tests/support/portable/scripted_server.hpp"
#include "tests/support/posix/service.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

namespace {

using test::ChildProcess;
using test::Get;
using test::HttpConnection;
using test::Service;

// A service whose ADB server address refuses connections: the device list
// handler then answers 500, which tells that it ran. The port stays bound,
// not listening, for the whole suite, so that no other test's ADB server
// started meanwhile can take it and answer.
class ServiceTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        closed_adb_ = new test::RefusingPort;
        closed_adb_port_ = closed_adb_->port();
        service_ = new Service({{"ADB_PORT", std::to_string(closed_adb_port_)}});
    }
    static void TearDownTestSuite() {
        delete service_;
        service_ = nullptr;
        delete closed_adb_;
        closed_adb_ = nullptr;
    }
    static unsigned short port() { return service_->port(); }

    static inline Service* service_ = nullptr;
    static inline test::RefusingPort* closed_adb_ = nullptr;
    static inline unsigned short closed_adb_port_ = 0;
};

// The route table itself is tested in process; these rows check that each kind
// of answer reaches the wire as it should.
TEST_F(ServiceTest, RoutesRedirectsAndFixedAnswers) {
    enum Kind { kDevice, kWebsocket, kViewer, kRedirect, kNotFound, kNotAllowed };
    struct Case {
        std::string method, target;
        Kind kind;
        std::string location = "";
    } cases[] = {
        {"GET", "/api/device", kDevice},
        {"GET", "http://example.com/api/device", kDevice},
        {"GET", "/websocket/192.168.1.5:5555", kWebsocket},
        {"GET", "/", kViewer},
        {"GET", "/api//device?x=1", kRedirect, "/api/device?x=1"},
        {"GET", "*", kRedirect, "/%2A"},
        {"GET", "/websocket/a%2Fb", kNotFound},
        {"get", "/api/device", kNotAllowed},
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

// The largest request line and header block, final empty line included.
constexpr size_t kHeaderLimit = 1048576 + 4096;

// GET requests whose request line and header block are exactly `size` bytes,
// laid out in three ways.
std::string OneLongField(size_t size) {
    const std::string head = "GET /x HTTP/1.1\r\nHost: h\r\nX-Big: ";
    return head + std::string(size - head.size() - 4, 'a') + "\r\n\r\n";
}

std::string FieldPerLine(size_t size) {
    std::string block = "GET /x HTTP/1.1\r\nHost: h\r\n";
    for (int i = 0; block.size() + 2 < size; ++i) {
        std::string line = "X-F" + std::to_string(i) + ": ";
        const size_t room = size - 2 - block.size();
        // Lines of 100 bytes; the last takes what is left, or joins its predecessor.
        size_t length = room < 100 + line.size() + 3 ? room : 100;
        if (length < line.size() + 2) {
            block.insert(block.size() - 2, std::string(length, 'b'));
            break;
        }
        block += line + std::string(length - line.size() - 2, 'b') + "\r\n";
    }
    return block + "\r\n";
}

std::string LongRequestLine(size_t size) {
    const std::string tail = " HTTP/1.1\r\nHost: h\r\n\r\n";
    return "GET /" + std::string(size - 5 - tail.size(), 'a') + tail;
}

struct RawOutcome {
    std::vector<int> statuses;  // of every answer, in order
    bool closed = false;
    std::string text;
};

// Sends the bytes in pieces of `piece` bytes (0: one write), then reads until
// the server closes, or until `answers` answers have come and nothing more follows.
RawOutcome SendRaw(unsigned short port, const std::string& bytes, size_t piece, size_t answers) {
    HttpConnection connection(port);
    auto& socket = connection.socket();
    socket.set_option(boost::asio::ip::tcp::no_delay(true));
    if (piece == 0) piece = bytes.size();
    for (size_t at = 0; at < bytes.size(); at += piece) {
        boost::system::error_code ec;
        boost::asio::write(socket, boost::asio::buffer(bytes.data() + at, std::min(piece, bytes.size() - at)), ec);
        if (ec) break;  // the server has refused and closed
    }
    RawOutcome outcome;
    const std::regex status_line("HTTP/1\\.[01] (\\d{3}) ");
    auto count = [&] {
        outcome.statuses.clear();
        for (std::sregex_iterator it(outcome.text.begin(), outcome.text.end(), status_line), end; it != end; ++it) {
            outcome.statuses.push_back(std::stoi((*it)[1]));
        }
        return outcome.statuses.size();
    };
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    char chunk[65536];
    while (std::chrono::steady_clock::now() < deadline) {
        // Once the expected answers are in, a short wait shows whether more follow.
        const auto until = count() >= answers ? std::min(deadline, std::chrono::steady_clock::now() +
                                                                       std::chrono::milliseconds(300))
                                              : deadline;
        auto got = test::PollRead(socket, chunk, until);
        if (!got) {
            outcome.closed = true;
            break;
        }
        if (*got == 0) break;
        outcome.text.append(chunk, *got);
    }
    count();
    return outcome;
}

TEST_F(ServiceTest, HostileRequestsGetTheRightAnswerAndTheServiceStaysUp) {
    const std::string chunked = "POST /x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::string smuggled = "GET /api/device HTTP/1.1\r\nHost: h\r\n\r\n";
    auto with_coding = [&](const std::string& fields) {
        return "POST /x HTTP/1.1\r\nHost: h\r\n" + fields + "\r\n" + smuggled;
    };
    std::string pipelined;
    for (int i = 0; i < 200; ++i) pipelined += "GET /x HTTP/1.1\r\nHost: h\r\n\r\n";
    struct Case {
        std::string name;
        std::string bytes;
        std::vector<int> statuses;  // every answer the connection gets
        bool closed;
        std::vector<size_t> pieces = {0};  // ways to cut the bytes into writes
    } cases[] = {
        // The 431 boundary, exact however the block is laid out and cut.
        {"one long field at the limit", OneLongField(kHeaderLimit), {404}, false, {0, 97}},
        {"one long field a byte over", OneLongField(kHeaderLimit + 1), {431}, true, {0, 97}},
        {"a field per line at the limit", FieldPerLine(kHeaderLimit), {404}, false, {0, 97}},
        {"a field per line a byte over", FieldPerLine(kHeaderLimit + 1), {431}, true, {0, 97}},
        {"a long request line at the limit", LongRequestLine(kHeaderLimit), {404}, false, {0, 1460}},
        {"a long request line a byte over", LongRequestLine(kHeaderLimit + 1), {431}, true, {0, 1460}},
        {"no end of the header at all", "GET /x HTTP/1.1\r\nX: " + std::string(2 * kHeaderLimit, 'a'), {431}, true},
        // "^" is a token character: a field named "^onnection" is not Connection.
        {"a field named ^onnection does not close", "GET /x HTTP/1.1\r\nHost: h\r\n^onnection: close\r\n\r\n"
                                                    "GET /x HTTP/1.1\r\nHost: h\r\n\r\n", {404, 404}, false},
        // Chunked bodies: every line that is buffered has a cap.
        {"a chunk extension that never ends", chunked + "1;" + std::string(20000, 'e'), {400}, true},
        {"a chunk size of 5000 digits", chunked + std::string(4999, '0') + "1\r\na\r\n0\r\n\r\n", {400}, true},
        {"a chunk size past 64 bits", chunked + "1ffffffffffffffff\r\n", {400}, true},
        {"trailers over 64 KiB", chunked + "0\r\nX-T: " + std::string(70000, 't') + "\r\n\r\n", {431}, true},
        {"a chunk without its CRLF", chunked + "3\r\nabcX\r\n0\r\n\r\n", {400}, true},
        {"a bare LF after the chunk size", chunked + "3\nabc\r\n0\r\n\r\n", {400}, true},
        {"a chunked body a byte at a time", chunked + "5;name=\"v\"\r\nhello\r\n0\r\nX-T: 1\r\n\r\n" + smuggled,
         {404, 500}, false, {1}},
        {"an empty chunked body a byte at a time", chunked + "0\r\n\r\n", {404}, false, {1}},
        {"200 pipelined requests", pipelined, std::vector<int>(200, 404), false, {0, 7}},
        // Transfer codings that do not end in chunked: the body is not a request.
        {"xchunked", with_coding("Transfer-Encoding: xchunked\r\n"), {400}, true},
        {"chunked, gzip", with_coding("Transfer-Encoding: chunked, gzip\r\n"), {400}, true},
        {"identity", with_coding("Transfer-Encoding: identity\r\n"), {400}, true},
        {"chunked twice", with_coding("Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n"), {400}, true},
        {"chunked, chunked", with_coding("Transfer-Encoding: chunked, chunked\r\n"), {400}, true},
        {"gzip with a length", with_coding("Transfer-Encoding: gzip\r\nContent-Length: 0\r\n"), {400}, true},
        {"a length, then chunked", with_coding("Content-Length: 3\r\nTransfer-Encoding: chunked\r\n"), {400}, true},
        {"chunked, then a length", with_coding("Transfer-Encoding: chunked\r\nContent-Length: 3\r\n"), {400}, true},
        {"chunked in HTTP/1.0", "POST /x HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", {400}, true},
        {"two different lengths", with_coding("Content-Length: 5, 6\r\n"), {400}, true},
        {"gzip, then chunked", "POST /x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip,chunked\r\n\r\n0\r\n\r\n" +
                                    smuggled, {404, 500}, false},
        // Targets that would trip a library assertion in a debug build.
        {"a scheme and a bracket", "GET p:] HTTP/1.1\r\nHost: h\r\n\r\n", {400}, true},
        {"an unclosed IPv6 literal", "GET http://[::1/x HTTP/1.1\r\nHost: h\r\n\r\n", {400}, true},
        {"a bad IPv6 literal", "GET http://[1:2:3:4:5:6:7:8:9]/x HTTP/1.1\r\nHost: h\r\n\r\n", {400}, true},
        {"an absolute target", "GET http://[::1]:8/api/device?q HTTP/1.1\r\nHost: h\r\n\r\n", {500}, false},
    };
    for (const Case& c : cases) {
        for (size_t piece : c.pieces) {
            SCOPED_TRACE(c.name + (piece ? ", in writes of " + std::to_string(piece) + " bytes" : ", in one write"));
            RawOutcome outcome = SendRaw(port(), c.bytes, piece, c.statuses.size());
            EXPECT_EQ(outcome.statuses, c.statuses) << outcome.text.substr(0, 300);
            EXPECT_EQ(outcome.closed, c.closed);
            EXPECT_EQ(Get(port(), "/nothing").status, 404) << "the service must still answer";
        }
    }
}

// The go-ahead comes only when a handler asks for the body (the upload
// routes' tests show that side); a request answered without it never gets
// one, and its connection closes, since its body may still come.
TEST_F(ServiceTest, ExpectContinueIsNotSentForARequestAnsweredWithoutItsBody) {
    for (const std::string& framing : {std::string("Content-Length: 5\r\n"), std::string("Transfer-Encoding: chunked\r\n")}) {
        SCOPED_TRACE(framing);
        HttpConnection connection(port());
        connection.Send("POST /api/device HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\n" + framing + "\r\n");
        const auto answer = connection.Receive();
        EXPECT_EQ(answer.status, 405);
        EXPECT_EQ(answer.Header("connection"), "close");
        EXPECT_TRUE(connection.ClosedByServer());
    }
    // A short body that comes along is read past, and the connection goes on.
    HttpConnection connection(port());
    EXPECT_EQ(connection.Exchange("POST /api/device HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello").status, 405);
    EXPECT_EQ(connection.Exchange("POST /api/device HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
                                  "5\r\nhello\r\n0\r\n\r\n").status,
              405);
    // No go-ahead where no body is coming, nor in HTTP/1.0.
    EXPECT_EQ(connection.Exchange("GET /x HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\n\r\n").status, 404);
    EXPECT_EQ(connection.Exchange("POST /x HTTP/1.0\r\nConnection: keep-alive\r\nExpect: 100-continue\r\n"
                                  "Content-Length: 5\r\n\r\nhello").status,
              404);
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

TEST(ServiceStart, AStreamCapThatIsNotANumberStopsTheServiceBeforeItListens) {
    ChildProcess service(test::ServiceCommand(), {{"SERVER_ADDRESS", "127.0.0.1:0"}, {"STREAM_MAX_BIT_RATE", "8M"}});
    service.SetStopSignal(test::ServiceStopSignal());
    EXPECT_EQ(service.Wait(std::chrono::seconds(20)), 1);
    EXPECT_EQ(service.Stdout(), "");
    EXPECT_EQ(service.Stderr(), "STREAM_MAX_BIT_RATE must be a whole number from 100000 to 100000000, not \"8M\"\n");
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

std::string ProcLimit(pid_t pid, const std::string& name) {
    std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
    for (std::string line; std::getline(limits, line);) {
        if (line.rfind(name, 0) == 0) return line;
    }
    return "";
}

TEST(ServiceStart, RaisesItsDescriptorLimitToTheHardLimit) {
    if (test::ServiceIsWindows()) GTEST_SKIP() << "POSIX only: Windows has no descriptor limit to raise or run out of";
    Service service(test::Launcher{{"prlimit", "--nofile=256:4096", "--"}}, {});
    EXPECT_EQ(Get(service.port(), "/nothing").status, 404);
    std::istringstream line(ProcLimit(service.process().pid(), "Max open files"));
    std::string max, open, files, soft, hard;
    line >> max >> open >> files >> soft >> hard;
    EXPECT_EQ(soft, "4096");
    EXPECT_EQ(hard, "4096");
}

TEST(ServiceStart, ANameThisServiceDoesNotKnowGets421OnEveryRoute) {
    // As a page would send them once its own name resolves to this machine.
    Service service({{"ADB_PORT", std::to_string(test::FreePort())}, {"ALLOWED_HOSTS", "lab.test"}});
    const std::string port = std::to_string(service.port());
    const std::string rebound = "Host: rebind.attacker.example:" + port +
                                "\r\nOrigin: http://rebind.attacker.example:" + port + "\r\n";
    const std::string upgrade = "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
    for (const std::string target : {"/", "/api/device", "/websocket/emulator-5554", "/nothing"}) {
        HttpConnection client(service.port());
        const auto answer = client.Exchange("GET " + target + " HTTP/1.1\r\n" + rebound + upgrade + "\r\n");
        EXPECT_EQ(answer.status, 421) << target;
        EXPECT_NE(answer.body.find("ALLOWED_HOSTS"), std::string::npos) << answer.body;
    }
    EXPECT_EQ(service.Lines("address:").size(), 0u) << "nothing was deployed";
    for (const std::string host : {"localhost", "127.0.0.1", "[::1]", "LAB.test"}) {
        HttpConnection client(service.port());
        const auto answer = client.Exchange("GET /api/device HTTP/1.1\r\nHost: " + host + ":" + port + "\r\n\r\n");
        EXPECT_EQ(answer.status, 500) << host << ": the device list ran (and found no ADB server)";
    }
}

TEST(ServiceStart, AnAcceptThatFailsForItsOneConnectionDoesNotStopServing) {
    if (test::ServiceIsWindows()) GTEST_SKIP() << "Linux only: preloads a library into the service";
    for (const std::string error : {"ENETUNREACH", "EPROTO", "EHOSTUNREACH"}) {
        const unsigned short client_port = test::FreePort();
        const std::string fault = std::to_string(client_port) + ":" + error;
        Service service({{"LD_PRELOAD", RELAY_ACCEPT_FAULT_LIBRARY}, {"RELAY_ACCEPT_FAULT", fault}});
        EXPECT_EQ(Get(service.port(), "/nothing").status, 404) << fault;
        // The connection from that port: its accept fails, and the kernel drops it.
        boost::asio::io_context io;
        boost::asio::ip::tcp::socket dropped(io);
        dropped.open(boost::asio::ip::tcp::v4());
        dropped.set_option(boost::asio::socket_base::reuse_address(true));
        dropped.bind({boost::asio::ip::address_v4::loopback(), client_port});
        dropped.connect({boost::asio::ip::address_v4::loopback(), service.port()});
        char byte;
        boost::system::error_code ec;
        dropped.read_some(boost::asio::buffer(&byte, 1), ec);
        EXPECT_TRUE(ec) << fault << ": the dropped connection ended";
        EXPECT_EQ(Get(service.port(), "/nothing").status, 404) << fault << ": still serving";
        EXPECT_EQ(service.process().Stderr(), "") << fault;
    }
}

TEST(ServiceStart, ClientsResettingBeforeTheAcceptDoNotStopServing) {
    Service service;
    for (int i = 0; i < 200; ++i) {
        HttpConnection gone(service.port());
        gone.socket().set_option(boost::asio::socket_base::linger(true, 0));
        gone.socket().close();
    }
    EXPECT_EQ(Get(service.port(), "/nothing").status, 404);
    EXPECT_EQ(service.process().Stderr(), "");
}

// Whether this build runs under the sanitizers (the service is built alike).
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

TEST(ServiceStart, AnswersAgainOnceDescriptorsFreeUp) {
    if (test::ServiceIsWindows()) GTEST_SKIP() << "POSIX only: Windows has no descriptor limit to raise or run out of";
    // UBSan checks a virtual call's target by writing it to a pipe, and reports a
    // false fault when the process has no descriptor left for one.
    if (kSanitized) GTEST_SKIP() << "the sanitizers' own checks need descriptors, which this test takes away";
    // Soft and hard limit alike: the service cannot raise it, and runs out.
    Service service(test::Launcher{{"prlimit", "--nofile=48:48", "--"}}, {});
    std::vector<std::unique_ptr<HttpConnection>> idle;
    for (int i = 0; i < 60; ++i) idle.push_back(std::make_unique<HttpConnection>(service.port()));
    auto stderr_has = [&](const std::string& text) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (service.process().Stderr().find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    };
    ASSERT_TRUE(stderr_has("http: Accept error: Too many open files; retrying\n")) << service.process().Stderr();

    // A client behind the idle ones waits in the listen queue...
    HttpConnection waiting(service.port());
    waiting.Send("GET /x HTTP/1.1\r\nHost: h\r\n\r\n");
    char chunk[4096];
    EXPECT_EQ(test::PollRead(waiting.socket(), chunk,
                             std::chrono::steady_clock::now() + std::chrono::milliseconds(500)).value_or(1), 0u);
    // ...and is answered once they go.
    idle.clear();
    std::string answer;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (answer.find("\r\n\r\n") == std::string::npos) {
        auto got = test::PollRead(waiting.socket(), chunk, deadline);
        if (!got || *got == 0) break;
        answer.append(chunk, *got);
    }
    EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 404") << answer;
    EXPECT_TRUE(stderr_has("http: accepting again after ")) << service.process().Stderr();
    // One line for the whole spell, however often the accept was retried (the
    // backlog of closed clients taken after it may begin another spell).
    const std::string all = service.process().Stderr();
    const std::string errors = all.substr(0, all.find("http: accepting again after "));
    size_t count = 0;
    for (size_t at = errors.find("Accept error"); at != std::string::npos; at = errors.find("Accept error", at + 1)) ++count;
    EXPECT_EQ(count, 1u) << errors;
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
    answer = Get(service.port(), "/api/device/detail");
    EXPECT_EQ(answer.body, "{\"Status\":200,\"Code\":\"200000\",\"Message\":\"Success\",\"Data\":[]}\n");

    const test::RefusingPort refusing;
    const unsigned short closed = refusing.port();
    Service orphan({{"ADB_PORT", std::to_string(closed)}});
    answer = Get(orphan.port(), "/api/device");
    EXPECT_EQ(answer.status, 500);
    EXPECT_NE(answer.body.find("127.0.0.1:" + std::to_string(closed)), std::string::npos) << answer.body;
    EXPECT_TRUE(answer.body.ends_with(",\"Data\":null}\n"));
    answer = Get(orphan.port(), "/api/device/detail");
    EXPECT_EQ(answer.status, 500);
    EXPECT_TRUE(answer.body.ends_with(",\"Data\":null}\n"));
}

TEST(DeviceListWithAdb, DetailNamesTheModelAndLeavesTheShortListAsItWas) {
    test::AdbServer adb;
    test::SimulatedDevice device(adb);
    Service service({{"ADB_PORT", std::to_string(adb.port())}});
    auto answer = Get(service.port(), "/api/device");
    EXPECT_EQ(answer.body, "{\"Status\":200,\"Code\":\"200000\",\"Message\":\"Success\",\"Data\":[{\"Id\":\"" +
                               device.serial() + "\",\"Type\":\"device\"}]}\n");
    answer = Get(service.port(), "/api/device/detail");
    EXPECT_EQ(answer.status, 200);
    const auto body = nlohmann::json::parse(answer.body);
    ASSERT_EQ(body["Data"].size(), 1u) << answer.body;
    const auto& listed = body["Data"][0];
    EXPECT_EQ(listed["Id"], device.serial());
    EXPECT_EQ(listed["Type"], "device");
    EXPECT_EQ(listed["Model"], "SimPhone");
    EXPECT_EQ(listed["Product"], "adbsim");
    EXPECT_NE(listed["TransportId"], "");
}

}  // namespace
