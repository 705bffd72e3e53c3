#include "app/scrcpy/scrcpy_service.hpp"
#include "app/scrcpy/device_locks.hpp"

#include "tests/support/portable/fake_adb.hpp"
#include "tests/support/portable/run.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using app::scrcpy::ScrcpyService;
using app::scrcpy::Server;
using asio::awaitable;
using test::FakeAdb;
using test::RunTask;

const std::string kDefaultCommand =
    "CLASSPATH=/data/local/tmp/scrcpy-server app_process / com.genymobile.scrcpy.Server 2.4 log_level=info "
    "max_size=480 video_bit_rate=4000000 max_fps=1 send_frame_meta=false control=true audio=false cleanup=false "
    "show_touches=false stay_awake=true raw_stream=true cleanup=false scid=00000032";

class DeployTest : public ::testing::Test {
protected:
    void SetUp() override {
        source_ = fs::temp_directory_path() /
                  ("scrcpy-server-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
        std::ofstream(source_, std::ios::binary) << std::string(10000, 's');
    }
    void TearDown() override { fs::remove(source_); }

    app::Settings SettingsFor(const FakeAdb& fake) const {
        app::Settings settings;
        settings.AdbPort = std::to_string(fake.port());
        settings.ScrcpyServerSource = source_.string();
        return settings;
    }

    // Opens a listener and deploys; the scenario gets the outcome while the
    // listener and connections are still open.
    template <class Check>
    void Deploy(const app::Settings& settings, const std::string& serial, Check check,
                std::chrono::milliseconds connect_timeout = std::chrono::seconds(10),
                std::chrono::milliseconds deploy_timeout = std::chrono::seconds(30)) {
        ScrcpyService service(settings, connect_timeout, deploy_timeout);
        auto body = [&]() -> awaitable<void> {
            auto listener = co_await service.OpenListener();
            EXPECT_TRUE(listener);
            if (!listener) co_return;
            auto server = co_await service.DeployReverse(serial, *listener);
            co_await check(server, *listener);
        };
        RunTask(body());
    }

    fs::path source_;
};

std::string ReadSome(app::scrcpy::Socket& socket, size_t n) {
    std::string data(n, '\0');
    asio::read(socket, asio::buffer(data));
    return data;
}

TEST_F(DeployTest, FullDeploymentReturnsTheThreeConnectionsInOrder) {
    FakeAdb fake;
    std::unique_ptr<FakeAdb::Launch> launch;
    Deploy(SettingsFor(fake), "fake-1", [&](app::util::Result<Server>& server, app::scrcpy::Listener& listener) -> awaitable<void> {
        EXPECT_TRUE(server) << (server ? "" : server.error().Message);
        if (!server) co_return;
        launch = fake.WaitLaunch();
        EXPECT_TRUE(launch);
        if (!launch) co_return;
        const auto port = listener.Listener.local_endpoint().port();
        EXPECT_EQ(listener.Listener.local_endpoint().address().to_string(), "127.0.0.1");
        EXPECT_EQ(launch->port, port);
        EXPECT_EQ(launch->command, kDefaultCommand);

        // Video is the first connection, control the second, shell the launch's own.
        launch->video->Write("video");
        EXPECT_EQ(ReadSome(server->Video, 5), "video");
        asio::write(server->Control, asio::buffer(std::string("control")));
        EXPECT_EQ(launch->control->Read(7), "control");
        launch->shell->Write("later output");
        EXPECT_EQ(ReadSome(server->Shell, 12), "later output");

        const std::string forward =
            "reverse:forward:localabstract:scrcpy_00000032;tcp:" + std::to_string(port);
        EXPECT_EQ(fake.requests(), (std::vector<std::string>{
                                       "1 host:transport:fake-1", "1 sync:", "2 host:transport:fake-1",
                                       "2 " + forward, "3 host:transport:fake-1", "3 shell:" + kDefaultCommand}));
    });
    auto pushes = fake.pushes();
    ASSERT_EQ(pushes.size(), 1u);
    EXPECT_EQ(pushes[0].send_payload, "/data/local/tmp/scrcpy-server,493");
    EXPECT_EQ(pushes[0].data, std::string(10000, 's'));
    // Every connection but the handed-over shell is closed.
    EXPECT_TRUE(fake.WaitAllClosed());
}

TEST_F(DeployTest, ChangedScidAndDestinationChangeTheCommandButNotTheTunnel) {
    FakeAdb fake;
    auto settings = SettingsFor(fake);
    settings.Scid = "0000abcd";
    settings.ScrcpyServerDestination = "/data/local/tmp/other server";
    Deploy(settings, "fake-1", [&](app::util::Result<Server>& server, app::scrcpy::Listener&) -> awaitable<void> {
        EXPECT_TRUE(server);
        auto requests = fake.requests();
        EXPECT_TRUE(requests.at(3).starts_with("2 reverse:forward:localabstract:scrcpy_00000032;tcp:"));
        EXPECT_EQ(requests.at(5),
                  "3 shell:CLASSPATH=/data/local/tmp/other server app_process / com.genymobile.scrcpy.Server 2.4 "
                  "log_level=info max_size=480 video_bit_rate=4000000 max_fps=1 send_frame_meta=false control=true "
                  "audio=false cleanup=false show_touches=false stay_awake=true raw_stream=true cleanup=false "
                  "scid=0000abcd");
        co_return;
    });
    auto pushes = fake.pushes();
    ASSERT_EQ(pushes.size(), 1u);
    EXPECT_EQ(pushes[0].send_payload, "/data/local/tmp/other server,493");
}

TEST_F(DeployTest, EachFailingStepEndsTheDeploymentAndClosesWhatItOpened) {
    // Short deadlines only where a deadline is what ends the deployment, so a
    // slow machine cannot make another case run into one.
    static constexpr std::chrono::milliseconds kShort{500};
    static constexpr std::chrono::milliseconds kLong{30000};
    enum Launched { kNoLaunch, kShellOnly, kShellAndVideo };
    struct Case {
        std::string name;
        FakeAdb::Options options;
        std::string serial;
        bool missing_file;
        std::string error;  // prefix of the expected error
        size_t requests;    // how many requests reached the ADB server
        Launched launched = kNoLaunch;
        std::chrono::milliseconds connect_timeout = kLong;
        std::chrono::milliseconds deploy_timeout = kLong;
    } cases[] = {
        {"missing file", {}, "fake-1", true, "open ", 0},
        {"unknown device", {}, "other", false, "not receive okay", 1},
        {"push refused", {.refuse_push = true}, "fake-1", false, "push /data/local/tmp/scrcpy-server failed: ", 2},
        {"tunnel refused", {.refuse_request = "reverse:"}, "fake-1", false, "not receive okay", 4},
        {"shell refused", {.refuse_request = "shell:"}, "fake-1", false, "not receive okay", 6},
        {"server exits", {.exit_before_connect = true}, "fake-1", false, "scrcpy server exited before connecting", 6},
        {"never connects", {.connect = FakeAdb::Connect::kNone}, "fake-1", false,
         "scrcpy server did not connect within", 6, kShellOnly, kShort},
        {"connects only video", {.connect = FakeAdb::Connect::kVideoOnly}, "fake-1", false,
         "scrcpy server did not connect within", 6, kShellAndVideo, kShort},
        // An ADB server that takes a request and never answers: the deployment's own deadline.
        {"push stalls", {.stall_request = "sync:"}, "fake-1", false,
         "push /data/local/tmp/scrcpy-server: no answer from the ADB server within 1 s", 2, kNoLaunch, kLong,
         std::chrono::seconds(1)},
        {"tunnel stalls", {.stall_request = "reverse:"}, "fake-1", false,
         "reverse localabstract:scrcpy_00000032: no answer from the ADB server within 1 s", 4, kNoLaunch, kLong,
         std::chrono::seconds(1)},
        {"launch stalls", {.stall_request = "shell:"}, "fake-1", false,
         "launch the scrcpy server: no answer from the ADB server within 1 s", 6, kNoLaunch, kLong,
         std::chrono::seconds(1)},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeAdb fake(c.options);
        auto settings = SettingsFor(fake);
        if (c.missing_file) settings.ScrcpyServerSource = source_.string() + ".missing";
        Deploy(settings, c.serial, [&](app::util::Result<Server>& server, app::scrcpy::Listener&) -> awaitable<void> {
            EXPECT_FALSE(server);
            if (server) co_return;
            EXPECT_TRUE(server.error().Message.starts_with(c.error)) << server.error().Message;
            co_return;
        }, c.connect_timeout, c.deploy_timeout);
        EXPECT_EQ(fake.requests().size(), c.requests);
        // A launch that got as far as the server's connections is recorded before
        // the deployment can fail; without one, the requests above show where it stopped.
        auto launch = fake.WaitLaunch(c.launched == kNoLaunch ? std::chrono::milliseconds(0) : std::chrono::seconds(10));
        ASSERT_EQ(launch != nullptr, c.launched != kNoLaunch);
        if (launch) {
            // The shell and an accepted video connection were closed before the error came back.
            EXPECT_TRUE(launch->shell->ClosedByClient());
            ASSERT_EQ(launch->video != nullptr, c.launched == kShellAndVideo);
            if (launch->video) {
                EXPECT_TRUE(launch->video->ClosedByClient());
            }
        }
        EXPECT_TRUE(fake.WaitAllClosed());
    }
}

TEST_F(DeployTest, ConcurrentDeploymentsToOneDeviceGetTheirOwnConnections) {
    FakeAdb fake;
    ScrcpyService service(SettingsFor(fake));
    asio::io_context context;
    // Each deployment's ends of its connections, to match with the launch that made them.
    struct Outcome {
        unsigned short listener = 0, video_peer = 0, control_peer = 0, shell_local = 0;
    };
    Outcome outcomes[2];
    for (Outcome& outcome : outcomes) {
        asio::co_spawn(context, [&]() -> awaitable<void> {
            auto listener = co_await service.OpenListener();
            outcome.listener = listener->Listener.local_endpoint().port();
            auto server = co_await service.DeployReverse("fake-1", *listener);
            EXPECT_TRUE(server);
            if (!server) co_return;
            outcome.video_peer = server->Video.remote_endpoint().port();
            outcome.control_peer = server->Control.remote_endpoint().port();
            outcome.shell_local = server->Shell.local_endpoint().port();
        }, asio::detached);
    }
    std::vector<std::unique_ptr<FakeAdb::Launch>> launches;
    std::thread device([&] {
        while (launches.size() < 2) {
            auto launch = fake.WaitLaunch();
            if (!launch) return;
            launches.push_back(std::move(launch));
        }
    });
    context.run();
    device.join();
    ASSERT_EQ(launches.size(), 2u);
    EXPECT_NE(outcomes[0].listener, outcomes[1].listener);
    for (const auto& launch : launches) {
        // The launch connected to one listener; that deployment holds exactly this launch's connections.
        const Outcome* owner = nullptr;
        for (const Outcome& outcome : outcomes) {
            if (outcome.listener == launch->port) owner = &outcome;
        }
        ASSERT_NE(owner, nullptr);
        EXPECT_EQ(owner->video_peer, launch->video->socket().local_endpoint().port());
        EXPECT_EQ(owner->control_peer, launch->control->socket().local_endpoint().port());
        EXPECT_EQ(owner->shell_local, launch->shell->socket().remote_endpoint().port());
    }
}

TEST_F(DeployTest, AViewerBehindADeploymentThatHangsIsToldSoInTime) {
    FakeAdb fake;
    ScrcpyService service(SettingsFor(fake), std::chrono::seconds(10), std::chrono::seconds(30),
                          std::chrono::milliseconds(200));
    auto body = [&]() -> awaitable<void> {
        // Another deployment to the device holds its lock, and does not end.
        auto held = co_await app::scrcpy::Locks().Acquire("fake-1");
        EXPECT_TRUE(held);
        auto listener = co_await service.OpenListener();
        auto server = co_await service.DeployReverse("fake-1", *listener);
        EXPECT_FALSE(server);
        if (server) co_return;
        EXPECT_EQ(server.error().Message, "another deployment to fake-1 did not end within 200 ms");
    };
    RunTask(body());
    EXPECT_EQ(app::scrcpy::Locks().size(), 0u) << "the wait that gave up holds nothing";
}

}  // namespace

