#include "app/app.hpp"
#include "app/http/router.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using app::RouteDecision;

// How the service's own route table answers each request target.
TEST(RouteTable, RoutesRedirectsAndFixedAnswers) {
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
        {"GET", "/api/device/detail", kDevice},
        {"GET", "/websocket/x?max_fps=60", kWebsocket},
    };
    const app::RouteTable table = app::Router(app::Settings{});
    ASSERT_TRUE(table.Check());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target);
        auto target = app::ParseTarget(c.target);
        ASSERT_TRUE(target) << target.error().Message;
        const RouteDecision decision = table.Decide(c.method, target->Path, target->RawQuery);
        switch (c.kind) {
            case kDevice:
            case kViewer:
                EXPECT_EQ(decision.Kind, RouteDecision::Kind::kHandler);
                EXPECT_EQ(decision.Vars.count("id"), 0u);
                EXPECT_EQ(target->Path.starts_with("/api/device"), c.kind == kDevice);
                break;
            case kWebsocket:
                EXPECT_EQ(decision.Kind, RouteDecision::Kind::kHandler);
                EXPECT_EQ(decision.Vars.at("id"), target->Path.substr(std::string("/websocket/").size()));
                break;
            case kRedirect:
                EXPECT_EQ(decision.Kind, RouteDecision::Kind::kRedirect);
                EXPECT_EQ(decision.Location, c.location);
                break;
            case kNotFound:
                EXPECT_EQ(decision.Kind, RouteDecision::Kind::kNotFound);
                break;
            case kNotAllowed:
                EXPECT_EQ(decision.Kind, RouteDecision::Kind::kMethodNotAllowed);
                break;
        }
    }
}

TEST(RouteTable, ATemplateWithAnUnclosedVariableIsRefusedAtStart) {
    for (std::string bad : {"/{id", "/x/{", "/{}"}) {
        app::RouteTable table;
        table.Group("/api").Handle(bad, "GET", [](app::ResponseWriter&, app::Request&) -> boost::asio::awaitable<void> {
            co_return;
        });
        auto checked = table.Check();
        ASSERT_FALSE(checked) << bad;
        EXPECT_NE(checked.error().Message.find("/api" + bad), std::string::npos) << checked.error().Message;
    }
}

}  // namespace

namespace {

// Encoded routes see the path as sent: an escaped "/" or a "." stays in its
// variable, where the decoded path would miss the route or be redirected.
using Decided = decltype(RouteDecision::Kind);

TEST(RouteTable, EncodedRoutesMatchThePathAsSent) {
    app::RouteTable table;
    app::Handler none = [](app::ResponseWriter&, app::Request&) -> boost::asio::awaitable<void> { co_return; };
    table.Group("/files/").HandleEncoded("/{serial}/put/{name}", "PUT", none);
    struct Case {
        std::string method, target;
        Decided kind;
        std::string name = "";
    } cases[] = {
        {"PUT", "/files/s1/put/a%2Fb", Decided::kHandler, "a%2Fb"},
        {"PUT", "/files/s1/put/..", Decided::kHandler, ".."},
        {"PUT", "/files/s1/put/%2E", Decided::kHandler, "%2E"},
        {"GET", "/files/s1/put/a", Decided::kMethodNotAllowed},
        {"PUT", "/files/s1/put/a/b", Decided::kNotFound},
        {"PUT", "/files//put/a", Decided::kRedirect},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target);
        auto target = app::ParseTarget(c.target);
        ASSERT_TRUE(target);
        const auto decision = table.Decide(c.method, target->Path, target->RawQuery, target->RawPath);
        EXPECT_EQ(decision.Kind, c.kind);
        if (c.kind == Decided::kHandler) {
            EXPECT_EQ(decision.Vars.at("serial"), "s1");
            EXPECT_EQ(decision.Vars.at("name"), c.name);
        }
    }
}

}  // namespace
