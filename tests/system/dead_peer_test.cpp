// A browser whose network goes silent, for real: the client sits in a network
// namespace of its own, joined to the service by a veth pair, and the link is
// taken down under running streams. Neither a FIN nor a RST reaches the
// service; only its own TCP keep-alive and unacknowledged-data bound can tell.
// Needs root (or CAP_NET_ADMIN and CAP_SYS_ADMIN); skipped where it cannot run.

#include "tests/support/portable/scripted_server.hpp"
#include "tests/support/portable/ws_client.hpp"
#include "tests/support/posix/service.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using test::AdbServer;
using test::ChildProcess;
using test::Service;
using test::SimulatedDevice;
using test::WsClient;

// A network namespace joined to ours by one veth pair, removed again on destruction.
class Namespace {
public:
    // Null when namespaces cannot be made here; `why` then says what failed.
    static std::unique_ptr<Namespace> Create(std::string& why) {
        std::unique_ptr<Namespace> ns(new Namespace);
        std::string output;
        if (!Ip({"netns", "add", ns->name_}, &output)) {
            why = "network namespaces are not permitted here (ip netns add: " + output + ")";
            return nullptr;
        }
        ns->created_ = true;
        const std::vector<std::vector<std::string>> steps = {
            {"link", "add", ns->host_dev_, "type", "veth", "peer", "name", ns->client_dev_, "netns", ns->name_},
            {"addr", "add", ns->host_.to_string() + "/30", "dev", ns->host_dev_},
            {"link", "set", ns->host_dev_, "up"},
            {"-n", ns->name_, "addr", "add", ns->client_.to_string() + "/30", "dev", ns->client_dev_},
            {"-n", ns->name_, "link", "set", ns->client_dev_, "up"},
            {"-n", ns->name_, "link", "set", "lo", "up"},
        };
        for (const auto& step : steps) {
            if (!Ip(step, &output)) {
                why = "cannot set up the veth pair (ip " + step[0] + " " + step[1] + ": " + output + ")";
                return nullptr;
            }
        }
        return ns;
    }

    ~Namespace() {
        if (!created_) return;
        Ip({"link", "del", host_dev_});
        Ip({"netns", "del", name_});
    }

    // The service's side of the link.
    const asio::ip::address_v4& host_address() const { return host_; }

    // Runs `make` on a thread that has entered the namespace: the sockets it
    // opens live there for good.
    template <class Make>
    auto Inside(Make make) -> decltype(make()) {
        decltype(make()) result{};
        std::string failure;
        std::thread thread([&] {
            const int fd = open(("/var/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) {
                failure = std::string("setns: ") + std::strerror(errno);
                if (fd >= 0) close(fd);
                return;
            }
            close(fd);
            try {
                result = make();
            } catch (const std::exception& e) {
                failure = e.what();
            }
        });
        thread.join();
        if (!failure.empty()) throw std::runtime_error(failure);
        return result;
    }

    // Takes the namespace's end of the link down: from now on whatever either
    // side sends is lost without a word.
    void CutLink() { ASSERT_TRUE(Ip({"-n", name_, "link", "set", client_dev_, "down"})); }

private:
    Namespace() {
        const auto pid = static_cast<std::uint32_t>(getpid());
        name_ = "relay-dp-" + std::to_string(pid);
        host_dev_ = "rdp" + std::to_string(pid) + "h";
        client_dev_ = "rdp" + std::to_string(pid) + "c";
        // A /30 of 198.18.0.0/15, the range set aside for network tests.
        const std::uint32_t base = (198u << 24 | 18u << 16) + (pid % 32768) * 4;
        host_ = asio::ip::address_v4(base + 1);
        client_ = asio::ip::address_v4(base + 2);
    }

    static bool Ip(const std::vector<std::string>& args, std::string* output = nullptr) {
        std::vector<std::string> argv{"ip"};
        argv.insert(argv.end(), args.begin(), args.end());
        try {
            ChildProcess ip(argv);
            auto status = ip.Wait(std::chrono::seconds(20));
            if (output) *output = ip.Stderr() + ip.Stdout();
            return status == 0;
        } catch (const std::exception& e) {
            if (output) *output = e.what();
            return false;
        }
    }

    std::string name_, host_dev_, client_dev_;
    asio::ip::address_v4 host_, client_;
    bool created_ = false;
};

TEST(DeadPeer, SilentBrowserNetworkEndsTheStreamAndStopsTheServer) {
    if (test::ServiceIsWindows()) {
        // Measured: under Wine the unacknowledged stream never ends and the
        // quiet one ends after Windows' default 10 probes; Windows itself
        // honours TCP_MAXRT and TCP_KEEPCNT.
        GTEST_SKIP() << "Wine does not carry TCP_MAXRT or TCP_KEEPCNT to the host's TCP";
    }
    std::string why;
    auto ns = Namespace::Create(why);
    if (!ns) GTEST_SKIP() << why;

    AdbServer adb;
    // One device keeps video flowing, so data stays unacknowledged; the other
    // has sent its whole file and is quiet, so only keep-alive can tell.
    SimulatedDevice flowing(adb, {"--loop"});
    SimulatedDevice quiet(adb, {"--fast"});
    const fs::path server_file = fs::temp_directory_path() / ("dead-peer-server-" + std::to_string(getpid()));
    std::ofstream(server_file) << "not really a server";
    struct Remove {
        fs::path path;
        ~Remove() { fs::remove(path); }
    } remove_server_file{server_file};

    const unsigned short port = test::FreePort();
    Service service({{"SERVER_ADDRESS", ns->host_address().to_string() + ":" + std::to_string(port)},
                     {"ADB_PORT", std::to_string(adb.port())},
                     {"SCRCPY_SERVER_SOURCE", server_file.string()}});

    auto open = [&](const SimulatedDevice& device) {
        return ns->Inside([&] {
            auto client = std::make_unique<WsClient>(ns->host_address(), port);
            EXPECT_EQ(client->Handshake("/websocket/" + device.serial(), test::UpgradeHeaders(port)), 101);
            return client;
        });
    };
    auto flowing_client = open(flowing);
    auto quiet_client = open(quiet);
    ASSERT_TRUE(flowing_client->ReadFrame());
    // The quiet stream is read to its end, so nothing of it is in flight.
    ASSERT_TRUE(quiet.WaitEvent({"\"event\": \"video_end\""}, std::chrono::seconds(30)));
    while (quiet_client->ReadFrame(std::chrono::milliseconds(500))) {
    }
    ASSERT_TRUE(flowing.WaitEvent({"\"event\": \"video\""}));

    const std::string ended = "connect websocket error: close websocket";
    ASSERT_TRUE(service.Lines(ended).empty());
    const auto cut = std::chrono::steady_clock::now();
    ns->CutLink();

    // Keep-alive gives up after 30 s + 3 probes 10 s apart, unacknowledged data
    // after about 60 s; both well within this wait.
    const bool both_ended = service.WaitForLines(ended, 2, std::chrono::seconds(180));
    EXPECT_TRUE(both_ended) << service.Stdout();
    EXPECT_TRUE(flowing.WaitEvent({"\"event\": \"server_exit\"", "host_closed"}));
    EXPECT_TRUE(quiet.WaitEvent({"\"event\": \"server_exit\"", "host_closed"}));
    if (both_ended) {
        std::cout << "both streams ended "
                  << std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - cut).count()
                  << " s after the link went down\n";
    }
}

}  // namespace
