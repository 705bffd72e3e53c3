#include "app/settings.hpp"

#include <gtest/gtest.h>

#include <map>

namespace {

app::Settings Load(const std::map<std::string, std::string>& env) {
    return app::LoadSettings([&](const char* name) -> std::optional<std::string> {
        auto it = env.find(name);
        if (it == env.end()) return std::nullopt;
        return it->second;
    });
}

TEST(Settings, UndefinedTakesDefaultDefinedEmptyStaysEmptyAndNothingIsTrimmed) {
    auto defaults = Load({});
    EXPECT_EQ(defaults.server_address, "0.0.0.0:8000");
    EXPECT_EQ(defaults.adb_host, "127.0.0.1");
    EXPECT_EQ(defaults.adb_port, "5037");
    EXPECT_EQ(defaults.scid, "00000032");
    EXPECT_EQ(defaults.scrcpy_server_source, "resources/scrcpy-server");
    EXPECT_EQ(defaults.scrcpy_server_destination, "/data/local/tmp/scrcpy-server");
    EXPECT_EQ(defaults.scrcpy_server_address, "localabstract:scrcpy_00000032");
    EXPECT_EQ(defaults.allowed_origins, "");

    auto set = Load({{"SERVER_ADDRESS", ""}, {"ADB_HOST", " ::1 "}, {"SCID", "0000abcd"}});
    EXPECT_EQ(set.server_address, "");
    EXPECT_EQ(set.adb_host, " ::1 ");
    EXPECT_EQ(set.scid, "0000abcd");
    // The tunnel address is its own setting and does not follow SCID.
    EXPECT_EQ(set.scrcpy_server_address, "localabstract:scrcpy_00000032");
}

}  // namespace
