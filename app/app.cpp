#include "app/app.hpp"

#include "app/device/device.hpp"
#include "app/platform.hpp"
#include "app/server.hpp"
#include "app/websocket/websocket.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <optional>
#include <thread>
#include <vector>

namespace app {

namespace asio = boost::asio;

RouteTable Router(const Settings& settings) {
    RouteTable table;
    device::Router(table, settings);
    websocket::Router(table, settings);
    return table;
}

int Serve(const Settings& settings) {
    platform::RaiseDescriptorLimit();
    asio::io_context context;
    RouteTable routes = Router(settings);
    platform::WriteStdout("listen " + settings.server_address + "...\n");
    auto acceptor = Listen(context, settings.server_address);
    if (!acceptor) {
        platform::WriteStderr(acceptor.error().message + "\n");
        return 1;
    }

    std::optional<util::Error> ended;
    asio::co_spawn(context, RunHttpServer(*acceptor, routes), [&](std::exception_ptr error, util::Error result) {
        ended = error ? util::Fail("http server failed") : std::move(result);
        context.stop();
    });

    const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 2u, 8u);
    auto run = [&context] {
        // Whatever escapes a handler costs at most its own connection.
        for (;;) {
            try {
                context.run();
                return;
            } catch (const std::exception& e) {
                platform::WriteStderr(std::string("http: handler failed: ") + e.what() + "\n");
            }
        }
    };
    std::vector<std::thread> pool;
    for (unsigned i = 1; i < threads; ++i) pool.emplace_back(run);
    run();
    for (auto& thread : pool) thread.join();

    platform::WriteStderr("http server stopped: " + (ended ? ended->message : std::string("unknown")) + "\n");
    return 1;
}

}  // namespace app
