#include "app/http/allowed_hosts.hpp"

#include <gtest/gtest.h>

namespace {

TEST(AllowedHosts, OnlyNamesThisServiceKnowsAreAdmitted) {
    const app::AllowedHosts hosts("lab.test, Front.Example:8443 ,,", "relay-box");
    struct Case {
        const char* host;
        bool admitted;
    } cases[] = {
        {"127.0.0.1:8000", true},
        {"10.0.0.12", true},
        {"[::1]:8000", true},
        {"[fe80::1]", true},
        {"localhost:8000", true},
        {"LOCALHOST", true},
        {"app.localhost:8000", true},
        {"relay-box:8000", true},
        {"RELAY-BOX.", true},
        {"lab.test:8443", true},
        {"lab.test.", true},
        {"front.example", true},
        {"rebind.attacker.example:8000", false},
        {"localhost.attacker.example", false},
        {"127.0.0.1.attacker.example", false},
        {"lab.test.attacker.example", false},
        {"", false},
        {"user@localhost", false},
        {"[::1", false},
        {"local host", false},
    };
    for (const Case& c : cases) EXPECT_EQ(hosts.Admits(c.host), c.admitted) << c.host;
    EXPECT_TRUE(app::AllowedHosts("*", "").Admits("rebind.attacker.example:8000"));
    EXPECT_FALSE(app::AllowedHosts("", "").Admits("relay-box"));
}

}  // namespace
