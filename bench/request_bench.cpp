// The cost of reading a request header as it arrives: a 1 MiB header in tiny
// reads against the same header in the largest reads, first through the request
// reader alone, then through the built service over loopback (its CPU time from
// /proc): a quarter of the header should cost a quarter, and the header no more
// than the same bytes sent as a body, which no one scans. Prints figures only.
//
//   request_bench [SERVICE_BINARY]    (default: the service built beside it)
#include "app/http/request_reader.hpp"
#include "tests/support/portable/scripted_server.hpp"
#include "tests/support/posix/process.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

std::string Header(std::size_t field) {
    return "GET /x HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(field, 'a') + "\r\n\r\n";
}

const std::string kHeader = Header(1 << 20);

double CpuSeconds() { return static_cast<double>(std::clock()) / CLOCKS_PER_SEC; }

// CPU time of the reader for the whole header in reads of `piece` bytes.
double ReaderCost(std::size_t piece, int rounds) {
    const double start = CpuSeconds();
    for (int round = 0; round < rounds; ++round) {
        app::RequestReader reader;
        std::size_t at = 0;
        while (reader.Next() == app::RequestReader::Step::kNeedMore) {
            auto space = reader.Space();
            const std::size_t n = std::min({space.size(), piece, kHeader.size() - at});
            std::memcpy(space.data(), kHeader.data() + at, n);
            reader.Commit(n);
            at += n;
        }
    }
    return (CpuSeconds() - start) / rounds;
}

// utime + stime of a process, in seconds.
double ProcessCpu(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(file)), {});
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string skip;
    for (int i = 0; i < 11; ++i) fields >> skip;
    double user = 0, system = 0;
    fields >> user >> system;
    return (user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

struct ServiceCost {
    double cpu = 0;
    std::size_t writes = 0;
    bool answered = false;
};

// Sends the request in writes of `piece` bytes, each given time to be read on
// its own, and waits for the answer.
ServiceCost SendToService(test::ChildProcess& service, unsigned short port, const std::string& request,
                          std::size_t piece) {
    asio::io_context context;
    asio::ip::tcp::socket socket(context);
    socket.connect({asio::ip::address_v4::loopback(), port});
    socket.set_option(asio::ip::tcp::no_delay(true));
    ServiceCost cost;
    const double before = ProcessCpu(service.pid());
    for (std::size_t at = 0; at < request.size(); at += piece) {
        asio::write(socket, asio::buffer(request.data() + at, std::min(piece, request.size() - at)));
        ++cost.writes;
        if (piece < request.size()) std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    char answer[4096];
    auto got = test::PollRead(socket, answer, Clock::now() + std::chrono::seconds(60));
    cost.answered = got && *got > 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cost.cpu = ProcessCpu(service.pid()) - before;
    return cost;
}

}  // namespace

int main(int argc, char** argv) {
    std::printf("request reader alone, a %zu-byte header:\n", kHeader.size());
    const double whole = ReaderCost(kHeader.size(), 50);
    const double tiny = ReaderCost(20, 5);
    std::printf("  in reads of up to %zu bytes: %8.3f ms CPU\n", app::kRequestReadSize, whole * 1e3);
    std::printf("  in reads of 20 bytes:        %8.3f ms CPU (%.1fx)\n", tiny * 1e3, tiny / whole);

    const std::string binary = argc > 1 ? argv[1] : RELAY_SERVICE_BINARY;
    const unsigned short port = test::FreePort();
    test::ChildProcess service({binary}, {{"SERVER_ADDRESS", "127.0.0.1:" + std::to_string(port)}, {"ADB_PORT", "1"}});
    for (auto deadline = Clock::now() + std::chrono::seconds(10); Clock::now() < deadline;) {
        boost::system::error_code ec;
        asio::io_context context;
        asio::ip::tcp::socket probe(context);
        probe.connect({asio::ip::address_v4::loopback(), port}, ec);
        if (!ec) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::printf("the service (%s) over loopback, CPU time of the service:\n", binary.c_str());
    const std::string body_request = "POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: " +
                                     std::to_string(kHeader.size()) + "\r\n\r\n" + kHeader;
    struct Run {
        const char* what;
        std::string request;
        std::size_t piece;
    } runs[] = {
        {"1 MiB header", kHeader, kHeader.size()},
        {"1 MiB header", kHeader, 20},
        {"256 KiB header", Header(1 << 18), 20},
        {"1 MiB body (a read's own cost)", body_request, 20},
    };
    for (const Run& run : runs) {
        ServiceCost cost = SendToService(service, port, run.request, run.piece);
        std::printf("  %-32s in %6zu writes of %7zu bytes: %6.2f s%s\n", run.what, cost.writes,
                    std::min(run.piece, run.request.size()), cost.cpu, cost.answered ? "" : " (no answer)");
    }
    service.Stop();
    return 0;
}
