// Plain POSIX pieces of the bridge benchmark: descriptors, loopback sockets, an
// epoll reader that stamps every read, a pacer that writes units on a schedule,
// and /proc figures of another process. Linux only, like the benchmark.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            Reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { Reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    void Reset();

private:
    int fd_ = -1;
};

// Blocking loopback connection with TCP_NODELAY.
Fd ConnectLoopback(unsigned short port);
// Non-blocking loopback socket whose connect has begun (or is done): an empty
// Fd, with errno set, when either fails at once.
Fd StartConnectLoopback(unsigned short port);

struct ListenSocket {
    Fd fd;
    unsigned short port = 0;
};
ListenSocket ListenLoopback();
Fd Accept(int listen_fd);

// False once the peer is gone.
bool WriteAll(int fd, const void* data, std::size_t size);
void ShutdownWrite(int fd);
void ShutdownBoth(int fd);
void SetCloseOnExec(int fd);
void SetBlocking(int fd);
void SetReceiveBuffer(int fd, int bytes);
// Whether one of the processes listens on the port (read from /proc, so no
// probe connection is made, and another process that took the port does not count).
bool Listening(const std::vector<pid_t>& pids, unsigned short port);
// Raises the descriptor limit to its hard limit; children inherit it.
void RaiseFdLimit();

// Figures of another process, from /proc.
double CpuSeconds(pid_t pid);  // every thread's time on a CPU
std::int64_t StatusKiB(pid_t pid, const std::string& field);  // "VmRSS", "VmHWM"
std::vector<pid_t> Children(pid_t pid);
// The process and all its descendants.
std::vector<pid_t> ProcessTree(pid_t pid);
// The Wine servers of a Wine prefix (one, while it runs).
std::vector<pid_t> WineServers(const std::string& prefix);

// What one socket delivers, with the time the read that delivered it returned.
class Receiver {
public:
    virtual ~Receiver() = default;
    virtual void OnData(const std::uint8_t* data, std::size_t size, Clock::time_point now) = 0;
    virtual void OnEnd() {}
};

// One thread that reads every registered socket (made non-blocking) as data arrives.
class ReaderThread {
public:
    ReaderThread();
    ~ReaderThread();
    ReaderThread(const ReaderThread&) = delete;
    ReaderThread& operator=(const ReaderThread&) = delete;

    // The receiver must outlive the reader, or the socket's end.
    void Add(int fd, Receiver* receiver);

private:
    struct Entry {
        int fd;
        Receiver* receiver;
    };
    void Run();

    int epoll_ = -1;
    int wake_ = -1;
    std::mutex mutex_;
    std::deque<Entry> entries_;
    std::thread thread_;
};

// A source that writes whole units to a socket on a schedule: unit k is
// written when the bytes before it have taken their time at the bit rate, or
// k intervals after the first one when an interval is set.
struct PacedSource {
    int fd = -1;
    std::function<std::span<const std::uint8_t>(std::size_t k)> unit;
    double bits_per_second = 4e6;
    Clock::duration interval{};
    Clock::duration phase{};  // when this source's first unit is due, after the start
    // A lone start code after the last unit completes it on a raw stream; a
    // stream of packets has none.
    bool end_with_start_code = true;

    // stamps[k]: just before the write that begins with unit k's start code,
    // which is what completes unit k - 1. The last one is a lone start code.
    std::vector<Clock::time_point> stamps;
    std::vector<std::uint64_t> offsets;  // where unit k begins among the bytes written
    std::size_t units = 0;               // whole units written before the lone start code
    std::uint64_t bytes = 0;
    bool failed = false;
};

// Writes every source's units from `start` for `run`, then one lone start code each.
void Pace(std::vector<PacedSource>& sources, Clock::time_point start, Clock::duration run);

}  // namespace bench
