#include "app/http/request_reader.hpp"

#include "app/util/http_tokens.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include <algorithm>
#include <cstring>
#include <string>

namespace app {

namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;

namespace {

constexpr std::size_t kInitialBuffer = 4096;
constexpr std::size_t kMaxBuffer = kMaxRequestHeaderBytes + kRequestReadSize;
// A read lands in at least this much room, so that a large header is not read in slivers.
constexpr std::size_t kMinReadRoom = 2048;

// Replaces the first letter of a masked field name; which names were masked
// is kept apart, since the mark is a token character a client may send itself.
constexpr char kMaskedMark = '^';

// A field value byte: visible, space, tab or obs-text.
bool IsFieldValueChar(unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7f); }

int HexValue(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Beast refuses a whole request whose Connection field is not a clean token
// list (such as "Upgrade;x"), where a client only means the tokens it can read.
// Such fields reach the parser under a changed first letter, which skips its
// check, and are restored as they arrive; keep-alive is decided by the server.
// Returns where each masked name begins, with its first letter.
std::vector<std::pair<std::size_t, char>> MaskConnectionFields(char* block, std::size_t size) {
    std::vector<std::pair<std::size_t, char>> masked;
    std::string_view text(block, size);
    for (std::size_t line = text.find("\r\n"); line != std::string_view::npos && line + 2 < size;
         line = text.find("\r\n", line + 2)) {
        std::string_view rest = text.substr(line + 2);
        for (std::string_view name : {std::string_view("connection:"), std::string_view("proxy-connection:")}) {
            if (rest.size() >= name.size() && beast::iequals(rest.substr(0, name.size()), name)) {
                masked.emplace_back(line + 2, block[line + 2]);
                block[line + 2] = kMaskedMark;
            }
        }
    }
    return masked;
}

// The elements of a comma-separated list spread over several fields, without
// the spaces around them; empty elements are dropped.
template <class Visit>
void ForEachListElement(const std::vector<std::string_view>& fields, Visit visit) {
    for (std::string_view field : fields) {
        std::size_t pos = 0;
        while (pos <= field.size()) {
            std::size_t comma = std::min(field.find(',', pos), field.size());
            std::string_view element = util::TrimSpace(field.substr(pos, comma - pos));
            if (!element.empty()) visit(element);
            pos = comma + 1;
        }
    }
}

// Only a body whose last transfer coding is chunked, applied once, has a length
// that can be told; anything else could frame the body differently than a
// proxy in front of us does.
bool ChunkedIsLast(const std::vector<std::string_view>& fields) {
    std::size_t codings = 0;
    std::size_t chunked = 0;
    bool last_is_chunked = false;
    ForEachListElement(fields, [&](std::string_view coding) {
        ++codings;
        last_is_chunked = beast::iequals(coding, "chunked");
        if (last_is_chunked) ++chunked;
    });
    return codings > 0 && chunked == 1 && last_is_chunked;
}

bool ExpectsContinue(const std::vector<std::string_view>& fields) {
    bool found = false;
    ForEachListElement(fields, [&](std::string_view expectation) {
        if (beast::iequals(expectation, "100-continue")) found = true;
    });
    return found;
}

}  // namespace

// Parses a complete header block into our own Request; Beast's fields container
// would store name and value lengths in 16 bits and throw on a longer one. The
// body is never given to it: the reader frames bodies itself.
class RequestReader::Parser : public http::basic_parser<true> {
public:
    // `block` is the header block the parser is given, in which the names at
    // `masked` had their first letter replaced.
    Parser(const char* block, std::size_t size, std::vector<std::pair<std::size_t, char>> masked)
        : block_(block), block_size_(size), masked_(std::move(masked)) {
        header_limit(static_cast<std::uint32_t>(kMaxRequestHeaderBytes + 1));
        skip(true);
    }

    Request& request() { return request_; }

private:
    void on_request_impl(http::verb, beast::string_view method, beast::string_view target, int version,
                         error_code&) override {
        request_.Method = std::string(method);
        request_.Target = std::string(target);
        request_.Version = static_cast<unsigned>(version);
    }
    void on_response_impl(int, beast::string_view, int, error_code&) override {}
    void on_field_impl(http::field, beast::string_view name, beast::string_view value, error_code&) override {
        // The parser hands out views into the block it was given.
        if (name.data() >= block_ && name.data() < block_ + block_size_) {
            const auto at = static_cast<std::size_t>(name.data() - block_);
            for (const auto& [offset, letter] : masked_) {
                if (offset != at) continue;
                // A Connection field hidden from the parser's own checks: restored as it was sent.
                std::string restored(name);
                restored.front() = letter;
                request_.Header.Add(restored, value);
                return;
            }
        }
        request_.Header.Add(name, value);
    }
    void on_header_impl(error_code&) override {}
    void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
    std::size_t on_body_impl(beast::string_view body, error_code&) override { return body.size(); }
    void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, error_code&) override {
        return body.size();
    }
    void on_finish_impl(error_code&) override {}

    const char* block_;
    std::size_t block_size_;
    std::vector<std::pair<std::size_t, char>> masked_;
    Request request_;
};

RequestReader::RequestReader() = default;
RequestReader::~RequestReader() = default;

std::span<char> RequestReader::Space() {
    if (begin_ == end_) begin_ = end_ = 0;
    if (capacity_ - end_ < kMinReadRoom) {
        const std::size_t kept = end_ - begin_;
        if (capacity_ - kept >= kMinReadRoom) {
            std::memmove(buffer_.get(), buffer_.get() + begin_, kept);
        } else {
            const std::size_t capacity = std::min(kMaxBuffer, std::max(kInitialBuffer, capacity_ * 2));
            auto grown = std::make_unique_for_overwrite<char[]>(capacity);
            if (kept > 0) std::memcpy(grown.get(), buffer_.get() + begin_, kept);
            buffer_ = std::move(grown);
            capacity_ = capacity;
        }
        begin_ = 0;
        end_ = kept;
    }
    return {buffer_.get() + end_, std::min(capacity_ - end_, kRequestReadSize)};
}

void RequestReader::Commit(std::size_t count) { end_ += std::min(count, capacity_ - end_); }

void RequestReader::End() { eof_ = true; }

RequestReader::Step RequestReader::Next() {
    switch (state_) {
        case State::kHeader: return ReadHeader();
        case State::kBody: return ReadBody();
        case State::kDone: return Step::kBodyEnd;
        case State::kFailed: return Step::kRefuse;
    }
    return Step::kRefuse;
}

Request& RequestReader::request() { return parser_->request(); }

std::string_view RequestReader::Buffered() const { return {buffer_.get() + begin_, end_ - begin_}; }

void RequestReader::Finish() {
    parser_.reset();
    state_ = State::kHeader;
    scanned_ = 0;
    body_ = Body::kNone;
    remaining_ = 0;
    expect_continue_ = false;
    piece_ = {};
    // An idle connection keeps a small buffer, whatever its last request needed.
    const std::size_t kept = end_ - begin_;
    if (capacity_ > kInitialBuffer && kept <= kInitialBuffer / 2) {
        auto small = std::make_unique_for_overwrite<char[]>(kInitialBuffer);
        if (kept > 0) std::memcpy(small.get(), buffer_.get() + begin_, kept);
        buffer_ = std::move(small);
        capacity_ = kInitialBuffer;
        begin_ = 0;
        end_ = kept;
    }
}

RequestReader::Step RequestReader::Refuse(unsigned status, std::string_view reason) {
    state_ = State::kFailed;
    refusal_status_ = status;
    refusal_reason_ = reason;
    return Step::kRefuse;
}

RequestReader::Step RequestReader::ReadHeader() {
    const std::size_t available = end_ - begin_;
    // Only the first kMaxRequestHeaderBytes may hold the end of the block.
    const std::size_t searchable = std::min(available, kMaxRequestHeaderBytes);
    std::string_view text(buffer_.get() + begin_, searchable);
    // Searching resumes where it stopped, less the three bytes that may begin the empty line.
    const std::size_t found = text.find("\r\n\r\n", scanned_ >= 3 ? scanned_ - 3 : 0);
    if (found == std::string_view::npos) {
        scanned_ = searchable;
        if (available >= kMaxRequestHeaderBytes) return Refuse(431, "Request Header Fields Too Large");
        return eof_ ? Step::kClosed : Step::kNeedMore;
    }
    const std::size_t header_size = found + 4;
    char* block = buffer_.get() + begin_;
    auto masked = MaskConnectionFields(block, header_size);

    parser_ = std::make_unique<Parser>(block, header_size, std::move(masked));
    error_code ec;
    const std::size_t used = parser_->put(boost::asio::const_buffer(block, header_size), ec);
    if (ec || used != header_size || !parser_->is_done()) return Refuse(400, "Bad Request");
    begin_ += header_size;
    scanned_ = 0;

    // Framing of the body (RFC 9112 section 6).
    const Request& request = parser_->request();
    const auto codings = request.Header.Values("Transfer-Encoding");
    const bool has_length = request.Header.Has("Content-Length");
    body_ = Body::kNone;
    body_length_ = 0;
    if (!codings.empty()) {
        if (has_length) return Refuse(400, "Bad Request: both Transfer-Encoding and Content-Length");
        if (request.Version < 11) return Refuse(400, "Bad Request: Transfer-Encoding in an HTTP/1.0 request");
        if (!ChunkedIsLast(codings)) return Refuse(400, "Bad Request: unsupported Transfer-Encoding");
        body_ = Body::kChunked;
        body_length_.reset();
        chunk_ = Chunk::kSize;
        chunk_line_ = 0;
        size_digits_ = 0;
        remaining_ = 0;
        trailer_bytes_ = 0;
    } else if (has_length) {
        // Beast has checked the field: one number, or a list of the same number.
        remaining_ = parser_->content_length().value_or(0);
        body_length_ = remaining_;
        if (remaining_ > 0) body_ = Body::kLength;
    }
    expect_continue_ = request.Version >= 11 && body_ != Body::kNone && ExpectsContinue(request.Header.Values("Expect"));
    state_ = body_ == Body::kNone ? State::kDone : State::kBody;
    return Step::kRequest;
}

RequestReader::Step RequestReader::ReadBody() {
    piece_ = {};
    if (expect_continue_) {
        expect_continue_ = false;
        // A client that sent its body anyway needs no go-ahead.
        if (begin_ == end_ && !eof_) return Step::kContinue;
    }
    Step step = Step::kBodyEnd;
    if (body_ == Body::kLength) {
        const std::size_t taken = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, end_ - begin_));
        if (taken > 0) {
            piece_ = std::string_view(buffer_.get() + begin_, taken);
            begin_ += taken;
            remaining_ -= taken;
            return Step::kBody;
        }
        if (remaining_ > 0) return eof_ ? Step::kClosed : Step::kNeedMore;
    } else if (body_ == Body::kChunked) {
        step = ReadChunked();
        if (step != Step::kBodyEnd) return step;
    }
    state_ = State::kDone;
    return step;
}

// One pass over the bytes at hand up to the next piece of chunk data, which is
// handed out whole; the lines around it are checked byte by byte and never buffered.
RequestReader::Step RequestReader::ReadChunked() {
    const char* data = buffer_.get();
    while (begin_ < end_) {
        if (chunk_ == Chunk::kData) {
            const std::size_t taken = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, end_ - begin_));
            piece_ = std::string_view(data + begin_, taken);
            begin_ += taken;
            remaining_ -= taken;
            if (remaining_ == 0) chunk_ = Chunk::kDataCr;
            return Step::kBody;
        }
        const unsigned char c = static_cast<unsigned char>(data[begin_++]);
        if (chunk_ >= Chunk::kTrailerStart && ++trailer_bytes_ > kMaxTrailerBytes) {
            return Refuse(431, "Request Header Fields Too Large");
        }
        switch (chunk_) {
            case Chunk::kSize:
                if (int digit = HexValue(c); digit >= 0) {
                    if (remaining_ > (std::uint64_t(1) << 59)) return Refuse(400, "Bad Request: chunk size too large");
                    remaining_ = remaining_ * 16 + static_cast<unsigned>(digit);
                    ++size_digits_;
                } else if (size_digits_ > 0 && c == '\r') {
                    chunk_ = Chunk::kSizeLf;
                } else if (size_digits_ > 0 && (c == ';' || c == ' ' || c == '\t')) {
                    chunk_ = Chunk::kExtension;
                } else {
                    return Refuse(400, "Bad Request: malformed chunk size");
                }
                if (chunk_ != Chunk::kSizeLf && ++chunk_line_ > kMaxChunkLineBytes) {
                    return Refuse(400, "Bad Request: chunk line too long");
                }
                break;
            case Chunk::kExtension:
                if (c == '\r') {
                    chunk_ = Chunk::kSizeLf;
                } else if (!IsFieldValueChar(c)) {
                    return Refuse(400, "Bad Request: malformed chunk extension");
                } else if (++chunk_line_ > kMaxChunkLineBytes) {
                    return Refuse(400, "Bad Request: chunk line too long");
                }
                break;
            case Chunk::kSizeLf:
                if (c != '\n') return Refuse(400, "Bad Request: malformed chunk size");
                chunk_line_ = 0;
                size_digits_ = 0;
                chunk_ = remaining_ > 0 ? Chunk::kData : Chunk::kTrailerStart;
                break;
            case Chunk::kData:
                break;  // skipped whole above
            case Chunk::kDataCr:
                if (c != '\r') return Refuse(400, "Bad Request: malformed chunk");
                chunk_ = Chunk::kDataLf;
                break;
            case Chunk::kDataLf:
                if (c != '\n') return Refuse(400, "Bad Request: malformed chunk");
                chunk_ = Chunk::kSize;
                break;
            case Chunk::kTrailerStart:
                if (c == '\r') {
                    chunk_ = Chunk::kEndLf;
                } else if (util::IsTokenChar(static_cast<char>(c))) {
                    chunk_ = Chunk::kTrailerName;
                } else {
                    return Refuse(400, "Bad Request: malformed trailer");
                }
                break;
            case Chunk::kTrailerName:
                if (c == ':') {
                    chunk_ = Chunk::kTrailerValue;
                } else if (!util::IsTokenChar(static_cast<char>(c))) {
                    return Refuse(400, "Bad Request: malformed trailer");
                }
                break;
            case Chunk::kTrailerValue:
                if (c == '\r') {
                    chunk_ = Chunk::kTrailerLf;
                } else if (!IsFieldValueChar(c)) {
                    return Refuse(400, "Bad Request: malformed trailer");
                }
                break;
            case Chunk::kTrailerLf:
                if (c != '\n') return Refuse(400, "Bad Request: malformed trailer");
                chunk_ = Chunk::kTrailerStart;
                break;
            case Chunk::kEndLf:
                if (c != '\n') return Refuse(400, "Bad Request: malformed trailer");
                return Step::kBodyEnd;
        }
    }
    return eof_ ? Step::kClosed : Step::kNeedMore;
}

}  // namespace app
