#include "app/adb/install.hpp"

#include "app/adb/sync_push.hpp"
#include "app/util/http_tokens.hpp"

namespace app::adb {

using util::Fail;

namespace {

// The package manager says a few lines at most; more is not worth holding.
constexpr std::size_t kMaxOutput = 64 * 1024;

Task<std::string> ReadToEnd(Socket& socket) {
    std::string output;
    for (;;) {
        auto data = co_await AdbService::ReceiveData(socket);
        if (!data) {
            if (data.error().Message == "EOF") break;
            co_return data.error();
        }
        if (output.size() < kMaxOutput) output.append(reinterpret_cast<const char*>(data->bytes().data()), data->size());
    }
    co_return output;
}

}  // namespace

InstallOutcome ReadInstallOutput(std::string_view output) {
    std::string_view why;
    std::size_t pos = 0;
    while (pos < output.size()) {
        std::size_t end = output.find('\n', pos);
        if (end == std::string_view::npos) end = output.size();
        std::string_view line = output.substr(pos, end - pos);
        // A shell with a terminal ends its lines with CRLF.
        if (line.ends_with('\r')) line.remove_suffix(1);
        line = util::TrimSpace(line);
        pos = end + 1;
        if (line.starts_with("Success")) return InstallOutcome{true, true, std::string(line)};
        // "Failure [...]" is the answer; an "Error: ..." line before any says why.
        if (line.starts_with("Failure")) return InstallOutcome{false, true, std::string(line)};
        if (why.empty() && !line.empty()) why = line;
    }
    if (why.empty()) return InstallOutcome{false, false, "the device ended the install without an answer"};
    return InstallOutcome{false, true, std::string(why)};
}

Task<StreamedInstall> StreamedInstall::Begin(const AdbService& adb, std::string serial, std::uint64_t size) {
    auto socket = co_await adb.ConnectDevice(std::move(serial));
    if (!socket) co_return socket.error();
    auto sent = co_await AdbService::SendCommand(*socket, "exec:cmd package install -S " + std::to_string(size));
    if (!sent) co_return sent.error();
    co_return StreamedInstall(std::move(*socket));
}

Task<void> StreamedInstall::Write(std::string_view bytes) {
    auto sent = co_await AdbService::SendMessage(socket_, bytes);
    if (!sent) co_return Fail("install: " + sent.error().Message);
    co_return util::Result<void>();
}

Task<InstallOutcome> StreamedInstall::Finish() {
    auto output = co_await ReadToEnd(socket_);
    Abort();
    if (!output) co_return Fail("install: " + output.error().Message);
    co_return ReadInstallOutput(*output);
}

void StreamedInstall::Abort() {
    boost::system::error_code ignored;
    socket_.close(ignored);
}

Task<InstallOutcome> InstallDeviceFile(const AdbService& adb, std::string serial, std::string path) {
    const std::string quoted = ShellQuote(path);
    auto socket = co_await adb.ConnectShell(std::move(serial), "pm install -r " + quoted + "; rm -f " + quoted);
    if (!socket) co_return socket.error();
    auto output = co_await ReadToEnd(*socket);
    if (!output) co_return Fail("install: " + output.error().Message);
    co_return ReadInstallOutput(*output);
}

Task<void> RemoveDeviceFile(const AdbService& adb, std::string serial, std::string path) {
    auto socket = co_await adb.ConnectShell(std::move(serial), "rm -f " + ShellQuote(path));
    if (!socket) co_return socket.error();
    auto output = co_await ReadToEnd(*socket);
    if (!output) co_return output.error();
    co_return util::Result<void>();
}

}  // namespace app::adb
