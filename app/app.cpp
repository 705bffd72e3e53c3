#include "app/app.hpp"

#include "app/assets.hpp"
#include "app/device/device.hpp"
#include "app/device/upload.hpp"
#include "app/platform/platform.hpp"
#include "app/scrcpy/stream_options.hpp"
#include "app/http/server.hpp"
#include "app/websocket/websocket.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace app {

namespace asio = boost::asio;

RouteTable Router(const Settings& settings) {
    RouteTable table;
    table.AdmitHosts(AllowedHosts(settings.AllowedHosts, platform::HostName()));
    device::Router(table, settings);
    device::UploadRouter(table, settings);
    websocket::Router(table, settings);
    assets::Router(table);
    return table;
}

int Serve(const Settings& settings) {
    platform::RaiseDescriptorLimit();
    // One io_context per thread, each run by its thread alone: a connection and
    // everything it opens stay on one thread, so no completion wakes another
    // thread or hands a strand from one thread to the next. One core is left to
    // the ADB server beside us, which carries every stream's bytes and answers
    // every device list on a thread of its own: a thread of ours on that core
    // would only take turns with it.
    const unsigned cores = std::max(std::thread::hardware_concurrency(), 1u);
    const unsigned threads = std::clamp(cores - 1, 1u, 8u);
    std::vector<std::unique_ptr<asio::io_context>> contexts;
    for (unsigned i = 0; i < threads; ++i) contexts.push_back(std::make_unique<asio::io_context>(1));
    asio::io_context& context = *contexts.front();
    // Each thread's reactor (its own descriptors) is made now rather than by the
    // first connection dealt to it, so the descriptors in use level off at start.
    for (auto& each : contexts) {
        asio::ip::tcp::socket probe(*each);
        boost::system::error_code ignored;
        probe.open(asio::ip::tcp::v4(), ignored);
    }

    RouteTable routes = Router(settings);
    // What cannot work is said before anything listens.
    if (auto checked = routes.Check(); !checked) {
        platform::WriteStderr(checked.error().Message + "\n");
        return 1;
    }
    if (auto limits = scrcpy::ParseStreamLimits(settings); !limits) {
        platform::WriteStderr(limits.error().Message + "\n");
        return 1;
    }
    if (auto limit = device::ParseUploadLimit(settings); !limit) {
        platform::WriteStderr(limit.error().Message + "\n");
        return 1;
    }
    platform::WriteStdout("listen " + settings.ServerAddress + "...\n");
    auto acceptor = Listen(context, settings.ServerAddress);
    if (!acceptor) {
        platform::WriteStderr(acceptor.error().Message + "\n");
        return 1;
    }

    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keep_running;
    for (auto& each : contexts) keep_running.push_back(asio::make_work_guard(*each));
    std::optional<util::Error> ended;
    std::size_t next = 0;
    // Connections are dealt to the threads in turn, each on a strand of its own.
    auto next_strand = [&contexts, &next]() -> asio::any_io_executor {
        return asio::make_strand(*contexts[next++ % contexts.size()]);
    };
    asio::co_spawn(context, RunHttpServer(*acceptor, routes, next_strand),
                   [&](std::exception_ptr error, util::Error result) {
                       ended = error ? util::Fail("http server failed") : std::move(result);
                       for (auto& each : contexts) each->stop();
                   });

    auto run = [](asio::io_context& each) {
        // Whatever escapes a handler costs at most its own connection.
        for (;;) {
            try {
                each.run();
                return;
            } catch (const std::exception& e) {
                platform::WriteStderr(std::string("http: handler failed: ") + e.what() + "\n");
            }
        }
    };
    std::vector<std::thread> pool;
    for (std::size_t i = 1; i < contexts.size(); ++i) pool.emplace_back(run, std::ref(*contexts[i]));
    run(context);
    for (auto& thread : pool) thread.join();

    platform::WriteStderr("http server stopped: " + (ended ? ended->Message : std::string("unknown")) + "\n");
    return 1;
}

}  // namespace app
