/*
 * Plays an ADB server on a loopback port, with one thread accepting connections and one thread per
 * connection running Serve. Serve reads requests prefixed by four hex digits of length and answers
 * each by its prefix; a transport request selects the device for the request that follows on the
 * same connection. What the connections deliver is kept in lists guarded by mutex_, which the test
 * reads through copies or WaitLaunch. A reverse forward has to be made before the launch command,
 * because the launch takes its port from there. Setting stopping_ ends the polled reads, which
 * lets the destructor join the threads.
 */
#include "tests/support/portable/fake_adb.hpp"

#include <boost/asio/write.hpp>

#include <cstdio>

namespace test {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Reads exactly n bytes; a stopping fixture is never stuck in the read.
std::optional<std::string> ReadExact(tcp::socket& socket, size_t n, const std::atomic<bool>& stopping) {
    std::string data;
    char chunk[4096];
    // No deadline: only data, a closed or failed connection, or `stopping` ends the wait.
    const auto forever = std::chrono::steady_clock::time_point::max();
    while (data.size() < n) {
        // Asks for no more than is still missing, so bytes of the next request stay in the socket.
        // PollRead gives nullopt on a close or error and 0 on a stop; both end here as nullopt.
        auto got = PollRead(socket, std::span(chunk, std::min(sizeof chunk, n - data.size())), forever, &stopping);
        if (!got || *got == 0) return std::nullopt;
        data.append(chunk, *got);
    }
    return data;
}

// Discards whatever still arrives and returns when the client closes or the fixture stops. This
// leaves the closing of the connection to the client.
void WaitClosed(tcp::socket& socket, const std::atomic<bool>& stopping) {
    while (ReadExact(socket, 1, stopping)) {
    }
}

void Write(tcp::socket& socket, const std::string& bytes) {
    // Taking the error code keeps a client that has already gone from throwing in a connection
    // thread, which would end the process.
    boost::system::error_code ec;
    asio::write(socket, asio::buffer(bytes), ec);
}

std::string Hex4(size_t n) {
    char text[8];
    std::snprintf(text, sizeof text, "%04zx", n);
    return text;
}

// "refused by the test" has 19 characters, so it becomes "FAIL0013refused by the test".
std::string Fail(const std::string& message) { return "FAIL" + Hex4(message.size()) + message; }

std::string Le32Bytes(size_t value) {
    std::string bytes;
    for (int i = 0; i < 4; ++i) bytes += static_cast<char>((value >> (8 * i)) & 0xff);
    return bytes;
}

std::uint32_t Le32(const std::string& bytes, size_t at) {
    std::uint32_t value = 0;
    // Starts at the highest byte: 00 00 01 00 gives 65536. The cast to an unsigned byte prevents
    // sign extension from filling the upper bits for bytes of 0x80 and above.
    for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<std::uint8_t>(bytes[at + i]);
    return value;
}

}  // namespace

FakeAdb::FakeAdb() : FakeAdb(Options()) {}

// Port 0 lets the system pick a free port, which is then read back from the acceptor. The thread
// starts in the body, when the mutex and lists it uses have been constructed.
FakeAdb::FakeAdb(Options options)
    : options_(std::move(options)),
      acceptor_(context_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)),
      port_(acceptor_.local_endpoint().port()) {
    // Accept must not block, or the loop could not notice stopping_.
    acceptor_.non_blocking(true);
    acceptor_thread_ = std::thread([this] {
        int number = 0;
        while (!stopping_) {
            boost::system::error_code ec;
            tcp::socket socket(context_);
            acceptor_.accept(socket, ec);
            if (ec == asio::error::would_block || ec == asio::error::try_again) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            if (ec) return;
            socket.non_blocking(false);
            socket.set_option(tcp::no_delay(true));
            // Counted before the connection's thread exists, so WaitAllClosed cannot miss a
            // connection that was accepted but is not yet served.
            ++open_connections_;
            std::lock_guard lock(mutex_);
            threads_.emplace_back([this, s = std::move(socket), n = ++number]() mutable { Serve(std::move(s), n); });
        }
    });
}

FakeAdb::~FakeAdb() {
    // The order matters: once the acceptor thread has been joined, no new connection thread can be
    // added while the list is taken and joined.
    stopping_ = true;
    acceptor_thread_.join();
    // Joined without the lock: a connection that is still ending may record under it.
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mutex_);
        threads.swap(threads_);
    }
    for (auto& thread : threads) thread.join();
}

void FakeAdb::Record(int number, const std::string& request) {
    std::lock_guard lock(mutex_);
    requests_.push_back(std::to_string(number) + " " + request);
}

std::vector<FakeAdb::Push> FakeAdb::pushes() const {
    std::lock_guard lock(mutex_);
    return pushes_;
}

std::vector<std::string> FakeAdb::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

bool FakeAdb::WaitAllClosed(std::chrono::milliseconds timeout) const {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (open_connections_ != 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return open_connections_ == 0;
}

std::unique_ptr<FakeAdb::Launch> FakeAdb::WaitLaunch(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // The predicate also covers a launch queued before this call, and spurious wakeups. Launches
    // are handed out oldest first, one per call.
    if (!launched_.wait_for(lock, timeout, [&] { return !launches_.empty(); })) return nullptr;
    auto launch = std::move(launches_.front());
    launches_.pop_front();
    return launch;
}

void FakeAdb::Serve(tcp::socket socket, int number) {
    std::string serial;
    for (;;) {
        auto length = ReadExact(socket, 4, stopping_);
        if (!length) break;
        // The length is hexadecimal: "000c" announces the 12 characters of "host:devices".
        auto request = ReadExact(socket, std::stoul(*length, nullptr, 16), stopping_);
        if (!request) break;
        Record(number, *request);

        // rfind from position 0 tests for a prefix. An empty prefix would match every request, so
        // the option must be set to count.
        if (!options_.stall_request.empty() && request->rfind(options_.stall_request, 0) == 0) {
            WaitClosed(socket, stopping_);
            break;
        }
        if (!options_.refuse_request.empty() && request->rfind(options_.refuse_request, 0) == 0) {
            Write(socket, Fail("refused by the test"));
            WaitClosed(socket, stopping_);
            break;
        }
        if (request->rfind("host:transport:", 0) == 0) {
            serial = request->substr(15);
            bool known = false;
            for (const auto& s : options_.serials) known = known || s == serial;
            if (!known) {
                Write(socket, Fail("device '" + serial + "' not found"));
                WaitClosed(socket, stopping_);
                break;
            }
            Write(socket, "OKAY");
            // Only a transport request keeps the loop going; the other branches end the
            // connection.
            continue;
        }
        if (*request == "sync:") {
            Write(socket, "OKAY");
            Push push;
            push.serial = serial;
            for (;;) {
                // Each sync record starts with a 4-character id and a little-endian number, which
                // is the payload length except for DONE, where it is the modification time.
                auto header = ReadExact(socket, 8, stopping_);
                if (!header) break;
                push.records += *header;
                std::string id = header->substr(0, 4);
                std::uint32_t value = Le32(*header, 4);
                if (id == "DONE") {
                    push.mtime = value;
                    {
                        // Stored before the answer is written, so a client that has seen the
                        // answer can rely on pushes() containing it.
                        std::lock_guard lock(mutex_);
                        pushes_.push_back(push);
                    }
                    const std::string reason = "couldn't create file: Read-only file system";
                    Write(socket, options_.refuse_push ? "FAIL" + Le32Bytes(reason.size()) + reason
                                                       : std::string("OKAY\0\0\0\0", 8));
                    WaitClosed(socket, stopping_);
                    break;
                }
                auto payload = ReadExact(socket, value, stopping_);
                if (!payload) break;
                push.records += *payload;
                if (id == "SEND") push.send_payload = *payload;
                if (id == "DATA") push.data += *payload;
            }
            // A completed push ends with the 8-byte DONE header and is already stored. The size
            // check lets records shorter than 8 bytes, even none, pass through substr without an
            // exception.
            if (push.records.substr(push.records.size() >= 8 ? push.records.size() - 8 : 0, 4) != "DONE") {
                // Ended without DONE: recorded once the service has closed the connection.
                std::lock_guard lock(mutex_);
                pushes_.push_back(push);
            }
            break;
        }
        if (request->rfind("reverse:forward:", 0) == 0) {
            // For "localabstract:x;tcp:5000" the key is "localabstract:x", and skipping "tcp:"
            // leaves port 5000.
            std::string forward = request->substr(16);
            auto semicolon = forward.find(';');
            std::string host = forward.substr(semicolon + 1);
            {
                std::lock_guard lock(mutex_);
                forwards_[forward.substr(0, semicolon)] = static_cast<unsigned short>(std::stoi(host.substr(4)));
            }
            // The server's OKAY, then the device's own answer, as a real ADB server relays it.
            Write(socket, "OKAYOKAY");
            WaitClosed(socket, stopping_);
            break;
        }
        if (request->rfind("shell:", 0) == 0) {
            Write(socket, "OKAY");
            std::string command = request->substr(6);
            // Any command other than the launch gets one line of output, and the connection then
            // closes, which ends the shell.
            if (command.find("app_process") == std::string::npos) {
                Write(socket, "ok\n");
                break;
            }
            if (options_.exit_before_connect) {
                Write(socket, "[server] ERROR: the test says no\n");
                break;
            }
            auto launch = std::make_unique<Launch>();
            launch->serial = serial;
            launch->command = command;
            {
                std::lock_guard lock(mutex_);
                // Takes the first forward in key order, whichever device or socket name the
                // command mentions.
                if (!forwards_.empty()) launch->port = forwards_.begin()->second;
            }
            Write(socket, "[server] INFO: Device: [fake] test (Android 14)\n");
            auto connect = [&]() {
                tcp::socket stream(context_);
                stream.connect({asio::ip::address_v4::loopback(), launch->port});
                return std::make_unique<Peer>(std::move(stream));
            };
            // Video connects before control; the order is what tells the two streams apart.
            if (options_.connect != Connect::kNone) launch->video = connect();
            if (options_.connect == Connect::kBoth) launch->control = connect();
            // Moving the socket into the Launch keeps the shell open after Serve returns, so this
            // has to be its last use here.
            launch->shell = std::make_unique<Peer>(std::move(socket));
            // Queued only when its streams are connected, so WaitLaunch does not hand out a
            // half-built launch.
            std::lock_guard lock(mutex_);
            launches_.push_back(std::move(launch));
            launched_.notify_all();
            break;
        }
        if (*request == "host:devices") {
            std::string list;
            for (const auto& s : options_.serials) list += s + "\tdevice\n";
            // For the single serial "fake-1" the list is 14 bytes long, so the answer starts with
            // "OKAY000e".
            Write(socket, "OKAY" + Hex4(list.size()) + list);
            WaitClosed(socket, stopping_);
            break;
        }
        Write(socket, Fail("unknown request"));
        break;
    }
    // A launched shell leaves the count here too, although its socket lives on in the Launch.
    --open_connections_;
}

}  // namespace test
