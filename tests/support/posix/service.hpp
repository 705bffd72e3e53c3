#pragma once

#include "tests/support/posix/process.hpp"

#include <memory>
#include <string>
#include <vector>

namespace test {

// The built service, started with the given environment on a free loopback port.
class Service {
public:
    explicit Service(ChildProcess::Environment environment = {});

    unsigned short port() const { return port_; }
    ChildProcess& process() { return *process_; }
    std::string Stdout() const { return process_->Stdout(); }
    // Lines of standard output that begin with the prefix.
    std::vector<std::string> Lines(const std::string& prefix) const;

private:
    unsigned short port_;
    std::unique_ptr<ChildProcess> process_;
};

// A real ADB server (Debian's adb) on a private port, stopped by its PID.
class AdbServer {
public:
    AdbServer();

    unsigned short port() const { return port_; }
    // Runs an adb client command against this server; returns its standard output.
    std::string Adb(const std::vector<std::string>& args, int* status = nullptr) const;

private:
    unsigned short port_;
    std::unique_ptr<ChildProcess> process_;
};

// Waits until something accepts TCP connections on the loopback port.
bool WaitForPort(unsigned short port, std::chrono::milliseconds timeout);

}  // namespace test
