#include "app/device/device_feed.hpp"

#include "tests/support/portable/adb_settings.hpp"
#include "tests/support/portable/scripted_server.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

namespace {

using app::device::DeviceFeed;
using test::Peer;
using test::ScriptedServer;

std::string FeedReply(const std::string& text) {
    char length[5];
    std::snprintf(length, sizeof length, "%04x", static_cast<unsigned>(text.size()));
    return length + text;
}

const std::string kPhone = "R5CT30ABCDE            device usb:1-1.2 product:p model:Pixel_8 device:shiba transport_id:4\n";
const std::string kTablet = "127.0.0.1:40001        device product:adbsim model:Tab device:adbsim transport_id:5\n";

// The feed on a thread of its own, as the service runs it, and a follower
// that waits for the snapshot it expects.
class FeedTest : public ::testing::Test {
protected:
    void Start(unsigned short adb_port) {
        feed_ = std::make_shared<DeviceFeed>(test::AdbSettingsFor(adb_port), std::chrono::milliseconds(2000));
        thread_ = std::thread([this] { context_.run(); });
    }
    void TearDown() override {
        follower_ = {};
        guard_.reset();
        context_.stop();
        if (thread_.joinable()) thread_.join();
    }
    void Follow() {
        follower_ = feed_->Follow(context_.get_executor(), [this] {
            std::lock_guard lock(mutex_);
            ++wakes_;
            woken_.notify_all();
        });
    }
    // The newest snapshot once it holds the text, or the last one seen.
    std::string WaitFor(const std::string& text) {
        std::unique_lock lock(mutex_);
        std::string latest;
        woken_.wait_for(lock, std::chrono::seconds(10), [&] {
            latest = feed_->Latest().Text;
            return latest.find(text) != std::string::npos;
        });
        return latest;
    }

    boost::asio::io_context context_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_ =
        boost::asio::make_work_guard(context_);
    std::thread thread_;
    std::shared_ptr<DeviceFeed> feed_;
    DeviceFeed::Follower follower_;
    std::mutex mutex_;
    std::condition_variable woken_;
    int wakes_ = 0;
};

TEST_F(FeedTest, EveryChangeOfTheListAndOfTheStreamsIsASnapshotOnOneConnection) {
    std::atomic<bool> attach{false};
    std::atomic<bool> closed{false};
    ScriptedServer server({[&](Peer& peer) {
        EXPECT_EQ(peer.Read(24), "0014host:track-devices-l");
        peer.Write("OKAY" + FeedReply(kPhone));
        while (!attach) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        peer.Write(FeedReply(kPhone + kTablet));
        closed = peer.ClosedByClient(std::chrono::seconds(10));
    }});
    Start(server.port());
    Follow();
    std::string first = WaitFor(R"("Model":"Pixel_8")");
    EXPECT_EQ(first,
              R"({"Status":200,"Code":"200000","Message":"Success","Data":[{"Id":"R5CT30ABCDE","Type":"device",)"
              R"("Product":"p","Model":"Pixel_8","Device":"shiba","TransportId":"4","Watchers":0}]})");
    {
        auto watch = app::scrcpy::AllViewers().Open("R5CT30ABCDE");
        EXPECT_NE(WaitFor(R"("Watchers":1)"), "");
        auto second = app::scrcpy::AllViewers().Open("R5CT30ABCDE");
        EXPECT_NE(WaitFor(R"("Watchers":2)").find(R"("Watchers":2)"), std::string::npos);
    }
    EXPECT_NE(WaitFor(R"("Watchers":0)").find(R"("Watchers":0)"), std::string::npos);
    // A count of a device the list does not hold changes nothing.
    const auto version = feed_->Latest().Version;
    { auto elsewhere = app::scrcpy::AllViewers().Open("not-listed"); }
    EXPECT_EQ(feed_->Latest().Version, version);
    attach = true;
    EXPECT_NE(WaitFor(R"("Id":"127.0.0.1:40001")").find("Tab"), std::string::npos);
    // The last follower gone, the tracking connection goes too.
    follower_ = {};
    server.Join();
    EXPECT_TRUE(closed);
    EXPECT_EQ(server.accepted(), 1u);
}

TEST_F(FeedTest, AnAdbServerThatIsDownIsTheErrorEnvelope) {
    Start(test::FreePort());
    Follow();
    std::string down = WaitFor(R"("Status":500)");
    EXPECT_TRUE(down.starts_with(R"({"Status":500,"Code":"500000","Message":"dial tcp 127.0.0.1:)")) << down;
    EXPECT_TRUE(down.ends_with(R"(","Data":null})")) << down;
}

TEST_F(FeedTest, AServerThatRefusesIsAskedAgainAndTheSameErrorIsNoNews) {
    auto refuse = [](Peer& peer) {
        peer.Read(24);
        peer.Write("FAIL" + FeedReply("not now"));
    };
    ScriptedServer server({refuse, refuse, refuse, [](Peer& peer) {
                               peer.Read(24);
                               peer.Write("OKAY" + FeedReply(kPhone));
                               peer.ClosedByClient(std::chrono::seconds(10));
                           }});
    Start(server.port());
    Follow();
    std::string listed = WaitFor(R"("Id":"R5CT30ABCDE")");
    EXPECT_NE(listed.find(R"("Status":200)"), std::string::npos);
    // Three refusals, one snapshot for them, then the list.
    EXPECT_EQ(server.accepted(), 4u);
    EXPECT_EQ(feed_->Latest().Version, 2u);
    follower_ = {};
    server.Join();
}

}  // namespace
