// The HTTP server in process, with short time-outs: slow and idle clients are
// cut off, while a stream taken over by the WebSocket route has no such limit.

#include "app/app.hpp"
#include "app/http/server.hpp"

#include "tests/support/portable/fake_adb.hpp"
#include "tests/support/portable/http_client.hpp"
#include "tests/support/portable/scripted_server.hpp"
#include "tests/support/portable/ws_client.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::HttpConnection;

// The service's routes and server on a thread of their own.
class InProcessService {
public:
    InProcessService(const app::Settings& settings, app::HttpTimeouts timeouts) : routes_(app::Router(settings)) {
        auto acceptor = app::Listen(context_, "127.0.0.1:0");
        EXPECT_TRUE(acceptor);
        acceptor_.emplace(std::move(*acceptor));
        port_ = acceptor_->local_endpoint().port();
        asio::co_spawn(context_,
                       app::RunHttpServer(*acceptor_, routes_, [this] { return asio::make_strand(context_); }, timeouts),
                       asio::detached);
        thread_ = std::thread([this] { context_.run(); });
    }
    ~InProcessService() {
        context_.stop();
        thread_.join();
    }
    unsigned short port() const { return port_; }

private:
    app::RouteTable routes_;
    asio::io_context context_;
    std::optional<asio::ip::tcp::acceptor> acceptor_;
    unsigned short port_ = 0;
    std::thread thread_;
};

TEST(HttpServer, SlowAndIdleConnectionsAreClosedButStreamsAreNot) {
    // Every limit a hundredth of the service's own: 0.6 s for a header, 1.2 s idle.
    const app::HttpTimeouts timeouts{1200ms, 600ms, 1s};
    const std::filesystem::path server_file =
        std::filesystem::temp_directory_path() / ("relay-server-test-" + std::to_string(test::FreePort()));
    std::ofstream(server_file) << "not really a server";
    test::FakeAdb fake;
    app::Settings settings;
    settings.AdbPort = std::to_string(fake.port());
    settings.AllowedHosts = "h";
    settings.ScrcpyServerSource = server_file.string();
    InProcessService service(settings, timeouts);

    test::WsClient client(service.port());
    ASSERT_EQ(client.Handshake("/websocket/fake-1", test::UpgradeHeaders(service.port())), 101);
    auto device = fake.WaitLaunch();
    ASSERT_TRUE(device);

    HttpConnection idle(service.port());  // never sends a byte
    HttpConnection served(service.port());  // idle after one request
    EXPECT_EQ(served.Exchange("GET /x HTTP/1.1\r\nHost: h\r\n\r\n").status, 404);
    HttpConnection half_body(service.port());  // its body stops half way
    half_body.Send("POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nhello");

    // A header sent a byte every 30 ms is cut off 0.6 s after its first byte,
    // although bytes keep coming.
    HttpConnection slow(service.port());
    const std::string header = "GET /x HTTP/1.1\r\nHost: h\r\nX-Slow: " + std::string(100, 's') + "\r\n\r\n";
    std::string slow_answer;
    bool slow_closed = false;
    for (size_t i = 0; i < header.size() && !slow_closed; ++i) {
        boost::system::error_code ec;
        asio::write(slow.socket(), asio::buffer(header.data() + i, 1), ec);
        char chunk[4096];
        const auto until = std::chrono::steady_clock::now() + 30ms;
        for (;;) {
            auto got = test::PollRead(slow.socket(), chunk, until);
            if (!got) slow_closed = true;
            if (!got || *got == 0) break;
            slow_answer.append(chunk, *got);
        }
    }
    EXPECT_TRUE(slow_closed);
    EXPECT_EQ(slow_answer.substr(0, 12), "HTTP/1.1 408") << slow_answer;

    // Connections with nothing to say are closed without an answer; a request
    // cut short gets 408.
    for (auto* connection : {&idle, &served, &half_body}) {
        std::string text;
        EXPECT_TRUE(test::ReadUntilClosed(connection->socket(), 10s, &text));
        EXPECT_EQ(text.substr(0, 12), connection == &half_body ? "HTTP/1.1 408" : "") << text;
    }

    // The stream was as quiet all along, and still runs both ways.
    device->video->Write(std::string("\0\0\0\x01\x67\x42\0\0\0\x01", 10));
    auto unit = client.ReadFrame();
    ASSERT_TRUE(unit);
    EXPECT_EQ(unit->payload, std::string("\0\0\0\x01\x67\x42", 6));
    client.SendMessage(0x2, "still here");
    EXPECT_EQ(device->control->Read(10), "still here");
    client.Close();
    std::filesystem::remove(server_file);
}

}  // namespace
