/*
 * Runs a child process with its standard streams on pipes and gathers what it prints. Two reader
 * threads run Collect, which appends to stdout_ or stderr_ under mutex_ and signals changed_;
 * WaitForStdout and Wait sleep on that condition. Wait reaps the child and stores its status, and
 * Stop and the destructor build on it. A global set of running children lets KillAllChildren reach
 * them without their objects. The remaining functions choose the service's command line and stop
 * signal and count a process's descriptors.
 */
#include "tests/support/posix/process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace test {

namespace {

// Every running child, so that an abrupt end of the test program leaves none behind.
std::mutex children_mutex;
// Guarded by children_mutex. Wait erases a PID after reaping it, because the system may then give
// the number to another process.
std::set<pid_t> children;

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const Environment& environment) {
    // A child that exits before reading its input must not take the test with it.
    signal(SIGPIPE, SIG_IGN);
    // A map, so that a change replaces the inherited variable instead of adding a second entry
    // with the same name.
    std::map<std::string, std::string> env;
    for (char** entry = environ; *entry; ++entry) {
        std::string text(*entry);
        auto equals = text.find('=');
        if (equals != std::string::npos) env[text.substr(0, equals)] = text.substr(equals + 1);
    }
    for (const auto& [name, value] : environment) {
        if (value) {
            env[name] = *value;
        } else {
            env.erase(name);
        }
    }
    std::vector<std::string> env_text;
    for (const auto& [name, value] : env) env_text.push_back(name + "=" + value);
    // These pointers refer into env_text and argv_copy, which must stay unchanged until the spawn
    // call returns.
    std::vector<char*> envp, args;
    for (auto& text : env_text) envp.push_back(text.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_copy = argv;
    for (auto& arg : argv_copy) args.push_back(arg.data());
    args.push_back(nullptr);

    int in[2], out[2], err[2];
    // Close-on-exec, so that no other child inherits this one's pipes and keeps them open.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0 ||
        pipe2(stop_readers_, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The duplicates on 0, 1 and 2 do not inherit close-on-exec, so they survive the exec while
    // the original pipe ends close.
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addclose(&actions, err[0]);
    int rc = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its copies of the child's ends: with out[1] still open here, the reader
    // would not see end of file when the child exits.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    stdin_ = in[1];
    // posix_spawnp returns the error number itself. A throwing constructor gets no destructor
    // call, so the pipe ends are closed by hand.
    if (rc != 0) {
        close(in[1]);
        close(out[0]);
        close(err[0]);
        close(stop_readers_[0]);
        close(stop_readers_[1]);
        throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
    }
    {
        std::lock_guard lock(children_mutex);
        children.insert(pid_);
    }
    // Set before the threads start, because each Collect takes one off when it finishes.
    open_pipes_ = 2;
    out_reader_ = std::thread([this, fd = out[0]] { Collect(fd, stdout_); });
    err_reader_ = std::thread([this, fd = err[0]] { Collect(fd, stderr_); });
}

ChildProcess::~ChildProcess() {
    Stop();
    if (stdin_ >= 0) close(stdin_);
    // The child is gone and its pipes have had their bounded wait in Stop().
    close(stop_readers_[1]);
    if (out_reader_.joinable()) out_reader_.join();
    if (err_reader_.joinable()) err_reader_.join();
    // Closed only after both joins, since the readers poll this end until they return.
    close(stop_readers_[0]);
}

void ChildProcess::Collect(int fd, std::string& sink) {
    char buffer[4096];
    // Nothing is written to the stop pipe; closing its write end is enough to wake poll with a
    // hang-up.
    pollfd watched[2] = {{fd, POLLIN, 0}, {stop_readers_[0], POLLIN, 0}};
    for (;;) {
        if (poll(watched, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        // Output that has arrived is taken before a stop request is obeyed.
        if (watched[0].revents == 0) break;
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        std::lock_guard lock(mutex_);
        sink.append(buffer, static_cast<size_t>(n));
        changed_.notify_all();
    }
    // Reached on end of file, error and stop alike, so that waiters on open_pipes_ are released in
    // each case.
    close(fd);
    std::lock_guard lock(mutex_);
    --open_pipes_;
    changed_.notify_all();
}

// A write may take only part of the text, hence the loop. If the child has closed its input the
// rest is dropped silently; if it just does not read, the call blocks once the pipe is full.
void ChildProcess::WriteStdin(const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(stdin_, text.data() + done, text.size() - done);
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

std::string ChildProcess::Stdout() const {
    std::lock_guard lock(mutex_);
    return stdout_;
}

std::string ChildProcess::Stderr() const {
    std::lock_guard lock(mutex_);
    return stderr_;
}

bool ChildProcess::WaitForStdout(const std::string& text, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    // The wait also ends when both pipes are finished, so a dead child fails early; the second
    // search tells the two outcomes apart. Text printed before the call counts as well.
    return changed_.wait_for(lock, timeout, [&] { return stdout_.find(text) != std::string::npos || open_pipes_ == 0; }) &&
           stdout_.find(text) != std::string::npos;
}

std::optional<int> ChildProcess::Wait(std::chrono::milliseconds timeout) {
    // A child can be reaped only once, so later calls answer from the stored status.
    if (status_) return status_;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        // Does not block, so a timeout of zero makes exactly one check.
        pid_t done = waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            // Exit code 3 gives 3; death by SIGKILL (9) gives 137.
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            {
                std::lock_guard children_lock(children_mutex);
                children.erase(pid_);
            }
            // The output pipes close with the process; let the readers finish. A
            // process it started may still hold them (Wine's helpers do), so the
            // wait is bounded and the readers are stopped on destruction.
            std::unique_lock lock(mutex_);
            changed_.wait_for(lock, std::chrono::seconds(2), [&] { return open_pipes_ == 0; });
            return status_;
        }
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void ChildProcess::Stop() {
    // Once the child is reaped its PID may belong to another process, so no signal is sent.
    if (pid_ <= 0 || status_) return;
    kill(pid_, stop_signal_);
    if (!Wait(std::chrono::seconds(5))) {
        kill(pid_, SIGKILL);
        Wait(std::chrono::seconds(5));
    }
}

std::vector<std::string> ServiceCommand() {
    const char* command = std::getenv("RELAY_SERVICE_COMMAND");
    if (command == nullptr || *command == '\0') return {RELAY_SERVICE_BINARY};
    std::vector<std::string> argv;
    // Splitting knows no quoting: a path with a space in it becomes two arguments.
    std::istringstream words(command);
    for (std::string word; words >> word;) argv.push_back(word);
    return argv;
}

bool ServiceIsWindows() {
    // Looks at each word, since the .exe may follow a launcher such as wine. The cast to unsigned
    // char is needed because tolower is undefined for negative values.
    return std::ranges::any_of(ServiceCommand(), [](std::string word) {
        std::transform(word.begin(), word.end(), word.begin(), [](unsigned char c) { return std::tolower(c); });
        return word.ends_with(".exe");
    });
}

void KillAllChildren() {
    std::lock_guard lock(children_mutex);
    for (pid_t pid : children) kill(pid, SIGKILL);
}

int ServiceStopSignal() { return ServiceIsWindows() ? SIGKILL : SIGTERM; }

size_t CountOpenFds(pid_t pid) {
    std::string path = "/proc/" + std::to_string(pid) + "/fd";
    DIR* dir = opendir(path.c_str());
    // Zero therefore also stands for a process that is gone or may not be inspected.
    if (!dir) return 0;
    size_t count = 0;
    while (dirent* entry = readdir(dir)) {
        // Skips the entries "." and "..". For the calling process itself, the descriptor opened by
        // opendir is counted too.
        if (entry->d_name[0] != '.') ++count;
    }
    closedir(dir);
    return count;
}

}  // namespace test
