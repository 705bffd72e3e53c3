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
    EXPECT_EQ(defaults.ServerAddress, "0.0.0.0:8000");
    EXPECT_EQ(defaults.AdbHost, "127.0.0.1");
    EXPECT_EQ(defaults.AdbPort, "5037");
    EXPECT_EQ(defaults.Scid, "00000032");
    EXPECT_EQ(defaults.ScrcpyServerSource, "resources/scrcpy-server");
    EXPECT_EQ(defaults.ScrcpyServerDestination, "/data/local/tmp/scrcpy-server");
    EXPECT_EQ(defaults.ScrcpyServerAddress, "localabstract:scrcpy_00000032");
    EXPECT_EQ(defaults.AllowedOrigins, "");

    auto set = Load({{"SERVER_ADDRESS", ""}, {"ADB_HOST", " ::1 "}, {"SCID", "0000abcd"}});
    EXPECT_EQ(set.ServerAddress, "");
    EXPECT_EQ(set.AdbHost, " ::1 ");
    EXPECT_EQ(set.Scid, "0000abcd");
    // The tunnel address is its own setting and does not follow SCID.
    EXPECT_EQ(set.ScrcpyServerAddress, "localabstract:scrcpy_00000032");
}

}  // namespace
