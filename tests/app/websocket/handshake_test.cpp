#include "app/websocket/handshake.hpp"

#include <gtest/gtest.h>

namespace {

using namespace app::websocket;

using Fields = std::vector<std::string_view>;

TEST(Handshake, TokenListContains) {
    struct Case {
        Fields fields;
        std::string_view word;
        bool found;
    };
    const Case cases[] = {
        {{"Upgrade"}, "upgrade", true},
        {{"upgrade"}, "upgrade", true},
        {{"UPGRADE"}, "upgrade", true},
        {{"keep-alive, Upgrade"}, "upgrade", true},
        {{"keep-alive,Upgrade"}, "upgrade", true},
        {{" \tUpgrade \t"}, "upgrade", true},
        {{"Upgrade, keep-alive"}, "upgrade", true},
        {{"Upgrade,"}, "upgrade", true},
        {{"Upgrade, ;junk"}, "upgrade", true},  // found before the unreadable rest
        {{"foo", "Upgrade"}, "upgrade", true},
        {{"foo bar", "Upgrade"}, "upgrade", true},
        {{"", "Upgrade"}, "upgrade", true},
        {{"websocket"}, "websocket", true},
        {{"WebSocket"}, "websocket", true},
        {{"13"}, "13", true},
        {{"8, 13"}, "13", true},
        {{}, "upgrade", false},
        {{""}, "upgrade", false},
        {{"keep-alive"}, "upgrade", false},
        {{"Upgrade;x"}, "upgrade", false},
        {{"Upgrade x"}, "upgrade", false},
        {{"x y, upgrade"}, "upgrade", false},
        {{", upgrade"}, "upgrade", false},
        {{"keep-alive, , upgrade"}, "upgrade", false},
        {{"keep-alive;q=1, upgrade"}, "upgrade", false},
        {{"\"upgrade\""}, "upgrade", false},
        {{"upgrades"}, "upgrade", false},
        {{"upgrad"}, "upgrade", false},
        {{"upgrade/1"}, "upgrade", false},
        {{"\xC5\xBFocket"}, "socket", false},
        {{"websocket"}, "WEBSOCKET", true},
        {{"13 "}, "13", true},
        {{"12, 14"}, "13", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TokenListContains(c.fields, c.word), c.found)
            << testing::PrintToString(c.fields) << " " << c.word;
    }
}

TEST(Handshake, ParseAllowedOrigins) {
    const std::pair<std::string_view, std::vector<std::string>> cases[] = {
        {"", {}},
        {" , ,\t,", {}},
        {"*", {"*"}},
        {"http://a.example", {"http://a.example"}},
        {" http://a.example ,\thttp://b.example:8080\t", {"http://a.example", "http://b.example:8080"}},
        {"a,,b,", {"a", "b"}},
        {"a b, c", {"a b", "c"}},
        {"x\n, y", {"x\n", "y"}},
    };
    for (const auto& [setting, expected] : cases) {
        EXPECT_EQ(ParseAllowedOrigins(setting), expected) << testing::PrintToString(setting);
    }
}

TEST(Handshake, OriginAllowed) {
    struct Case {
        std::optional<std::string_view> origin;
        std::string_view host;
        std::string_view allowed;  // the setting text
        bool admitted;
    };
    const Case cases[] = {
        {std::nullopt, "localhost:8000", "", true},
        {std::nullopt, "localhost:8000", "http://a.example", true},
        {"http://localhost:8000", "localhost:8000", "", true},
        {"http://LocalHost:8000", "localhost:8000", "", true},
        {"https://localhost:8000/path?q", "LOCALHOST:8000", "", true},
        {"http://user:pw@localhost:8000", "localhost:8000", "", true},
        {"//localhost:8000", "localhost:8000", "", true},
        {"http://[::1]:8000", "[::1]:8000", "", true},
        {"http://localhost", "localhost", "", true},
        {"http://localhost:", "localhost:", "", true},
        {"http://127.0.0.1:8000", "localhost:8000", "", false},
        {"http://localhost:8001", "localhost:8000", "", false},
        {"http://localhost", "localhost:8000", "", false},
        {"http://localhost:8000", "localhost", "", false},
        {"http://localhost:8000", "localhost:", "", false},
        {"http://%6Cocalhost:8000", "localhost:8000", "", false},  // compared as written
        {"localhost:8000", "localhost:8000", "", false},           // a scheme "localhost", no host
        {"http://local host:8000", "local host:8000", "", false},  // not a URL
        {"", "localhost:8000", "", false},
        {"", "localhost:8000", "*", true},
        {"null", "localhost:8000", "", false},
        {"null", "localhost:8000", "*", true},
        {"http://evil.example", "localhost:8000", "*", true},
        {"http://evil.example", "localhost:8000", "http://a.example, *", true},
        {"http://a.example", "localhost:8000", "http://a.example", true},
        {"HTTP://A.EXAMPLE", "localhost:8000", " http://a.example ", true},
        {"http://b.example", "localhost:8000", "http://a.example,http://b.example", true},
        {"http://a.example/", "localhost:8000", "http://a.example", false},  // entries match whole values
        {"http://a.example:80", "localhost:8000", "http://a.example", false},
        {"a.example", "localhost:8000", "http://a.example", false},
        {"http://a.example", "localhost:8000", "*.example", false},
        {"http://a.example", "localhost:8000", "http://a.example.evil", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(OriginAllowed(c.origin, c.host, ParseAllowedOrigins(c.allowed)), c.admitted)
            << testing::PrintToString(c.origin) << " host " << c.host << " allowed " << c.allowed;
    }
}

TEST(Handshake, ValidKey) {
    const std::pair<Fields, bool> cases[] = {
        {{"dGhlIHNhbXBsZSBub25jZQ=="}, true},
        {{"AAAAAAAAAAAAAAAAAAAAAA=="}, true},
        {{"/+/+/+/+/+/+/+/+/+/+/w=="}, true},
        {{"dGhlIHNhbXBsZSBub25jZQ==", ""}, true},  // only the first field counts
        {{}, false},
        {{""}, false},
        {{"", "dGhlIHNhbXBsZSBub25jZQ=="}, false},
        {{"dGhlIHNhbXBsZSBub25jZQ"}, false},      // padding missing
        {{"dGhlIHNhbXBsZSBub25jZQ="}, false},     // padding short
        {{"dGhlIHNhbXBsZSBub25jZQ==="}, false},
        {{"dGhlIHNhbXBsZSBub25jZQ== "}, false},
        {{" dGhlIHNhbXBsZSBub25jZQ=="}, false},
        {{"_-_-_-_-_-_-_-_-_-_-_w=="}, false},    // URL-safe alphabet
        {{"dGhlIHNhbXBsZSBub25j"}, false},        // 15 bytes
        {{"dGhlIHNhbXBsZSBub25jZQ"}, false},
        {{"dGhlIHNhbXBsZSBub25jZQ=A"}, false},
        {{"dGhlIHNhbXBsZSBub25jZSE="}, false},    // 17 bytes
        {{"dGhlIHNhbXBsZSBub25jZSEh"}, false},    // 18 bytes
        {{"dGhlIHNhbXBsZSBub25jZSEhIQ=="}, false},
        {{"dGhlIHNh=XBsZSBub25jZQ=="}, false},
        {{"dGhlIHNhbXBsZSBub25jZ.=="}, false},
    };
    for (const auto& [fields, valid] : cases) {
        EXPECT_EQ(ValidKey(fields), valid) << testing::PrintToString(fields);
    }
}

TEST(Handshake, AcceptValue) {
    EXPECT_EQ(AcceptValue("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    EXPECT_EQ(AcceptValue("x3JJHMbDL1EzLkh9GBhXDw=="), "HSmrc0sMlYUkAGmm5OPpG2HaGWk=");
}

}  // namespace
