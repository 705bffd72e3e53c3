// The platform layer: settings, local files and error texts, with the names and
// values that break an ANSI code page.

#include "app/platform/platform.hpp"

#include <boost/asio/error.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>

#ifdef _WIN32
#include <winsock2.h>
#include <windows.h>
#else
#include <cerrno>
#include <cstdlib>
#endif

namespace {

namespace fs = std::filesystem;
namespace platform = app::platform;

std::string Utf8(const fs::path& path) {
    auto text = path.u8string();
    return std::string(text.begin(), text.end());
}

std::string Utf8(const char8_t* text) { return std::string(reinterpret_cast<const char*>(text)); }

// Sets the variable the way a user's shell would, in the system's own encoding.
void SetEnv(const char* name, const std::optional<std::string>& value) {
#ifdef _WIN32
    SetEnvironmentVariableW(platform::WideFromUtf8(name).c_str(),
                            value ? platform::WideFromUtf8(*value).c_str() : nullptr);
#else
    if (value) {
        setenv(name, value->c_str(), 1);
    } else {
        unsetenv(name);
    }
#endif
}

TEST(PlatformEnv, ValuesArriveAsUtf8AndDefinedEmptyIsNotUndefined) {
    const char* name = "RELAY_PLATFORM_TEST_VALUE";
    const std::string values[] = {
        Utf8(u8"C:\\日本 テスト\\scrcpy-server"),
        Utf8(u8"Ünïcödé € and 😀 beyond the basic plane"),
        "",
        " kept as it is ",
        std::string(5000, 'x') + Utf8(u8"端"),  // longer than a first guess at the size
    };
    for (const std::string& value : values) {
        SCOPED_TRACE(value.substr(0, 60));
        SetEnv(name, value);
        EXPECT_EQ(platform::LookupEnv(name), std::optional<std::string>(value));
    }
    SetEnv(name, std::nullopt);
    EXPECT_EQ(platform::LookupEnv(name), std::nullopt);
}

class PlatformFile : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() /
                ("platform-test-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
        dir_ = root_ / u8"日本 テスト";
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(root_); }

    fs::path root_;
    fs::path dir_;
};

TEST_F(PlatformFile, ReadsBytesAndTimeOfAFileUnderANonLatinPath) {
    const fs::path path = dir_ / u8"サーバー file";
    std::string content(10000, '\0');
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 13 + i / 256);
    std::ofstream(path, std::ios::binary) << content;
    fs::last_write_time(path, std::chrono::file_clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(1700000000))));

    auto file = platform::OpenForReading(Utf8(path));
    ASSERT_TRUE(file) << file.error().Message;
    auto mtime = platform::ModificationTime(*file);
    ASSERT_TRUE(mtime) << mtime.error().Message;
    EXPECT_EQ(*mtime, 1700000000);

    std::string read;
    std::vector<std::uint8_t> buffer(4096);
    for (;;) {
        auto count = platform::Read(*file, buffer);
        ASSERT_TRUE(count) << count.error().Message;
        if (*count == 0) break;
        read.append(reinterpret_cast<const char*>(buffer.data()), *count);
    }
    EXPECT_TRUE(read == content) << read.size() << " bytes read of " << content.size();
}

TEST_F(PlatformFile, MissingFileNamesItsPathAndTheReason) {
    const std::string missing = Utf8(dir_ / u8"無い");
    auto file = platform::OpenForReading(missing);
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().Message, "open " + missing + ": No such file or directory");
}

TEST(PlatformErrorText, SocketErrorsReadAsWords) {
#ifdef _WIN32
    const int address_not_available = WSAEADDRNOTAVAIL;
#else
    const int address_not_available = EADDRNOTAVAIL;
#endif
    const boost::system::error_code errors[] = {
        boost::asio::error::address_in_use,
        {address_not_available, boost::system::system_category()},
        boost::asio::error::connection_refused,
        boost::asio::error::connection_reset,
        boost::asio::error::timed_out,
        boost::asio::error::host_not_found,
        boost::asio::error::host_not_found_try_again,
        boost::asio::error::eof,
    };
    for (const auto& ec : errors) {
        SCOPED_TRACE(ec.value());
        const std::string text = platform::ErrorText(ec);
#ifdef _WIN32
        // The system's message, or a readable text where the system has none.
        EXPECT_FALSE(text.empty());
        EXPECT_EQ(text.find("Unknown error"), std::string::npos) << text;
        EXPECT_EQ(text.find(std::to_string(ec.value())), std::string::npos) << text;
        EXPECT_TRUE(!text.empty() && text.back() != '.' && text.back() != '\n' && text.back() != '\r') << text;
#else
        // Texts on this system stay exactly what they were.
        EXPECT_EQ(text, ec.message());
#endif
    }
    std::string in_use = platform::ErrorText(boost::asio::error::address_in_use);
    std::transform(in_use.begin(), in_use.end(), in_use.begin(), [](unsigned char c) { return std::tolower(c); });
    EXPECT_TRUE(in_use.find("address already in use") != std::string::npos ||
                in_use.find("only one usage of each socket address") != std::string::npos)
        << in_use;
}

#ifdef _WIN32
TEST(PlatformText, Utf16AndUtf8RoundTrip) {
    struct Case {
        std::wstring wide;
        std::string utf8;
    } cases[] = {
        {std::wstring{}, ""},  // not L"": GCC 12 -O3 misreads its bounds (-Warray-bounds)
        {L"plain", "plain"},
        {L"\u65E5\u672C \u30C6\u30B9\u30C8", Utf8(u8"日本 テスト")},
        {L"\u00E9\u20AC", Utf8(u8"é€")},
        {std::wstring{static_cast<wchar_t>(0xD83D), static_cast<wchar_t>(0xDE00)}, Utf8(u8"😀")},
        // Windows names may hold an unpaired surrogate; it must come back unchanged.
        {std::wstring{static_cast<wchar_t>(0xD800), L'x'}, "\xED\xA0\x80x"},
        {std::wstring{L'x', static_cast<wchar_t>(0xDFFF)}, "x\xED\xBF\xBF"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.utf8);
        EXPECT_EQ(platform::Utf8FromWide(c.wide), c.utf8);
        EXPECT_EQ(platform::WideFromUtf8(c.utf8), c.wide);
    }
    // Bytes that are no UTF-8 at all become one U+FFFD each.
    EXPECT_EQ(platform::WideFromUtf8("a\xFF\xC0\x80z\xE6\x97"), std::wstring(L"a\uFFFD\uFFFD\uFFFDz\uFFFD\uFFFD"));
}
#endif

}  // namespace
