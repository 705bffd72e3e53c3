#include "tests/support/posix/service.hpp"

#include "tests/support/portable/scripted_server.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace test {

namespace asio = boost::asio;

namespace {

// GoogleTest reports every test of a suite whose set-up failed (say, the service
// did not start) as skipped, which CTest counts as a skip, not a failure. A
// failure outside any test therefore ends the program at once, with status 1.
class SuiteFailureIsFatal : public ::testing::EmptyTestEventListener {
    // Own bookkeeping: GoogleTest holds its lock while it reports a result.
    std::atomic<bool> in_test_{false};

    void OnTestStart(const ::testing::TestInfo&) override { in_test_ = true; }
    void OnTestEnd(const ::testing::TestInfo&) override { in_test_ = false; }
    void OnTestPartResult(const ::testing::TestPartResult& result) override {
        if (!result.failed() || in_test_) return;
        std::fprintf(stderr, "failure outside any test, the program stops:\n%s:%d: %s\n",
                     result.file_name() ? result.file_name() : "unknown file", result.line_number(),
                     result.summary());
        std::fflush(stderr);
        KillAllChildren();
        std::_Exit(1);
    }
};

const bool kSuiteFailureIsFatal = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new SuiteFailureIsFatal);
    return true;
}();

}  // namespace

bool WaitForPort(unsigned short port, std::chrono::milliseconds timeout) {
    return WaitForPort(asio::ip::address_v4::loopback(), port, timeout);
}

bool WaitForPort(const asio::ip::address& address, unsigned short port, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        asio::io_context context;
        asio::ip::tcp::socket socket(context);
        boost::system::error_code ec;
        socket.connect({address, port}, ec);
        if (!ec) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

Service::Service(Launcher launcher, ChildProcess::Environment environment) {
    // Reached on loopback unless the address names another host.
    asio::ip::address host = asio::ip::address_v4::loopback();
    if (!environment.count("SERVER_ADDRESS")) {
        port_ = FreePort();
        environment["SERVER_ADDRESS"] = "127.0.0.1:" + std::to_string(port_);
    } else {
        auto address = environment["SERVER_ADDRESS"].value_or("");
        port_ = static_cast<unsigned short>(std::stoi(address.substr(address.rfind(':') + 1)));
        boost::system::error_code ec;
        auto named = asio::ip::make_address(address.substr(0, address.rfind(':')), ec);
        if (!ec && !named.is_unspecified()) host = named;
    }
    // The tests' hand-written requests name the host "h".
    if (!environment.count("ALLOWED_HOSTS")) environment["ALLOWED_HOSTS"] = "h";
    auto command = ServiceCommand();
    launcher.argv.insert(launcher.argv.end(), command.begin(), command.end());
    process_ = std::make_unique<ChildProcess>(launcher.argv, environment);
    process_->SetStopSignal(ServiceStopSignal());
    if (!WaitForPort(host, port_, std::chrono::seconds(10))) {
        throw std::runtime_error("the service did not start listening; stderr: " + process_->Stderr());
    }
}

Service::~Service() {
    if (auto status = process_->Wait(std::chrono::milliseconds(0))) {
        ADD_FAILURE() << "the service ended by itself with status " << *status << "; stderr:\n" << process_->Stderr();
    }
}

std::vector<std::string> Service::Lines(const std::string& prefix) const {
    std::vector<std::string> lines;
    std::istringstream stream(Stdout());
    for (std::string line; std::getline(stream, line);) {
        if (line.rfind(prefix, 0) == 0) lines.push_back(line);
    }
    return lines;
}

namespace {

template <typename Done>
bool WaitUntil(Done done, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace

bool Service::WaitForText(const std::string& text, std::chrono::milliseconds timeout) const {
    return WaitUntil([&] { return Stdout().find(text) != std::string::npos; }, timeout);
}

bool Service::WaitForLines(const std::string& prefix, size_t count, std::chrono::milliseconds timeout) const {
    return WaitUntil([&] { return Lines(prefix).size() >= count; }, timeout);
}

AdbServer::AdbServer() : AdbServer(FreePort()) {}

AdbServer::AdbServer(unsigned short port) : port_(port) {
    // Its own HOME keeps the server's key files out of the user's ~/.android.
    char home[] = "/tmp/adb-home-XXXXXX";
    if (!mkdtemp(home)) throw std::runtime_error("mkdtemp failed");
    process_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"adb", "-P", std::to_string(port_), "nodaemon", "server"},
        ChildProcess::Environment{{"HOME", std::string(home)}});
    home_ = home;
    if (!WaitForPort(port_, std::chrono::seconds(20))) {
        throw std::runtime_error("the ADB server did not start; stderr: " + process_->Stderr());
    }
}

SimulatedDevice::SimulatedDevice(const AdbServer& adb, const std::vector<std::string>& flags) : adb_(adb) {
    static int count = 0;
    log_path_ = "/tmp/adbsim-" + std::to_string(getpid()) + "-" + std::to_string(++count) + ".jsonl";
    std::remove(log_path_.c_str());
    std::vector<std::string> argv{"python3", RELAY_SOURCE_DIR "/tools/adbsim/adbsim.py", "--log", log_path_,
                                  "--video", RELAY_SOURCE_DIR "/tests/data/video.h264"};
    argv.insert(argv.end(), flags.begin(), flags.end());
    process_ = std::make_unique<ChildProcess>(argv);
    if (!process_->WaitForStdout("\"port\": ", std::chrono::seconds(10))) {
        throw std::runtime_error("the simulated device did not start: " + process_->Stderr());
    }
    std::string out = process_->Stdout();
    auto at = out.find("\"port\": ") + 8;
    serial_ = "127.0.0.1:" + std::to_string(std::stoi(out.substr(at)));
    adb.Adb({"connect", serial_});
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (adb.Adb({"devices"}).find(serial_ + "\tdevice") == std::string::npos) {
        if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error(serial_ + " did not attach");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

SimulatedDevice::~SimulatedDevice() {
    // Detached first, so that the ADB server does not keep retrying a device that is gone.
    adb_.Adb({"disconnect", serial_});
    process_.reset();
    std::remove(log_path_.c_str());
}

std::vector<std::string> SimulatedDevice::EventLines() const {
    std::vector<std::string> lines;
    std::ifstream log(log_path_);
    for (std::string line; std::getline(log, line);) {
        if (log.eof()) break;  // no newline yet: the device is still writing it
        lines.push_back(line);
    }
    return lines;
}

bool SimulatedDevice::WaitEvent(const std::vector<std::string>& texts, std::chrono::milliseconds timeout) const {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    do {
        for (const std::string& line : EventLines()) {
            bool all = true;
            for (const std::string& text : texts) all = all && line.find(text) != std::string::npos;
            if (all) return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

AdbServer::~AdbServer() {
    process_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(home_, ignored);
}

std::string AdbServer::Adb(const std::vector<std::string>& args, int* status) const {
    std::vector<std::string> argv{"adb", "-P", std::to_string(port_)};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildProcess client(argv);
    auto code = client.Wait(std::chrono::seconds(30));
    if (status) *status = code.value_or(-1);
    return client.Stdout();
}

}  // namespace test
