/*
 * Sets up loopback TCP sockets, moves bytes over them on a schedule, and reads figures of
 * processes from /proc. Blocking setup throws with the errno text, while StartConnectLoopback and
 * WriteAll report failure in their result so that a caller can go on. ReaderThread runs one epoll
 * loop: Add registers a socket with its receiver, Run passes what it reads to that receiver on the
 * reader's own thread, and the destructor wakes and joins it. Pace works on the caller's thread
 * and records a time and a byte offset before each write. Both sides use the same Clock, so a
 * write stamp can be subtracted from a receive time.
 */
#include "bench/bench_net.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <queue>
#include <sstream>
#include <stdexcept>

namespace bench {

namespace {

[[noreturn]] void FailErrno(const std::string& what) { throw std::runtime_error(what + ": " + std::strerror(errno)); }

sockaddr_in Loopback(unsigned short port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// Without this, Nagle's algorithm could hold a small write back until earlier data is
// acknowledged, and that wait would show up as delay in the measurements.
void NoDelay(int fd) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

}  // namespace

// Setting -1 makes a second Reset, such as the destructor's, harmless: the number may already
// belong to a descriptor opened since.
void Fd::Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

Fd ConnectLoopback(unsigned short port) {
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) FailErrno("socket");
    const sockaddr_in address = Loopback(port);
    while (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        if (errno != EINTR) FailErrno("connect to 127.0.0.1:" + std::to_string(port));
    }
    NoDelay(fd.get());
    return fd;
}

Fd StartConnectLoopback(unsigned short port) {
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) return fd;
    const sockaddr_in address = Loopback(port);
    // EINPROGRESS is the usual answer of a non-blocking connect. The socket turns writable once
    // the attempt has finished.
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 &&
        errno != EINPROGRESS) {
        return Fd();
    }
    return fd;
}

ListenSocket ListenLoopback() {
    ListenSocket listener;
    listener.fd = Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listener.fd) FailErrno("socket");
    // Port 0 lets the kernel pick a free port; getsockname then overwrites this address with the
    // one chosen. Connections queue in the backlog after listen, so one thread can connect first
    // and call Accept afterwards.
    sockaddr_in address = Loopback(0);
    if (::bind(listener.fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) FailErrno("bind");
    if (::listen(listener.fd.get(), 4096) != 0) FailErrno("listen");
    socklen_t length = sizeof address;
    ::getsockname(listener.fd.get(), reinterpret_cast<sockaddr*>(&address), &length);
    listener.port = ntohs(address.sin_port);
    return listener;
}

Fd Accept(int listen_fd) {
    for (;;) {
        Fd fd(::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC));
        if (fd) {
            NoDelay(fd.get());
            return fd;
        }
        if (errno != EINTR) FailErrno("accept");
    }
}

// Needs a blocking socket: on a non-blocking one a full send buffer would also return false. A
// send may take only part of the data, so with 10 bytes of which 4 are taken, the next round sends
// the remaining 6. After a false result, some of the bytes may already have gone out.
bool WriteAll(int fd, const void* data, std::size_t size) {
    auto* at = static_cast<const std::uint8_t*>(data);
    while (size > 0) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise
        // SIGPIPE would by default end the whole process.
        const ssize_t n = ::send(fd, at, size, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        at += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

void ShutdownWrite(int fd) { ::shutdown(fd, SHUT_WR); }
void ShutdownBoth(int fd) { ::shutdown(fd, SHUT_RDWR); }

void SetCloseOnExec(int fd) { ::fcntl(fd, F_SETFD, FD_CLOEXEC); }

void SetBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK); }

void SetReceiveBuffer(int fd, int bytes) { ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes); }

// Joins two views: the TCP table gives the inodes of sockets listening on the port, and each
// process's fd links show whether it holds one of them. A process that has gone or can't be
// inspected is skipped. The table covers IPv4 only.
bool Listening(const std::vector<pid_t>& pids, unsigned short port) {
    char wanted[32];
    // The table prints ports as four uppercase hex digits, so 5037 becomes ":13AD ". The trailing
    // space ties the match to the end of the address field.
    std::snprintf(wanted, sizeof wanted, ":%04X ", port);
    std::vector<std::string> inodes;
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        // State 0A is LISTEN; connected sockets on the same port are passed over.
        if (state == "0A" && (local + " ").find(wanted) != std::string::npos) inodes.push_back("socket:[" + inode + "]");
    }
    if (inodes.empty()) return false;
    bool found = false;
    for (pid_t pid : pids) {
        const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
        DIR* dir = ::opendir(fds.c_str());
        if (!dir) continue;
        char target[64];
        while (dirent* entry = ::readdir(dir)) {
            // readlink adds no terminator, so one byte is kept free for it. The entries "." and
            // ".." are not links and fail here.
            const ssize_t n = ::readlink((fds + "/" + entry->d_name).c_str(), target, sizeof target - 1);
            if (n <= 0) continue;
            target[n] = '\0';
            for (const std::string& inode : inodes) found = found || inode == target;
        }
        ::closedir(dir);
    }
    return found;
}

void RaiseFdLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// Adds up the first schedstat field, nanoseconds on a CPU, of the threads present at the call:
// 1,500,000,000 adds 1.5. Returns 0 when the process can't be read.
double CpuSeconds(pid_t pid) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = ::opendir(tasks.c_str());
    if (!dir) return 0;
    double total = 0;
    while (dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        std::ifstream schedstat(tasks + "/" + entry->d_name + "/schedstat");
        double ns = 0;
        if (schedstat >> ns) total += ns / 1e9;
    }
    ::closedir(dir);
    return total;
}

std::int64_t StatusKiB(pid_t pid, const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        // The colon makes the whole field name match. stoll skips the padding and stops at the
        // unit, so "VmHWM:   5120 kB" gives 5120; a missing field gives -1.
        if (line.rfind(field + ":", 0) == 0) return std::stoll(line.substr(field.size() + 1));
    }
    return -1;
}

std::vector<pid_t> Children(pid_t pid) {
    std::vector<pid_t> children;
    std::ifstream file("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    for (pid_t child; file >> child;) children.push_back(child);
    return children;
}

std::vector<pid_t> ProcessTree(pid_t pid) {
    std::vector<pid_t> tree{pid};
    // The vector is both result and work list, so it grows while it is walked: if 10 has children
    // 11 and 12, and 11 has 13, it ends as 10, 11, 12, 13. An index is used because insert may
    // move the elements.
    for (std::size_t i = 0; i < tree.size(); ++i) {
        const std::vector<pid_t> children = Children(tree[i]);
        tree.insert(tree.end(), children.begin(), children.end());
    }
    return tree;
}

std::vector<pid_t> WineServers(const std::string& prefix) {
    std::vector<pid_t> servers;
    DIR* dir = ::opendir("/proc");
    if (!dir) return servers;
    const std::string wanted = "WINEPREFIX=" + prefix;
    while (dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
        const std::string proc = std::string("/proc/") + entry->d_name;
        std::string name;
        std::getline(std::ifstream(proc + "/comm"), name);
        if (name.rfind("wineserver", 0) != 0) continue;
        std::ifstream environ(proc + "/environ");
        // Entries in environ end with a NUL byte. The whole entry is compared, so the prefix must
        // be spelled exactly as the server got it.
        for (std::string variable; std::getline(environ, variable, '\0');) {
            if (variable == wanted) {
                servers.push_back(static_cast<pid_t>(std::stol(entry->d_name)));
                break;
            }
        }
    }
    ::closedir(dir);
    return servers;
}

ReaderThread::ReaderThread() {
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (epoll_ < 0 || wake_ < 0) FailErrno("epoll");
    epoll_event event{};
    event.events = EPOLLIN;
    // A null pointer marks the wake descriptor; sockets carry the address of their Entry.
    event.data.ptr = nullptr;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &event);
    thread_ = std::thread([this] { Run(); });
}

// The write makes the eventfd readable, which ends Run. Joining comes before closing, so the loop
// never waits on a closed descriptor. Registered sockets stay open and belong to the caller.
ReaderThread::~ReaderThread() {
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof one);
    thread_.join();
    ::close(wake_);
    ::close(epoll_);
}

void ReaderThread::Add(int fd, Receiver* receiver) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    Entry* entry;
    {
        std::lock_guard lock(mutex_);
        // A deque keeps its elements in place when it grows at the end, so the pointer given to
        // epoll stays valid. The entry must be complete before epoll_ctl, as Run may use it at
        // once.
        entry = &entries_.emplace_back(Entry{fd, receiver});
    }
    epoll_event event{};
    event.events = EPOLLIN | EPOLLRDHUP;
    event.data.ptr = entry;
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) != 0) FailErrno("epoll_ctl");
}

void ReaderThread::Run() {
    std::vector<std::uint8_t> buffer(256 * 1024);
    epoll_event events[128];
    for (;;) {
        const int ready = ::epoll_wait(epoll_, events, 128, -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return;
        }
        for (int i = 0; i < ready; ++i) {
            auto* entry = static_cast<Entry*>(events[i].data.ptr);
            if (entry == nullptr) return;
            // One read per event keeps many sockets fair; level-triggered epoll comes back for the rest.
            const ssize_t n = ::read(entry->fd, buffer.data(), buffer.size());
            if (n > 0) {
                // The buffer is reused for the next read, so a receiver must take what it needs
                // before it returns.
                entry->receiver->OnData(buffer.data(), static_cast<std::size_t>(n), Clock::now());
                continue;
            }
            // What remains is end of stream or a real error. The socket leaves epoll before OnEnd,
            // since an ended socket stays readable and would be reported again and again.
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            ::epoll_ctl(epoll_, EPOLL_CTL_DEL, entry->fd, nullptr);
            entry->receiver->OnEnd();
        }
    }
}

// Keeps at most one queue entry per source, the earliest due on top. A source leaves the queue
// when its next unit is due at or after `run`, or when a write fails.
void Pace(std::vector<PacedSource>& sources, Clock::time_point start, Clock::duration run) {
    using Due = std::pair<Clock::time_point, std::size_t>;
    std::priority_queue<Due, std::vector<Due>, std::greater<>> queue;
    for (std::size_t i = 0; i < sources.size(); ++i) queue.emplace(start + sources[i].phase, i);
    while (!queue.empty()) {
        auto [due, i] = queue.top();
        queue.pop();
        PacedSource& source = sources[i];
        if (due - start >= run || source.failed) continue;
        if (due > Clock::now()) std::this_thread::sleep_until(due);
        const std::span<const std::uint8_t> unit = source.unit(source.units);
        // Stamped before the write, so time spent blocked on a full socket counts as delay.
        source.stamps.push_back(Clock::now());
        source.offsets.push_back(source.bytes);
        if (!WriteAll(source.fd, unit.data(), unit.size())) {
            source.failed = true;
            // Dropping the failed unit's entries keeps stamps and offsets in step with the units
            // written whole.
            source.stamps.pop_back();
            source.offsets.pop_back();
            continue;
        }
        source.bytes += unit.size();
        ++source.units;
        // The next due time comes from the totals since the start, not from the last write, so
        // lateness doesn't add up and a late source catches up without sleeping. At 4,000,000
        // bit/s, 5,000 bytes written put the next unit 10 ms after the first.
        Clock::duration spent = source.interval * static_cast<long>(source.units);
        if (source.interval == Clock::duration::zero()) {
            spent = std::chrono::duration_cast<Clock::duration>(
                std::chrono::duration<double>(static_cast<double>(source.bytes) * 8 / source.bits_per_second));
        }
        queue.emplace(start + source.phase + spent, i);
    }
    static const std::uint8_t kStartCode[] = {0, 0, 0, 1};
    for (PacedSource& source : sources) {
        if (source.failed || !source.end_with_start_code) continue;
        // This extra stamp gives the last unit its completing write: n whole units leave n + 1
        // stamps.
        source.stamps.push_back(Clock::now());
        source.offsets.push_back(source.bytes);
        if (!WriteAll(source.fd, kStartCode, sizeof kStartCode)) source.failed = true;
    }
}

}  // namespace bench
