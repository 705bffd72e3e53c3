#include "app/websocket/close_reasons.hpp"

#include <gtest/gtest.h>

namespace {

using app::util::Fail;
using app::websocket::ForDeployment;

TEST(CloseReasons, EveryWayADeploymentFailsHasItsReason) {
    struct Case {
        app::util::Error error;
        std::string word;
    } cases[] = {
        {Fail("not receive okay", "device 'R5CR1' not found"), "device-gone"},
        {Fail("not receive okay", "device offline"), "device-gone"},
        {Fail("not receive okay", "no devices/emulators found"), "device-gone"},
        {Fail("not receive okay", "device unauthorized.\nThis adb server's $ADB_VENDOR_KEYS is not set"),
         "unauthorized"},
        {Fail("open resources/scrcpy-server: No such file or directory"), "server-file-missing"},
        {Fail("open /tmp/other: No such file or directory"), "server-refused"},
        {Fail("dial tcp 127.0.0.1:5037: Connection refused"), "adb-unavailable"},
        {Fail("push /data/local/tmp/scrcpy-server: no answer from the ADB server within 30 s"), "adb-unavailable"},
        {Fail("push /data/local/tmp/scrcpy-server failed: couldn't create file: Permission denied"),
         "server-refused"},
        {Fail("scrcpy server exited before connecting"), "server-refused"},
        {Fail("scrcpy server did not connect within 10 s"), "server-refused"},
        {Fail("another deployment to R5CR1 did not end within 30 s"), "busy"},
    };
    for (const Case& c : cases) EXPECT_EQ(ForDeployment(c.error, "resources/scrcpy-server").Word, c.word) << c.error.Message;
}

}  // namespace
