// Uploads to the phone through the built service, Debian's ADB server and the
// simulated device: files into Download, APK installs, and what is refused,
// cut short or too large leaving nothing on the phone.

#include "tests/support/portable/http_client.hpp"
#include "tests/support/portable/scripted_server.hpp"
#include "tests/support/posix/service.hpp"

#include <boost/asio/write.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

namespace {

using test::HttpConnection;
using test::Service;
using namespace std::chrono_literals;

std::string Bytes(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    return bytes;
}

// As the simulated device logs what it stored: coreutils' sha256sum of the bytes.
std::string Sha256(const std::string& bytes) {
    const std::string path = std::filesystem::temp_directory_path() / ("relay-upload-" + std::to_string(test::FreePort()));
    std::ofstream(path, std::ios::binary) << bytes;
    test::ChildProcess sum({"sha256sum", path});
    sum.Wait(10s);
    std::filesystem::remove(path);
    return sum.Stdout().substr(0, 64);
}

std::string Chunked(const std::string& body, std::size_t piece) {
    std::ostringstream out;
    for (std::size_t at = 0; at < body.size(); at += piece) {
        const std::string part = body.substr(at, piece);
        out << std::hex << part.size() << "\r\n" << part << "\r\n";
    }
    out << "0\r\n\r\n";
    return out.str();
}

// Events of one name from the device's log, parsed.
std::vector<nlohmann::json> DeviceEvents(const test::SimulatedDevice& device, const std::string& name) {
    std::vector<nlohmann::json> events;
    for (const std::string& line : device.EventLines()) {
        auto event = nlohmann::json::parse(line, nullptr, false);
        if (!event.is_discarded() && event.value("event", "") == name) events.push_back(event);
    }
    return events;
}

// The files in the phone's Download folder, as its shell lists them.
std::string DownloadListing(const test::AdbServer& adb, const std::string& serial) {
    return adb.Adb({"-s", serial, "shell", "ls", "/sdcard/Download"});
}

long RssKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

class Uploads : public ::testing::Test {
protected:
    void SetUp() override { Start({}); }

    void Start(const std::vector<std::string>& device_flags, test::ChildProcess::Environment environment = {}) {
        service_.reset();
        device_.reset();
        device_ = std::make_unique<test::SimulatedDevice>(adb_, device_flags);
        environment["ADB_PORT"] = std::to_string(adb_.port());
        service_ = std::make_unique<Service>(environment);
    }

    std::string Host() const { return "127.0.0.1:" + std::to_string(service_->port()); }
    std::string Head(const std::string& method, const std::string& target, const std::string& framing,
                     const std::string& extra = "") const {
        return method + " " + target + " HTTP/1.1\r\nHost: " + Host() + "\r\n" + framing + extra + "\r\n";
    }
    std::string FilesTarget(const std::string& name) const { return "/api/device/" + device_->serial() + "/files/" + name; }
    std::string AppsTarget() const { return "/api/device/" + device_->serial() + "/apps"; }

    test::HttpAnswer Put(const std::string& name, const std::string& body, const std::string& extra = "") {
        HttpConnection connection(service_->port());
        return connection.Exchange(
            Head("PUT", FilesTarget(name), "Content-Length: " + std::to_string(body.size()) + "\r\n", extra) + body);
    }

    test::AdbServer adb_;
    std::unique_ptr<test::SimulatedDevice> device_;
    std::unique_ptr<Service> service_;
};

TEST_F(Uploads, NamesAreCheckedBeforeAnythingReachesThePhone) {
    const std::string body = Bytes(200000, 1);
    const std::string longest = std::string(251, 'n') + ".txt";
    struct Case {
        std::string encoded;
        int status;
        std::string stored = "";  // the name on the phone
    } cases[] = {
        {"photo.jpg", 201, "photo.jpg"},
        {"hello%20w%C3%B6rld.bin", 201, "hello wörld.bin"},
        {"%D0%BF%D1%80%D0%B8%D0%B2%D0%B5%D1%82%20%F0%9F%91%8B.txt", 201, "привет 👋.txt"},
        {".hidden", 201, ".hidden"},
        {longest, 201, longest},
        {longest + "x", 400},
        {"a%2Fb", 400},
        {"..%2Fsecret", 400},
        {"a%5Cb", 400},
        {".", 400},
        {"..", 400},
        {"%2E%2E", 400},
        {"a%00b", 400},
        {"line%0Abreak", 400},
        {"c1%C2%85", 400},
        {"bad%FFutf8", 400},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.encoded);
        const auto answer = Put(c.encoded, body);
        EXPECT_EQ(answer.status, c.status) << answer.body;
        if (c.status != 201) continue;
        const auto envelope = nlohmann::json::parse(answer.body);
        EXPECT_EQ(envelope["Data"]["Path"], "/sdcard/Download/" + c.stored);
        EXPECT_EQ(envelope["Data"]["Size"], body.size());
    }
    const auto pushes = DeviceEvents(*device_, "push");
    ASSERT_EQ(pushes.size(), 5u) << "only the good names reach the phone";
    for (const auto& push : pushes) {
        EXPECT_EQ(push["sha256"], Sha256(body));
        EXPECT_EQ(push["mode"], 0100644);
    }
    EXPECT_NE(DownloadListing(adb_, device_->serial()).find("привет 👋.txt"), std::string::npos);
}

TEST_F(Uploads, DevicesMethodsAndOriginsGetTheirStatuses) {
    const std::string body = "some text\n";
    struct Case {
        std::string request;
        int status;
    } cases[] = {
        {Head("PUT", "/api/device/no-such-phone/files/a.txt", "Content-Length: 10\r\n") + body, 404},
        {Head("POST", "/api/device/no-such-phone/apps", "Content-Length: 10\r\n") + body, 404},
        {Head("GET", FilesTarget("a.txt"), ""), 405},
        {Head("PUT", FilesTarget("a.txt"), "Content-Length: 10\r\n", "Origin: http://evil.test\r\n") + body, 403},
        {Head("POST", AppsTarget(), "Content-Length: 10\r\n", "Origin: http://127.0.0.1.evil.test:" + std::to_string(service_->port()) + "\r\n") + body, 403},
        {Head("PUT", FilesTarget("a.txt"), "Content-Length: 10\r\n", "Origin: http://" + Host() + "\r\n") + body, 201},
        {Head("PUT", FilesTarget("b.txt"), "Transfer-Encoding: chunked\r\n") + Chunked(body, 3), 201},
        {Head("POST", AppsTarget(), "Content-Length: 0\r\n"), 400},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request.substr(0, c.request.find("\r\n")));
        HttpConnection connection(service_->port());
        EXPECT_EQ(connection.Exchange(c.request).status, c.status);
    }
    EXPECT_EQ(DeviceEvents(*device_, "push").size(), 2u);
}

TEST_F(Uploads, ContinueIsSentOnlyForAnUploadThatWillBeRead) {
    const std::string body = Bytes(100000, 2);
    const std::string expect = "Expect: 100-continue\r\n";
    const std::string length = "Content-Length: " + std::to_string(body.size()) + "\r\n";
    {
        HttpConnection connection(service_->port());
        connection.Send(Head("PUT", FilesTarget("go.bin"), length, expect));
        EXPECT_EQ(connection.Receive().status, 100);
        EXPECT_EQ(connection.Exchange(body).status, 201);
    }
    Start({}, {{"UPLOAD_MAX_BYTES", "1000"}});
    for (const std::string& target : {std::string("/api/device/none/files/x.bin"), FilesTarget("..")}) {
        SCOPED_TRACE(target);
        HttpConnection connection(service_->port());
        connection.Send(Head("PUT", target, "Content-Length: 500\r\n", expect));
        const auto answer = connection.Receive();
        EXPECT_NE(answer.status, 100);
        EXPECT_TRUE(answer.status == 404 || answer.status == 400) << answer.status;
    }
    HttpConnection connection(service_->port());
    connection.Send(Head("PUT", FilesTarget("big.bin"), length, expect));
    const auto answer = connection.Receive();
    EXPECT_EQ(answer.status, 413) << "refused from its length, with no go-ahead";
    EXPECT_EQ(answer.Header("connection"), "close");
    EXPECT_TRUE(DeviceEvents(*device_, "open").empty()) << "nothing asked of the phone";
}

TEST_F(Uploads, AChunkedBodyPastTheLimitLeavesNothing) {
    Start({}, {{"UPLOAD_MAX_BYTES", "300000"}});
    for (const std::string& target : {FilesTarget("big.bin"), AppsTarget()}) {
        SCOPED_TRACE(target);
        HttpConnection connection(service_->port());
        const auto answer = connection.Exchange(Head(target == AppsTarget() ? "POST" : "PUT", target,
                                                     "Transfer-Encoding: chunked\r\n") +
                                                Chunked(Bytes(400000, 3), 65536));
        EXPECT_EQ(answer.status, 413) << answer.body;
    }
    EXPECT_TRUE(DeviceEvents(*device_, "push").empty());
    EXPECT_TRUE(device_->WaitEvent({"\"event\": \"push_failed\"", "big.bin"}));
    EXPECT_EQ(DownloadListing(adb_, device_->serial()).find("big.bin"), std::string::npos);
    EXPECT_TRUE(DeviceEvents(*device_, "install").empty());
}

TEST_F(Uploads, ApksAreInstalledOrTheRefusalIsSaid) {
    // A zip with the simulated package manager's name entry is an APK to it.
    const std::string apk = std::string("PK\x03\x04", 4) + Bytes(150000, 4);
    for (const std::string& framing : {"Content-Length: " + std::to_string(apk.size()) + "\r\n",
                                       std::string("Transfer-Encoding: chunked\r\n")}) {
        SCOPED_TRACE(framing);
        HttpConnection connection(service_->port());
        const std::string body = framing[0] == 'C' ? apk : Chunked(apk, 40000);
        const auto answer = connection.Exchange(Head("POST", AppsTarget(), framing) + body);
        EXPECT_EQ(answer.status, 200) << answer.body;
        EXPECT_EQ(nlohmann::json::parse(answer.body)["Message"], "Success");
    }
    const auto installs = DeviceEvents(*device_, "install");
    ASSERT_EQ(installs.size(), 2u);
    EXPECT_EQ(installs[0]["source"], "stdin") << "streamed as adb install streams";
    EXPECT_EQ(installs[0]["sha256"], Sha256(apk));
    EXPECT_EQ(installs[1]["sha256"], Sha256(apk));
    // The pushed copy is gone after its install.
    const std::string pushed = installs[1]["source"];
    EXPECT_EQ(adb_.Adb({"-s", device_->serial(), "shell", "ls", "/data/local/tmp"}).find(pushed.substr(pushed.rfind('/') + 1)),
              std::string::npos);

    // Not an APK, and a package manager that refuses.
    HttpConnection connection(service_->port());
    auto answer = connection.Exchange(Head("POST", AppsTarget(), "Content-Length: 5\r\n") + "hello");
    EXPECT_EQ(answer.status, 422);
    EXPECT_EQ(nlohmann::json::parse(answer.body)["Message"].get<std::string>().rfind("Failure [INSTALL_PARSE_FAILED_NOT_APK", 0), 0u)
        << answer.body;
    Start({"--install-fails", "INSTALL_FAILED_VERSION_DOWNGRADE"});
    HttpConnection refused(service_->port());
    answer = refused.Exchange(Head("POST", AppsTarget(), "Content-Length: " + std::to_string(apk.size()) + "\r\n") + apk);
    EXPECT_EQ(answer.status, 422);
    EXPECT_EQ(nlohmann::json::parse(answer.body)["Message"], "Failure [INSTALL_FAILED_VERSION_DOWNGRADE]");
}

TEST_F(Uploads, AClientThatVanishesLeavesNoFileAndNoDescriptor) {
    const bool posix = !test::ServiceIsWindows();
    // One upload first, so that what the service opens once is open before counting.
    ASSERT_EQ(Put("warm.bin", Bytes(1000, 5)).status, 201);
    const std::size_t before = posix ? test::CountOpenFds(service_->process().pid()) : 0;
    for (const std::string& framing : {std::string("Content-Length: 10000000\r\n"), std::string("Transfer-Encoding: chunked\r\n")}) {
        SCOPED_TRACE(framing);
        const std::size_t failed = DeviceEvents(*device_, "push_failed").size();
        {
            HttpConnection connection(service_->port());
            const std::string part = Bytes(3000000, 6);
            connection.Send(Head("PUT", FilesTarget("gone.bin"), framing) +
                            (framing[0] == 'C' ? part : "2dc6c0\r\n" + part));
            ASSERT_TRUE(device_->WaitEvent({"\"event\": \"open\"", "sync:"}));
        }
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (DeviceEvents(*device_, "push_failed").size() == failed && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(20ms);
        }
        EXPECT_EQ(DeviceEvents(*device_, "push_failed").size(), failed + 1);
        ASSERT_TRUE(device_->WaitEvent({"\"event\": \"shell\"", "rm -f '/sdcard/Download/gone.bin'"}));
        EXPECT_EQ(DownloadListing(adb_, device_->serial()).find("gone.bin"), std::string::npos);
    }
    if (posix) {
        // A busy machine takes its time to close what the vanished clients left.
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (test::CountOpenFds(service_->process().pid()) > before && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(20ms);
        }
        // Fewer is fine: what an earlier request left open may have closed meanwhile.
        EXPECT_LE(test::CountOpenFds(service_->process().pid()), before);
    }
}

TEST_F(Uploads, ADeviceThatGoesMidTransferGets502) {
    for (const bool apps : {false, true}) {
        SCOPED_TRACE(apps ? "an install" : "a file");
        if (apps) Start({});  // the first device is gone
        const std::string target = apps ? AppsTarget() : FilesTarget("cut.bin");
        HttpConnection connection(service_->port());
        constexpr std::size_t size = 64 << 20;
        connection.Send(Head(apps ? "POST" : "PUT", target,
                             "Content-Length: " + std::to_string(size) + "\r\n") +
                        Bytes(1 << 20, 7));
        ASSERT_TRUE(device_->WaitEvent({"\"event\": \"open\"", apps ? "exec:" : "sync:"}));
        device_->Command("quit");
        ASSERT_TRUE(device_->WaitEvent({"\"event\": \"shutdown\""}));
        // The rest keeps coming, as from a browser, until the service answers and closes.
        std::thread rest([&connection] {
            boost::system::error_code ec;
            const std::string more(1 << 16, 'm');
            for (std::size_t sent = 1 << 20; sent < size && !ec; sent += more.size()) {
                boost::asio::write(connection.socket(), boost::asio::buffer(more), ec);
            }
        });
        const auto answer = connection.Receive();
        boost::system::error_code ignored;
        connection.socket().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
        rest.join();
        EXPECT_EQ(answer.status, 502) << answer.body;
        const auto envelope = nlohmann::json::parse(answer.body, nullptr, false);
        ASSERT_TRUE(envelope.is_object()) << answer.body;
        EXPECT_FALSE(envelope.value("Message", "").empty());
    }
}

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define RELAY_TEST_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(RELAY_TEST_ASAN)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif

// POSIX only: RSS from /proc. The body goes to the device as it arrives,
// so the service holds a few blocks of it at any time, whatever its size.
TEST_F(Uploads, A256MiBUploadKeepsTheServiceSmall) {
    if (test::ServiceIsWindows()) GTEST_SKIP() << "POSIX only: reads the service's RSS from /proc";
    if (kAddressSanitizer) GTEST_SKIP() << "ASan keeps freed blocks in quarantine: RSS would measure the sanitizer";
    const pid_t pid = service_->process().pid();
    ASSERT_EQ(Put("warm.bin", Bytes(1 << 20, 8)).status, 201);
    const long before = RssKiB(pid);
    HttpConnection connection(service_->port());
    const std::size_t size = 256u << 20;
    connection.Send(Head("PUT", FilesTarget("large.bin"), "Content-Length: " + std::to_string(size) + "\r\n"));
    const std::string block = Bytes(1 << 20, 9);
    long largest = before;
    for (std::size_t sent = 0; sent < size; sent += block.size()) {
        connection.Send(block);
        largest = std::max(largest, RssKiB(pid));
    }
    const auto answer = connection.Receive();
    EXPECT_EQ(answer.status, 201) << answer.body;
    largest = std::max(largest, RssKiB(pid));
    std::printf("service RSS: %ld KiB before, %ld KiB at most during a 256 MiB upload\n", before, largest);
    EXPECT_LT(largest - before, 8 * 1024);
    const auto pushes = DeviceEvents(*device_, "push");
    ASSERT_FALSE(pushes.empty());
    EXPECT_EQ(pushes.back()["size"], size);
}

}  // namespace
