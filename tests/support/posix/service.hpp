#pragma once

#include "tests/support/posix/process.hpp"

#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace test {

// A command that runs the service, such as prlimit and its options.
struct Launcher {
    std::vector<std::string> argv;
};

// The built service, started with the given environment on a free loopback port.
class Service {
public:
    explicit Service(ChildProcess::Environment environment = {}) : Service(Launcher{}, std::move(environment)) {}
    Service(Launcher launcher, ChildProcess::Environment environment);
    // A service that ended by itself before the test was done fails the test.
    ~Service();

    unsigned short port() const { return port_; }
    ChildProcess& process() { return *process_; }
    std::string Stdout() const { return process_->Stdout(); }
    // Lines of standard output that begin with the prefix.
    std::vector<std::string> Lines(const std::string& prefix) const;
    // Waits until standard output holds the text.
    bool WaitForText(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // Waits until at least count lines begin with the prefix.
    bool WaitForLines(const std::string& prefix, size_t count,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

private:
    unsigned short port_;
    std::unique_ptr<ChildProcess> process_;
};

// A real ADB server (Debian's adb) on a private port, stopped by its PID.
class AdbServer {
public:
    AdbServer();
    // On that port, say where a service already looks for one.
    explicit AdbServer(unsigned short port);
    ~AdbServer();

    unsigned short port() const { return port_; }
    // Runs an adb client command against this server; returns its standard output.
    std::string Adb(const std::vector<std::string>& args, int* status = nullptr) const;

private:
    unsigned short port_;
    std::string home_;
    std::unique_ptr<ChildProcess> process_;
};

// One simulated Android device (tools/adbsim), attached to the ADB server. It plays
// tests/data/video.h264 as it is (the simulator's clip mode); flags {"--screen", "phone"}
// make it shaped like a phone instead (tools/adbsim/README.md).
class SimulatedDevice {
public:
    explicit SimulatedDevice(const AdbServer& adb, const std::vector<std::string>& flags = {});
    ~SimulatedDevice();

    const std::string& serial() const { return serial_; }
    // A command for the device's fault switches, e.g. "vanish".
    void Command(const std::string& line) { process_->WriteStdin(line + "\n"); }
    // The event log so far, one JSON object per line.
    std::vector<std::string> EventLines() const;
    // Waits until an event line holds every one of the texts.
    bool WaitEvent(const std::vector<std::string>& texts, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

private:
    const AdbServer& adb_;
    std::string log_path_;
    std::string serial_;
    std::unique_ptr<ChildProcess> process_;
};

// Waits until something accepts TCP connections on the loopback port, or on the address.
bool WaitForPort(unsigned short port, std::chrono::milliseconds timeout);
bool WaitForPort(const boost::asio::ip::address& address, unsigned short port, std::chrono::milliseconds timeout);

}  // namespace test
