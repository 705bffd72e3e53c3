#pragma once

#include "app/http/http.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

namespace app {

// The largest request line and header block, final empty line included:
// 1 MiB plus 4 KiB of read slack. One byte more is answered with 431.
inline constexpr std::size_t kMaxRequestHeaderBytes = 1048576 + 4096;
// A chunk-size line (size and extensions, without its CRLF); longer is refused with 400.
inline constexpr std::size_t kMaxChunkLineBytes = 4096;
// The trailer section of a chunked body; larger is refused with 431.
inline constexpr std::size_t kMaxTrailerBytes = 65536;
// The most one read may bring in; the buffer never holds more than the header
// limit and one read.
inline constexpr std::size_t kRequestReadSize = 16384;

// Reads HTTP/1.x requests from the bytes of one connection, without any I/O of
// its own: the caller reads into Space(), hands the count to Commit() (or calls
// End() at the end of the stream) and asks Next() what to do. Once a request's
// header is complete (kRequest), Next() goes on with its body, a piece at a
// time (kBody), until kBodyEnd; then Finish() goes on to the next request.
// Every byte is looked at a bounded number of times, however the bytes are
// split into reads, and the buffer stays within the header limit plus one read.
class RequestReader {
public:
    enum class Step {
        kNeedMore,  // read more bytes
        kRequest,   // request() has its header; its body, if any, follows
        kContinue,  // the client waits for "100 Continue" before it sends the body
        kBody,      // Piece() is the next piece of the body
        kBodyEnd,   // the body, trailers included, has been read whole
        kClosed,    // the stream ended, between requests or inside one
        kRefuse,    // answer refusal_status() and close the connection
    };

    RequestReader();
    ~RequestReader();
    RequestReader(const RequestReader&) = delete;
    RequestReader& operator=(const RequestReader&) = delete;

    // Room for the next read (at most kRequestReadSize bytes).
    std::span<char> Space();
    void Commit(std::size_t count);
    // The client ended its side of the stream.
    void End();

    Step Next();

    // After kRequest: the request, and the bytes already received behind its header.
    Request& request();
    std::string_view Buffered() const;
    // After kBody: the piece, valid until the next call of Space(), Next() or Finish().
    std::string_view Piece() const { return piece_; }
    // The body's length as the request gave it; nullopt for a chunked body.
    std::optional<std::uint64_t> BodyLength() const { return body_length_; }
    // The body is read whole (or there is none).
    bool body_done() const { return state_ == State::kDone; }
    // The client waits for "100 Continue", which no Next() has asked for yet.
    bool awaits_continue() const { return expect_continue_; }
    // After kBodyEnd: go on to the next request on the connection.
    void Finish();

    // After kRefuse.
    unsigned refusal_status() const { return refusal_status_; }
    std::string_view refusal_reason() const { return refusal_reason_; }

    // The bytes held for reading, whatever part of them is in use.
    std::size_t capacity() const { return capacity_; }

    // A byte of the current request has arrived.
    bool started() const { return state_ != State::kHeader || end_ > begin_; }
    // The current request's header block is complete.
    bool header_done() const { return state_ != State::kHeader; }

private:
    enum class State { kHeader, kBody, kDone, kFailed };
    enum class Body { kNone, kLength, kChunked };
    enum class Chunk {
        kSize, kExtension, kSizeLf, kData, kDataCr, kDataLf,
        kTrailerStart, kTrailerName, kTrailerValue, kTrailerLf, kEndLf
    };

    Step ReadHeader();
    Step ReadBody();
    Step ReadChunked();
    Step Refuse(unsigned status, std::string_view reason);

    class Parser;
    std::unique_ptr<Parser> parser_;

    std::unique_ptr<char[]> buffer_;
    std::size_t capacity_ = 0;
    std::size_t begin_ = 0;  // the current request's first unconsumed byte
    std::size_t end_ = 0;
    bool eof_ = false;

    State state_ = State::kHeader;
    std::size_t scanned_ = 0;  // header bytes already searched for the empty line

    Body body_ = Body::kNone;
    bool expect_continue_ = false;
    std::uint64_t remaining_ = 0;  // of a Content-Length body or of the current chunk
    std::optional<std::uint64_t> body_length_;
    std::string_view piece_;
    Chunk chunk_ = Chunk::kSize;
    std::size_t chunk_line_ = 0;   // bytes of the current chunk-size line
    std::size_t size_digits_ = 0;
    std::size_t trailer_bytes_ = 0;

    unsigned refusal_status_ = 0;
    std::string_view refusal_reason_;
};

}  // namespace app
