#include "app/websocket/pumps.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

#include <new>

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using app::websocket::Stream;

TEST(Pumps, EveryWayAPumpEndsStopsTheStream) {
    asio::io_context context;
    auto stream = std::make_shared<Stream>(
        asio::make_strand(context), "dev", std::make_shared<app::websocket::Connection>(tcp::socket(context)),
        app::scrcpy::UnitCutter::Framing::kStartCodes);
    bool bridge_woke = false;
    stream->StoppedSignal.async_wait([&](boost::system::error_code) { bridge_woke = true; });

    // As a pump that runs out of memory would end.
    app::websocket::StartPump(stream, []() -> asio::awaitable<void> {
        throw std::bad_alloc();
        co_return;
    }());
    context.run();
    EXPECT_TRUE(bridge_woke);
    EXPECT_EQ(stream->Stopped, 1);

    app::websocket::StartPump(stream, []() -> asio::awaitable<void> { co_return; }());
    context.restart();
    context.run();
    EXPECT_EQ(stream->Stopped, 2);
}

}  // namespace
