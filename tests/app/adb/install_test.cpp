// What the package manager's output says of an install.

#include "app/adb/install.hpp"

#include <gtest/gtest.h>

namespace {

TEST(InstallOutput, SuccessTheFailureLineOrNoAnswer) {
    struct Case {
        std::string output;
        bool installed, answered;
        std::string text;
    } cases[] = {
        {"Success\n", true, true, "Success"},
        {"Performing Streamed Install\r\nSuccess\r\n", true, true, "Success"},
        {"Failure [INSTALL_FAILED_VERSION_DOWNGRADE]\n", false, true, "Failure [INSTALL_FAILED_VERSION_DOWNGRADE]"},
        {"Error: Unable to open file: /x.apk\nFailure [INSTALL_FAILED_INVALID_URI]\n", false, true,
         "Failure [INSTALL_FAILED_INVALID_URI]"},
        {"/system/bin/sh: cmd: not found\n", false, true, "/system/bin/sh: cmd: not found"},
        {"", false, false, "the device ended the install without an answer"},
        {"\n \n", false, false, "the device ended the install without an answer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output);
        const auto outcome = app::adb::ReadInstallOutput(c.output);
        EXPECT_EQ(outcome.Installed, c.installed);
        EXPECT_EQ(outcome.Answered, c.answered);
        EXPECT_EQ(outcome.Text, c.text);
    }
}

}  // namespace
