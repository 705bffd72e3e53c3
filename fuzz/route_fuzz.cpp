// Request targets through parsing, path cleaning and route matching: nothing
// may assert, a clean path is its own clean form, the redirect's Location
// leads back to the clean path, and a clean path is never redirected.

#include "app/http/http.hpp"
#include "app/http/router.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

const app::RouteTable& Routes() {
    static const app::RouteTable table = [] {
        app::RouteTable routes;
        auto handler = [](app::ResponseWriter&, app::Request&) -> boost::asio::awaitable<void> { co_return; };
        routes.Group("/api/device").Handle("", "GET", handler);
        routes.Group("/websocket").Handle("/{id}", "GET", handler);
        return routes;
    }();
    return table;
}

void Check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    auto target = app::ParseTarget(input);
    if (!target) return 0;
    const std::string clean = app::CleanPath(target->Path);
    Check(!clean.empty() && clean.front() == '/');
    Check(app::CleanPath(clean) == clean);
    auto back = app::ParseTarget(app::EscapePath(clean));
    Check(back && back->Path == clean && !back->RawQuery);
    for (std::string_view method : {"GET", "POST"}) {
        auto decision = Routes().Decide(method, target->Path, target->RawQuery);
        Check((decision.Kind == app::RouteDecision::Kind::kRedirect) == (clean != target->Path));
        if (decision.Kind == app::RouteDecision::Kind::kHandler) {
            for (const auto& [name, value] : decision.Vars) Check(!value.empty() && value.find('/') == std::string::npos);
        }
        Check(Routes().Decide(method, clean, target->RawQuery).Kind != app::RouteDecision::Kind::kRedirect);
    }
    return 0;
}
