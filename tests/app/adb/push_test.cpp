#include "app/adb/adb_service.hpp"

#include "tests/support/portable/fake_adb.hpp"
#include "tests/support/portable/adb_settings.hpp"
#include "tests/support/portable/run.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;
using app::adb::AdbService;
using test::FakeAdb;
using test::RunTask;

std::string Le32(std::uint32_t value) {
    std::string bytes;
    for (int i = 0; i < 4; ++i) bytes += static_cast<char>((value >> (8 * i)) & 0xff);
    return bytes;
}

class PushTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("push-test-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path MakeFile(const std::string& name, const std::string& content, std::int64_t mtime = 1700000000) {
        fs::path path = dir_ / name;
        std::ofstream(path, std::ios::binary) << content;
        fs::last_write_time(path, std::chrono::file_clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(mtime))));
        return path;
    }

    fs::path dir_;
};

TEST_F(PushTest, RecordsAreSendDataDoneByteForByte) {
    struct Case {
        size_t size;
        std::vector<size_t> data_records;
    } cases[] = {{0, {}}, {1, {1}}, {4096, {4096}}, {4097, {4096, 1}}, {10000, {4096, 4096, 1808}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        std::string content(c.size, '\0');
        for (size_t i = 0; i < c.size; ++i) content[i] = static_cast<char>(i * 31 + 7);
        auto path = MakeFile("file-" + std::to_string(c.size), content);
        FakeAdb fake;
        AdbService adb(test::AdbSettingsFor(fake.port()));
        auto pushed = RunTask(adb.PushFile("fake-1", path.string(), "/data/local/tmp/scrcpy-server", 493));
        EXPECT_TRUE(pushed) << (pushed ? "" : pushed.error().Message);
        auto pushes = fake.pushes();
        ASSERT_EQ(pushes.size(), 1u);

        std::string expected = "SEND" + Le32(33) + "/data/local/tmp/scrcpy-server,493";
        size_t offset = 0;
        for (size_t record : c.data_records) {
            expected += "DATA" + Le32(static_cast<std::uint32_t>(record)) + content.substr(offset, record);
            offset += record;
        }
        expected += "DONE" + std::string("\x00\xf1\x53\x65", 4);  // 1,700,000,000 little-endian
        const std::string& records = pushes[0].records;
        auto [mismatch, ignored] = std::mismatch(records.begin(), records.end(), expected.begin(), expected.end());
        EXPECT_TRUE(records == expected) << records.size() << " bytes against " << expected.size()
                                         << ", first difference at " << (mismatch - records.begin());
        EXPECT_EQ(fake.requests(), (std::vector<std::string>{"1 host:transport:fake-1", "1 sync:"}));
    }
}

TEST_F(PushTest, FileUnderAFolderNamedOutsideLatin1IsPushedExactly) {
    // Japanese and a space: on Windows the path must reach the file as UTF-16.
    const fs::path folder = dir_ / u8"日本 テスト";
    fs::create_directories(folder);
    const fs::path path = folder / "scrcpy-server";
    std::string content(5000, '\0');
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 17 + 3);
    std::ofstream(path, std::ios::binary) << content;
    fs::last_write_time(path, std::chrono::file_clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(1700000000))));
    const auto utf8 = path.u8string();

    FakeAdb fake;
    AdbService adb(test::AdbSettingsFor(fake.port()));
    auto pushed = RunTask(adb.PushFile("fake-1", std::string(utf8.begin(), utf8.end()), "/data/local/tmp/scrcpy-server", 493));
    ASSERT_TRUE(pushed) << pushed.error().Message;
    ASSERT_EQ(fake.pushes().size(), 1u);
    EXPECT_EQ(fake.pushes()[0].send_payload, "/data/local/tmp/scrcpy-server,493");
    EXPECT_TRUE(fake.pushes()[0].data == content);
    EXPECT_EQ(fake.pushes()[0].mtime, 1700000000u);
}

TEST_F(PushTest, ModificationTimeKeepsItsLow32Bits) {
    auto path = MakeFile("late", "x", 0x100000005LL);
    auto stored = std::chrono::file_clock::to_sys(fs::last_write_time(path));
    if (std::chrono::duration_cast<std::chrono::seconds>(stored.time_since_epoch()).count() != 0x100000005LL) {
        GTEST_SKIP() << "this file system cannot hold a time after 2106";
    }
    FakeAdb fake;
    AdbService adb(test::AdbSettingsFor(fake.port()));
    EXPECT_TRUE(RunTask(adb.PushFile("fake-1", path.string(), "/x", 0644)));
    EXPECT_EQ(fake.pushes().at(0).mtime, 5u);
    EXPECT_EQ(fake.pushes().at(0).send_payload, "/x,420");
}

TEST_F(PushTest, MissingFileFailsBeforeAnyConnection) {
    FakeAdb fake;
    AdbService adb(test::AdbSettingsFor(fake.port()));
    const std::string missing = (dir_ / "missing").string();
    auto pushed = RunTask(adb.PushFile("fake-1", missing, "/x", 493));
    ASSERT_FALSE(pushed);
    EXPECT_EQ(pushed.error().Message.rfind("open " + missing + ": ", 0), 0u) << pushed.error().Message;
    EXPECT_TRUE(fake.requests().empty());
}

TEST_F(PushTest, RefusedDeviceOrPushIsAnErrorAndClosesTheConnection) {
    auto path = MakeFile("file", "content");
    {
        FakeAdb fake;
        AdbService adb(test::AdbSettingsFor(fake.port()));
        auto pushed = RunTask(adb.PushFile("unknown", path.string(), "/x", 493));
        ASSERT_FALSE(pushed);
        EXPECT_EQ(pushed.error().Message, "not receive okay");
    }
    {
        // The device refuses to store the file: its reason becomes the error.
        FakeAdb fake({.refuse_push = true});
        AdbService adb(test::AdbSettingsFor(fake.port()));
        auto pushed = RunTask(adb.PushFile("fake-1", path.string(), "/system/x", 493));
        ASSERT_FALSE(pushed);
        EXPECT_EQ(pushed.error().Message, "push /system/x failed: couldn't create file: Read-only file system");
    }
}

#ifndef _WIN32
TEST_F(PushTest, UnreadableFileFailsAfterSendWithoutDone) {
    // A directory opens but cannot be read as a file.
    FakeAdb fake;
    AdbService adb(test::AdbSettingsFor(fake.port()));
    auto pushed = RunTask(adb.PushFile("fake-1", dir_.string(), "/x", 493));
    ASSERT_FALSE(pushed);
    EXPECT_NE(pushed.error().Message.find("read " + dir_.string()), std::string::npos) << pushed.error().Message;
    // The fixture records a push once the connection closes.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (fake.pushes().empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(fake.pushes().size(), 1u);
    EXPECT_EQ(fake.pushes()[0].records, "SEND" + Le32(6) + "/x,493");
}
#endif

}  // namespace
