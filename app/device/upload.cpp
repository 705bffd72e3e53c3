#include "app/device/upload.hpp"

#include "app/adb/adb_service.hpp"
#include "app/adb/install.hpp"
#include "app/adb/sync_push.hpp"
#include "app/device/file_name.hpp"
#include "app/util/deadline.hpp"
#include "app/util/util.hpp"
#include "app/websocket/handshake.hpp"

#include <atomic>
#include <charconv>
#include <chrono>
#include <memory>

namespace app::device {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kDownload = "/sdcard/Download/";
// S_IFREG | 0644, as adb push sends a file's st_mode.
constexpr std::uint32_t kFileMode = 0100644;
// Opening a device's sync or exec stream is answered at once; a device that
// takes it and says nothing must not hold the upload.
constexpr auto kOpenTimeout = std::chrono::seconds(10);

struct Uploads {
    adb::AdbService Adb;
    std::vector<std::string> AllowedOrigins;
    std::optional<std::uint64_t> MaxBytes;
};

void Answer(ResponseWriter& writer, unsigned status, std::string message, std::optional<util::Json> data = std::nullopt) {
    util::UtilService::SendResponse(writer, status, std::to_string(status) + "000", std::move(message), std::move(data));
}

std::string TooLarge(std::uint64_t max) {
    return "the upload is larger than " + std::to_string(max) + " bytes (UPLOAD_MAX_BYTES)";
}

// What every upload checks before it reads a byte of the body, so that a
// refused one never gets "100 Continue": the origin, the device, the size the
// request gives. Answers and returns false when the request is refused; the
// serial, decoded, in `serial`.
asio::awaitable<bool> Admit(const Uploads& uploads, ResponseWriter& writer, Request& request, std::string& serial) {
    if (!websocket::OriginAllowed(request.Header.Get("Origin"), request.Header.Get("Host").value_or(""),
                                  uploads.AllowedOrigins)) {
        Answer(writer, 403, "request origin not allowed");
        co_return false;
    }
    auto decoded = DecodeSegment(request.Vars["serial"]);
    if (!decoded || decoded->empty()) {
        Answer(writer, 400, "the serial has a malformed percent escape");
        co_return false;
    }
    serial = std::move(*decoded);
    if (request.Body == nullptr) {
        Answer(writer, 500, "no connection under the request to read its body from");
        co_return false;
    }
    const auto length = request.Body->Length();
    if (length && uploads.MaxBytes && *length > *uploads.MaxBytes) {
        Answer(writer, 413, TooLarge(*uploads.MaxBytes));
        co_return false;
    }
    auto devices = co_await uploads.Adb.GetAllDevice();
    if (!devices) {
        Answer(writer, 500, devices.error().Message);
        co_return false;
    }
    bool listed = false;
    for (const adb::Device& device : *devices) listed = listed || device.Id == serial;
    if (!listed) {
        Answer(writer, 404, "no device " + serial + " in the ADB server's list");
        co_return false;
    }
    co_return true;
}

// How passing the body on ended.
struct Pumped {
    enum class Kind { kDone, kClientGone, kTooLarge, kDeviceFailed };
    Kind Kind = Kind::kDone;
    std::uint64_t Bytes = 0;
    std::string Error;
};

// Passes the body to the sink piece by piece as it arrives: Write(bytes) and
// Flush() (whenever the client has sent nothing more yet), each a Task<void>.
template <class Sink>
asio::awaitable<Pumped> Pump(RequestBody& body, Sink& sink, std::optional<std::uint64_t> max) {
    Pumped pumped;
    for (;;) {
        auto piece = co_await body.Read();
        if (!piece) co_return Pumped{Pumped::Kind::kClientGone, pumped.Bytes, piece.error().Message};
        if (piece->empty()) break;
        pumped.Bytes += piece->size();
        if (max && pumped.Bytes > *max) co_return Pumped{Pumped::Kind::kTooLarge, pumped.Bytes, {}};
        auto written = co_await sink.Write(*piece);
        if (!written) co_return Pumped{Pumped::Kind::kDeviceFailed, pumped.Bytes, written.error().Message};
        if (!body.Ready()) {
            auto flushed = co_await sink.Flush();
            if (!flushed) co_return Pumped{Pumped::Kind::kDeviceFailed, pumped.Bytes, flushed.error().Message};
        }
    }
    co_return pumped;
}

// The answer for a body that did not reach the device whole; false when it did.
bool AnswerCut(const Uploads& uploads, ResponseWriter& writer, const Pumped& pumped) {
    switch (pumped.Kind) {
        case Pumped::Kind::kDone:
            return false;
        case Pumped::Kind::kClientGone:
            break;  // the server answers for a body it could not read, if anyone is left
        case Pumped::Kind::kTooLarge:
            Answer(writer, 413, TooLarge(uploads.MaxBytes.value_or(0)));
            break;
        case Pumped::Kind::kDeviceFailed:
            Answer(writer, 502, pumped.Error);
            break;
    }
    return true;
}

std::uint32_t UnixNow() {
    return static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// A push to Download needs no device lock: unlike a deployment of the scrcpy
// server, nothing else writes that file or waits for it.
// Pushes the body to `path` on the device; the bytes pushed, or nullopt once
// the failure is answered and what reached the device is deleted.
asio::awaitable<std::optional<std::uint64_t>> PushBody(const Uploads& uploads, ResponseWriter& writer, Request& request,
                                                       const std::string& serial, const std::string& path) {
    auto begun = co_await util::WithTimeout(adb::SyncUpload::Begin(uploads.Adb, serial, path, kFileMode), kOpenTimeout);
    if (!begun || !*begun) {
        Answer(writer, 502, begun ? begun->error().Message : "no answer from the device to the push of " + path);
        co_return std::nullopt;
    }
    adb::SyncUpload& upload = **begun;
    Pumped pumped = co_await Pump(*request.Body, upload, uploads.MaxBytes);
    if (pumped.Kind == Pumped::Kind::kDone) {
        auto finished = co_await upload.Finish(UnixNow());
        if (!finished) pumped = Pumped{Pumped::Kind::kDeviceFailed, pumped.Bytes, finished.error().Message};
    }
    if (AnswerCut(uploads, writer, pumped)) {
        upload.Abort();
        // adbd drops a file whose transfer ended early; this makes sure of it.
        auto removed = co_await adb::RemoveDeviceFile(uploads.Adb, serial, path);
        (void)removed;
        co_return std::nullopt;
    }
    co_return pumped.Bytes;
}

asio::awaitable<void> PutFile(const Uploads& uploads, ResponseWriter& writer, Request& request) {
    auto name = UploadFileName(request.Vars["name"]);
    if (!name) {
        Answer(writer, 400, name.error().Message);
        co_return;
    }
    std::string serial;
    const bool admitted = co_await Admit(uploads, writer, request, serial);
    if (!admitted) co_return;
    const std::string path = std::string(kDownload) + *name;
    const std::optional<std::uint64_t> pushed = co_await PushBody(uploads, writer, request, serial, path);
    if (pushed) Answer(writer, 201, "Created", util::Json{{"Path", path}, {"Size", *pushed}});
}

// Without a length up front the package manager cannot stream the APK: it is
// pushed to a file of its own, installed from there and deleted.
std::string TemporaryApkPath() {
    static std::atomic<std::uint64_t> next{0};
    const auto now = std::chrono::system_clock::now().time_since_epoch().count();
    return "/data/local/tmp/scrcpy-relay-" + std::to_string(now) + "-" + std::to_string(next++) + ".apk";
}

struct DirectSink {
    adb::StreamedInstall& Install;
    adb::Task<void> Write(std::string_view bytes) { return Install.Write(bytes); }
    adb::Task<void> Flush() { co_return util::Result<void>(); }
};

void AnswerInstall(ResponseWriter& writer, const adb::InstallOutcome& outcome) {
    if (!outcome.Answered) {
        Answer(writer, 502, outcome.Text);
    } else if (outcome.Installed) {
        Answer(writer, 200, outcome.Text);
    } else {
        Answer(writer, 422, outcome.Text);
    }
}

asio::awaitable<void> PostApp(const Uploads& uploads, ResponseWriter& writer, Request& request) {
    std::string serial;
    const bool admitted = co_await Admit(uploads, writer, request, serial);
    if (!admitted) co_return;
    const std::optional<std::uint64_t> length = request.Body->Length();
    if (length == std::optional<std::uint64_t>(0)) {
        Answer(writer, 400, "the request has no APK in its body");
        co_return;
    }

    if (length) {
        auto begun = co_await util::WithTimeout(adb::StreamedInstall::Begin(uploads.Adb, serial, *length), kOpenTimeout);
        if (!begun || !*begun) {
            Answer(writer, 502, begun ? begun->error().Message : "no answer from the device to the install");
            co_return;
        }
        adb::StreamedInstall& install = **begun;
        DirectSink sink{install};
        const Pumped pumped = co_await Pump(*request.Body, sink, uploads.MaxBytes);
        if (pumped.Kind == Pumped::Kind::kClientGone || pumped.Kind == Pumped::Kind::kTooLarge) {
            // The package manager, short of its bytes, installs nothing.
            install.Abort();
            AnswerCut(uploads, writer, pumped);
            co_return;
        }
        auto outcome = co_await install.Finish();
        if (pumped.Kind == Pumped::Kind::kDone) {
            if (outcome) {
                AnswerInstall(writer, *outcome);
            } else {
                Answer(writer, 502, outcome.error().Message);
            }
            co_return;
        }
        // A package manager that stopped reading early may have said why.
        if (outcome && outcome->Text.starts_with("Failure")) {
            AnswerInstall(writer, *outcome);
        } else {
            Answer(writer, 502, pumped.Error);
        }
        co_return;
    }

    const std::string path = TemporaryApkPath();
    const std::optional<std::uint64_t> pushed = co_await PushBody(uploads, writer, request, serial, path);
    if (!pushed) co_return;
    auto outcome = co_await adb::InstallDeviceFile(uploads.Adb, serial, path);
    if (!outcome) {
        Answer(writer, 502, outcome.error().Message);
        co_return;
    }
    AnswerInstall(writer, *outcome);
}

}  // namespace

util::Result<std::optional<std::uint64_t>> ParseUploadLimit(const Settings& settings) {
    const std::string& text = settings.UploadMaxBytes;
    if (text.empty()) return std::optional<std::uint64_t>();
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value == 0) {
        return util::Fail("UPLOAD_MAX_BYTES: \"" + text + "\" is not a byte count (a whole number above 0, or empty for no limit)");
    }
    return std::optional<std::uint64_t>(value);
}

void UploadRouter(RouteTable& table, const Settings& settings) {
    auto limit = ParseUploadLimit(settings);
    auto uploads = std::make_shared<const Uploads>(
        Uploads{adb::AdbService(settings), websocket::ParseAllowedOrigins(settings.AllowedOrigins),
                limit ? *limit : std::optional<std::uint64_t>()});
    table.Group("/api/device/")
        .HandleEncoded("/{serial}/files/{name}", "PUT",
                       [uploads](ResponseWriter& writer, Request& request) { return PutFile(*uploads, writer, request); })
        .HandleEncoded("/{serial}/apps", "POST",
                       [uploads](ResponseWriter& writer, Request& request) { return PostApp(*uploads, writer, request); });
}

}  // namespace app::device
