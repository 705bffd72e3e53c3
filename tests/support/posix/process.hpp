#pragma once

#include <sys/types.h>

#include <csignal>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace test {

// A child process whose standard output and error are collected for the test.
class ChildProcess {
public:
    // Environment changes: a value sets the variable, nullopt removes it.
    using Environment = std::map<std::string, std::optional<std::string>>;

    ChildProcess(const std::vector<std::string>& argv, const Environment& environment = {});
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    // Writes to the child's standard input.
    void WriteStdin(const std::string& text);
    std::string Stdout() const;
    std::string Stderr() const;
    // Waits until standard output holds the text; false on timeout or exit.
    bool WaitForStdout(const std::string& text, std::chrono::milliseconds timeout) const;
    // Exit status once the process has ended (128 + signal when killed), or nullopt on timeout.
    std::optional<int> Wait(std::chrono::milliseconds timeout);
    // The stop signal (SIGTERM unless set), then SIGKILL if it does not end;
    // only ever this child's own PID.
    void Stop();
    void SetStopSignal(int signal) { stop_signal_ = signal; }

private:
    void Collect(int fd, std::string& sink);

    pid_t pid_ = -1;
    int stdin_ = -1;
    int stop_signal_ = SIGTERM;
    // Closing the write end tells the readers to stop, even while something
    // other than the child (a helper it started) still holds the output pipes.
    int stop_readers_[2] = {-1, -1};
    std::optional<int> status_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::string stdout_;
    std::string stderr_;
    int open_pipes_ = 0;
    std::thread out_reader_;
    std::thread err_reader_;
};

// How the tests start the service: RELAY_SERVICE_COMMAND split at white space
// (e.g. "wine build-win/scrcpy-relay.exe"), or else the service built beside the tests.
std::vector<std::string> ServiceCommand();
// True when that command runs the Windows build (an .exe, under Wine).
bool ServiceIsWindows();
// How the tests end the service. SIGKILL under Wine: a Wine process that gets
// SIGTERM runs Wine's own exit path, during which Wine 8's server fails an
// assertion and dies within a few dozen such ends. The service handles no
// signals, so either ends it alike.
int ServiceStopSignal();

// Ends every child process still running with SIGKILL, by PID: the last act
// of a test program that has to stop at once.
void KillAllChildren();

// Open file descriptors of a process, from /proc.
size_t CountOpenFds(pid_t pid);

}  // namespace test
