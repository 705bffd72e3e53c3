#include "tests/support/posix/service.hpp"

#include "tests/support/portable/scripted_server.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <sstream>
#include <stdexcept>

namespace test {

namespace asio = boost::asio;

bool WaitForPort(unsigned short port, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        asio::io_context context;
        asio::ip::tcp::socket socket(context);
        boost::system::error_code ec;
        socket.connect({asio::ip::address_v4::loopback(), port}, ec);
        if (!ec) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

Service::Service(ChildProcess::Environment environment) {
    if (!environment.count("SERVER_ADDRESS")) {
        port_ = FreePort();
        environment["SERVER_ADDRESS"] = "127.0.0.1:" + std::to_string(port_);
    } else {
        auto address = environment["SERVER_ADDRESS"].value_or("");
        port_ = static_cast<unsigned short>(std::stoi(address.substr(address.rfind(':') + 1)));
    }
    process_ = std::make_unique<ChildProcess>(std::vector<std::string>{RELAY_SERVICE_BINARY}, environment);
    if (!WaitForPort(port_, std::chrono::seconds(10))) {
        throw std::runtime_error("the service did not start listening; stderr: " + process_->Stderr());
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

AdbServer::AdbServer() : port_(FreePort()) {
    process_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"adb", "-P", std::to_string(port_), "nodaemon", "server"});
    if (!WaitForPort(port_, std::chrono::seconds(20))) {
        throw std::runtime_error("the ADB server did not start; stderr: " + process_->Stderr());
    }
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
