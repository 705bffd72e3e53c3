#include "app/http/server.hpp"

#include "app/http/http_response.hpp"
#include "app/http/read_deadline.hpp"
#include "app/util/await.hpp"
#include "app/util/http_tokens.hpp"
#include "app/util/socket_io.hpp"

#include <chrono>
#include <optional>
#include <utility>

namespace app {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
// What the server reads past of a body its handler left, before it answers,
// to keep the connection; a longer rest closes the connection after the answer.
constexpr std::size_t kBodyDrainBytes = 256 * 1024;

// How reading a request or its body stopped short.
enum class Cut { kNone, kClosed, kTimedOut, kRefused };

// One read into the reader, with its own expiry: the idle time before a
// request and between the reads of a body, the header time from a request's
// first byte.
asio::awaitable<Cut> ReadMore(RequestReader& reader, ReadDeadline& deadline,
                              Clock::time_point first_byte, const HttpTimeouts& timeouts) {
    if (reader.started() && !reader.header_done()) {
        deadline.ExpiresAt(first_byte + timeouts.Header);
    } else {
        deadline.ExpiresAfter(timeouts.Idle);
    }
    const std::span<char> space = reader.Space();
    auto [read_error, count] = co_await deadline.ReadSome(asio::buffer(space.data(), space.size()));
    deadline.ExpiresNever();
    if (read_error == asio::error::timed_out) co_return Cut::kTimedOut;
    if (read_error == asio::error::eof) {
        reader.End();
        co_return Cut::kNone;
    }
    if (read_error) co_return Cut::kClosed;
    reader.Commit(count);
    co_return Cut::kNone;
}

}  // namespace

// What a handler sees of the connection under its request: the body, read as
// the handler asks for it, and the socket to take over.
class HttpConnection : public RequestBody {
public:
    HttpConnection(tcp::socket& socket, RequestReader& reader, ReadDeadline& deadline, const HttpTimeouts& timeouts)
        : socket_(socket), reader_(reader), deadline_(deadline), timeouts_(timeouts) {}

    TakenConnection Take() {
        deadline_.Stop();
        return TakenConnection{std::move(socket_), std::string(reader_.Buffered())};
    }

    std::optional<std::uint64_t> Length() const override { return reader_.BodyLength(); }
    bool Ready() const override { return reader_.body_done() || (!reader_.awaits_continue() && !reader_.Buffered().empty()); }

    asio::awaitable<util::Result<std::string_view>> Read() override {
        if (cut_ != Cut::kNone) co_return util::Fail(std::string(CutText()));
        for (;;) {
            switch (reader_.Next()) {
                case RequestReader::Step::kBody:
                    co_return reader_.Piece();
                case RequestReader::Step::kBodyEnd:
                    co_return std::string_view();
                case RequestReader::Step::kContinue: {
                    const error_code write_error = co_await util::WriteAll(socket_, asio::buffer(kContinue));
                    if (write_error) cut_ = Cut::kClosed;
                    break;
                }
                case RequestReader::Step::kNeedMore: {
                    const Cut cut = co_await ReadMore(reader_, deadline_, Clock::now(), timeouts_);
                    cut_ = cut;
                    break;
                }
                case RequestReader::Step::kRefuse:
                    cut_ = Cut::kRefused;
                    break;
                case RequestReader::Step::kClosed:
                case RequestReader::Step::kRequest:
                    cut_ = Cut::kClosed;
                    break;
            }
            if (cut_ != Cut::kNone) co_return util::Fail(std::string(CutText()));
        }
    }

    Cut cut() const { return cut_; }

private:
    std::string_view CutText() const {
        switch (cut_) {
            case Cut::kTimedOut: return "http: the client sent no more of the body in time";
            case Cut::kRefused: return "http: the body is not framed as HTTP/1.1 frames it";
            default: return "http: the client closed the connection before the end of the body";
        }
    }

    tcp::socket& socket_;
    RequestReader& reader_;
    ReadDeadline& deadline_;
    const HttpTimeouts& timeouts_;
    Cut cut_ = Cut::kNone;
};

util::Result<TakenConnection> TakeOver(ResponseWriter& writer) {
    if (writer.connection() == nullptr || writer.taken_over()) return util::Fail("http: connection cannot be taken over");
    writer.MarkTakenOver();
    return writer.connection()->Take();
}

namespace {

// Problems the parser leaves to the server: a request that HTTP/1.1 forbids.
std::optional<std::string_view> RequestProblem(const Request& request) {
    auto hosts = request.Header.Values("Host").size();
    if (request.Version == 11 && hosts == 0) return "Bad Request: missing required Host header";
    if (hosts > 1) return "Bad Request: too many Host headers";
    return std::nullopt;
}

// Reads until the reader has a request's header, a refusal or the end of the stream.
asio::awaitable<std::pair<RequestReader::Step, Cut>> ReadRequest(RequestReader& reader,
                                                                 ReadDeadline& deadline, const HttpTimeouts& timeouts) {
    auto first_byte = Clock::now();
    for (;;) {
        const RequestReader::Step step = reader.Next();
        if (step != RequestReader::Step::kNeedMore) co_return std::pair(step, Cut::kNone);
        const bool started = reader.started();
        const Cut cut = co_await ReadMore(reader, deadline, first_byte, timeouts);
        if (cut != Cut::kNone) co_return std::pair(RequestReader::Step::kClosed, cut);
        if (!started) first_byte = Clock::now();
    }
}

// Reads past what the handler left of the body, while it is short; true when
// the body has ended. A client still waiting for "100 Continue" sends none.
asio::awaitable<bool> DrainBody(HttpConnection& connection, RequestReader& reader) {
    std::size_t drained = 0;
    while (!reader.body_done()) {
        if (reader.awaits_continue() || drained > kBodyDrainBytes) co_return false;
        auto piece = co_await connection.Read();
        if (!piece) co_return false;
        drained += piece->size();
    }
    co_return true;
}

bool KeepAlive(const Request& request) {
    const auto connection = request.Header.Values("Connection");
    if (request.Version >= 11) return !util::TokenListContains(connection, "close");
    return util::TokenListContains(connection, "keep-alive");
}

}  // namespace

asio::awaitable<void> ServeConnection(tcp::socket socket, const RouteTable& routes, HttpTimeouts timeouts) {
    ReadDeadline deadline(socket);
    RequestReader reader;
    for (;;) {
        const auto [step, cut] = co_await ReadRequest(reader, deadline, timeouts);
        if (cut == Cut::kTimedOut && reader.started()) {
            co_await RefuseAndClose(socket, 408, "Request Timeout", timeouts.Refusal);
            co_return;
        }
        if (step == RequestReader::Step::kRefuse) {
            co_await RefuseAndClose(socket, reader.refusal_status(), reader.refusal_reason(), timeouts.Refusal);
            co_return;
        }
        if (step != RequestReader::Step::kRequest) {
            error_code ignored;
            socket.close(ignored);
            co_return;
        }

        Request& request = reader.request();
        if (request.Version >= 20) {
            co_await RefuseAndClose(socket, 505, "HTTP Version Not Supported", timeouts.Refusal);
            co_return;
        }
        if (auto problem = RequestProblem(request)) {
            co_await RefuseAndClose(socket, 400, *problem, timeouts.Refusal);
            co_return;
        }
        bool keep_alive = KeepAlive(request);
        HttpConnection connection(socket, reader, deadline, timeouts);
        request.Body = &connection;
        ResponseWriter writer(&connection);

        if (request.Target == "*" && request.Method == "OPTIONS") {
            writer.WriteHeader(200);
        } else {
            auto target = ParseTarget(request.Target);
            if (!target) {
                co_await RefuseAndClose(socket, 400, "Bad Request", timeouts.Refusal);
                co_return;
            }
            request.Path = std::move(target->Path);
            request.RawQuery = std::move(target->RawQuery);
            request.RawPath = std::move(target->RawPath);
            co_await routes.Dispatch(writer, request);
            if (writer.taken_over()) co_return;
        }

        const bool body_read = co_await DrainBody(connection, reader);
        switch (connection.cut()) {
            case Cut::kRefused:
                co_await RefuseAndClose(socket, reader.refusal_status(), reader.refusal_reason(), timeouts.Refusal);
                co_return;
            case Cut::kTimedOut:
                co_await RefuseAndClose(socket, 408, "Request Timeout", timeouts.Refusal);
                co_return;
            case Cut::kClosed: {
                error_code ignored;
                socket.close(ignored);
                co_return;
            }
            case Cut::kNone:
                break;
        }
        // A body left unread would be read as the next request.
        keep_alive = keep_alive && body_read;
        auto response = MakeResponse(writer.status(), request.Version, keep_alive, writer.Header(),
                                     std::string(writer.body()));
        const error_code write_error = co_await WriteResponse(socket, response, request.Method == "HEAD");
        if (write_error) co_return;
        if (!keep_alive) {
            co_await CloseGracefully(socket);
            co_return;
        }
        reader.Finish();
    }
}

}  // namespace app
