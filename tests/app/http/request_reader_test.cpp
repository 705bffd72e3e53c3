// The request reader on raw bytes, cut into reads every way they may arrive.

#include "app/http/request_reader.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace {

using app::kMaxChunkLineBytes;
using app::kMaxRequestHeaderBytes;
using app::kMaxTrailerBytes;
using app::kRequestReadSize;
using app::RequestReader;
using Step = RequestReader::Step;

// Hands the stream over in reads: first `first` bytes, then `piece` bytes at a
// time, then the end of the stream. Each outcome is one line: the request's
// method and target once its header is in, "body TEXT" for a body that was not
// empty, "refused STATUS" or "closed". A "100 Continue" is not an outcome:
// whether it is due depends on how the bytes arrive.
std::vector<std::string> Read(RequestReader& reader, std::string_view stream, size_t first, size_t piece) {
    std::vector<std::string> outcome;
    std::string body;
    size_t at = 0;
    bool ended = false;
    for (;;) {
        switch (reader.Next()) {
            case Step::kNeedMore: {
                if (ended) {
                    ADD_FAILURE() << "more wanted after the end of the stream";
                    return outcome;
                }
                if (at == stream.size()) {
                    reader.End();
                    ended = true;
                    break;
                }
                auto space = reader.Space();
                size_t n = std::min({space.size(), at < first ? first - at : piece, stream.size() - at});
                std::memcpy(space.data(), stream.data() + at, n);
                reader.Commit(n);
                at += n;
                break;
            }
            case Step::kContinue:
                break;
            case Step::kRequest:
                outcome.push_back(reader.request().Method + " " + reader.request().Target);
                body.clear();
                break;
            case Step::kBody:
                if (reader.Piece().empty()) ADD_FAILURE() << "an empty piece";
                body += reader.Piece();
                break;
            case Step::kBodyEnd:
                if (!body.empty()) outcome.push_back("body " + body);
                reader.Finish();
                break;
            case Step::kClosed:
                outcome.push_back("closed");
                return outcome;
            case Step::kRefuse:
                outcome.push_back("refused " + std::to_string(reader.refusal_status()));
                return outcome;
        }
    }
}

std::vector<std::string> Read(std::string_view stream, size_t first, size_t piece) {
    RequestReader reader;
    return Read(reader, stream, first, piece);
}

const std::string kGet = "GET /a HTTP/1.1\r\nHost: h\r\n\r\n";
const std::string kChunkedHead = "POST /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";

std::string Header(size_t size) {
    const std::string head = "GET /big HTTP/1.1\r\nHost: h\r\nX-Big: ";
    return head + std::string(size - head.size() - 4, 'a') + "\r\n\r\n";
}

std::string Trailers(size_t size) {  // a trailer section of exactly `size` bytes, final CRLF included
    return "X-T: " + std::string(size - 5 - 4, 't') + "\r\n\r\n";
}

TEST(RequestReader, SameOutcomeHoweverTheBytesArrive) {
    struct Case {
        std::string name;
        std::string stream;
        std::vector<std::string> outcome;
    } cases[] = {
        {"one request", kGet, {"GET /a", "closed"}},
        {"pipelined, with bodies",
         kGet + "POST /b HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello" +
             "GET /c HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
         {"GET /a", "POST /b", "body hello", "GET /c", "closed"}},
        {"chunked body with extensions and trailers",
         kChunkedHead + "5;name=\"v\";x\r\nhello\r\nA \r\n0123456789\r\n0\r\nX-T: 1\r\nY: \r\n\r\n" + kGet,
         {"POST /c", "body hello0123456789", "GET /a", "closed"}},
        {"gzip, then chunked", "POST /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n" + kGet,
         {"POST /c", "GET /a", "closed"}},
        {"the stream ends inside a header", kGet + "GET /b HTTP/1.1\r\nHo", {"GET /a", "closed"}},
        {"the stream ends inside a body", "POST /b HTTP/1.1\r\nHost: h\r\nContent-Length: 9\r\n\r\nhello",
         {"POST /b", "closed"}},
        {"the stream ends inside a chunk", kChunkedHead + "5\r\nhel", {"POST /c", "closed"}},
        {"a malformed header", "GET /a HTTP/1.1\r\nBad Header\r\n\r\n", {"refused 400"}},
        {"xchunked", "POST /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: xchunked\r\n\r\n" + kGet, {"refused 400"}},
        {"chunked, identity", "POST /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked, identity\r\n\r\n",
         {"refused 400"}},
        {"chunked beside a length",
         "POST /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nContent-Length: 0\r\n\r\n0\r\n\r\n",
         {"refused 400"}},
        {"chunked in HTTP/1.0", "POST /c HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", {"refused 400"}},
        {"a chunk without its CRLF", kChunkedHead + "3\r\nabcd\r\n0\r\n\r\n", {"POST /c", "refused 400"}},
        {"a bare LF in a chunk line", kChunkedHead + "3\nabc\r\n0\r\n\r\n", {"POST /c", "refused 400"}},
        {"a control character in an extension", kChunkedHead + "3;a\x01\r\nabc\r\n0\r\n\r\n", {"POST /c", "refused 400"}},
        {"a trailer without a colon", kChunkedHead + "0\r\nX-T\r\n\r\n", {"POST /c", "refused 400"}},
        {"a chunk size past 64 bits", kChunkedHead + "10000000000000000\r\n", {"POST /c", "refused 400"}},
        {"a chunk line at its cap",
         kChunkedHead + "1;" + std::string(kMaxChunkLineBytes - 2, 'e') + "\r\na\r\n0\r\n\r\n" + kGet,
         {"POST /c", "body a", "GET /a", "closed"}},
        {"a chunk line a byte over its cap", kChunkedHead + "1;" + std::string(kMaxChunkLineBytes - 1, 'e'),
         {"POST /c", "refused 400"}},
        {"leading zeros up to the cap", kChunkedHead + std::string(kMaxChunkLineBytes - 1, '0') + "1\r\na\r\n0\r\n\r\n",
         {"POST /c", "body a", "closed"}},
        {"trailers at their cap", kChunkedHead + "0\r\n" + Trailers(kMaxTrailerBytes) + kGet,
         {"POST /c", "GET /a", "closed"}},
        {"trailers a byte over their cap", kChunkedHead + "0\r\n" + Trailers(kMaxTrailerBytes + 1),
         {"POST /c", "refused 431"}},
        {"a header block at the limit", Header(kMaxRequestHeaderBytes) + kGet, {"GET /big", "GET /a", "closed"}},
        {"a header block a byte over", Header(kMaxRequestHeaderBytes + 1), {"refused 431"}},
        {"no end to the header", "GET /a HTTP/1.1\r\nX: " + std::string(kMaxRequestHeaderBytes, 'x'), {"refused 431"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Read(c.stream, 0, c.stream.size()), c.outcome) << "in the largest reads";
        EXPECT_EQ(Read(c.stream, 0, 1), c.outcome) << "a byte at a time";
        if (c.stream.size() > 10000) {
            EXPECT_EQ(Read(c.stream, 0, 1460), c.outcome) << "in segments";
            continue;
        }
        for (size_t cut = 1; cut < c.stream.size(); ++cut) {
            ASSERT_EQ(Read(c.stream, cut, c.stream.size()), c.outcome) << "cut at " << cut;
        }
    }
}

TEST(RequestReader, KeepsTheFieldsAndWhatFollowsTheRequest) {
    RequestReader reader;
    const std::string stream = "GET /ws HTTP/1.1\r\nHost: h\r\nConnection: keep-alive, Upgrade;x\r\n"
                               "proxy-connection: close\r\nX-Empty:\r\n\r\nearly bytes";
    auto space = reader.Space();
    ASSERT_GE(space.size(), stream.size());
    std::memcpy(space.data(), stream.data(), stream.size());
    reader.Commit(stream.size());
    ASSERT_EQ(reader.Next(), Step::kRequest);
    const app::Request& request = reader.request();
    EXPECT_EQ(request.Method, "GET");
    EXPECT_EQ(request.Target, "/ws");
    EXPECT_EQ(request.Version, 11u);
    // The Connection fields are not a clean token list, and still come through unchanged.
    EXPECT_EQ(request.Header.Get("Connection"), "keep-alive, Upgrade;x");
    EXPECT_EQ(request.Header.Get("Proxy-Connection"), "close");
    EXPECT_EQ(request.Header.Get("X-Empty"), "");
    EXPECT_EQ(reader.Buffered(), "early bytes");
}

TEST(RequestReader, AFieldNameThatBeginsWithTheMaskMarkIsItsOwn) {
    RequestReader reader;
    const std::string stream = "GET /ws HTTP/1.1\r\nHost: h\r\n^onnection: Upgrade\r\n^roxy-connection: x\r\n"
                               "CONNECTION: a;b\r\n\r\n";
    auto space = reader.Space();
    std::memcpy(space.data(), stream.data(), stream.size());
    reader.Commit(stream.size());
    ASSERT_EQ(reader.Next(), Step::kRequest);
    const app::Request& request = reader.request();
    EXPECT_EQ(request.Header.Values("Connection"), std::vector<std::string_view>{"a;b"});
    EXPECT_EQ(request.Header.Get("^onnection"), "Upgrade");
    EXPECT_EQ(request.Header.Get("^roxy-connection"), "x");
    EXPECT_FALSE(request.Header.Has("Proxy-Connection"));
    ASSERT_EQ(request.Header.all().size(), 4u);
    EXPECT_EQ(request.Header.all()[3].Name, "CONNECTION") << "a masked name comes back as it was sent";
}

TEST(RequestReader, AsksForContinueOnlyWhileTheBodyIsMissing) {
    const std::string head = "POST /u HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n";
    auto feed = [](RequestReader& reader, const std::string& bytes) {
        auto space = reader.Space();
        std::memcpy(space.data(), bytes.data(), bytes.size());
        reader.Commit(bytes.size());
    };
    {
        RequestReader reader;
        feed(reader, head);
        ASSERT_EQ(reader.Next(), Step::kRequest);
        EXPECT_TRUE(reader.awaits_continue()) << "a handler that refuses the request never asks";
        EXPECT_EQ(reader.Next(), Step::kContinue);
        EXPECT_FALSE(reader.awaits_continue());
        EXPECT_EQ(reader.Next(), Step::kNeedMore);
        feed(reader, "hel");
        ASSERT_EQ(reader.Next(), Step::kBody);
        EXPECT_EQ(reader.Piece(), "hel");
        EXPECT_EQ(reader.Next(), Step::kNeedMore);
        feed(reader, "lo");
        ASSERT_EQ(reader.Next(), Step::kBody);
        EXPECT_EQ(reader.Piece(), "lo");
        EXPECT_EQ(reader.Next(), Step::kBodyEnd);
        EXPECT_TRUE(reader.body_done());
    }
    {
        RequestReader reader;  // the client did not wait for the go-ahead
        feed(reader, head + "hel");
        ASSERT_EQ(reader.Next(), Step::kRequest);
        ASSERT_EQ(reader.Next(), Step::kBody);
        EXPECT_EQ(reader.Piece(), "hel");
        EXPECT_EQ(reader.Next(), Step::kNeedMore);
    }
    for (const std::string& other : {std::string("GET /u HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\n\r\n"),
                                     std::string("POST /u HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 1\r\n\r\n")}) {
        SCOPED_TRACE(other);
        RequestReader reader;  // no body coming, or a client that cannot know 100
        feed(reader, other);
        ASSERT_EQ(reader.Next(), Step::kRequest);
        EXPECT_FALSE(reader.awaits_continue());
        EXPECT_NE(reader.Next(), Step::kContinue);
    }
}

TEST(RequestReader, TellsTheBodyLength) {
    struct Case {
        std::string head;
        std::optional<std::uint64_t> length;
    } cases[] = {
        {"GET /a HTTP/1.1\r\nHost: h\r\n\r\n", 0},
        {"PUT /a HTTP/1.1\r\nHost: h\r\nContent-Length: 2147483648\r\n\r\n", 2147483648u},
        {kChunkedHead, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.head);
        RequestReader reader;
        auto space = reader.Space();
        std::memcpy(space.data(), c.head.data(), c.head.size());
        reader.Commit(c.head.size());
        ASSERT_EQ(reader.Next(), Step::kRequest);
        EXPECT_EQ(reader.BodyLength(), c.length);
        EXPECT_EQ(reader.body_done(), c.length == std::optional<std::uint64_t>(0));
    }
}

TEST(RequestReader, MemoryStaysBoundedAndAnIdleReaderIsSmall) {
    RequestReader reader;
    size_t largest = 0;
    std::uint64_t body = 0;  // of the current request, in the pieces handed out
    auto feed = [&](std::string_view bytes) {
        while (!bytes.empty()) {
            Step step = reader.Next();
            for (; step == Step::kRequest || step == Step::kBody; step = reader.Next()) {
                if (step == Step::kBody) body += reader.Piece().size();
            }
            ASSERT_EQ(step, Step::kNeedMore);
            auto space = reader.Space();
            const size_t n = std::min(space.size(), bytes.size());
            std::memcpy(space.data(), bytes.data(), n);
            reader.Commit(n);
            bytes.remove_prefix(n);
            largest = std::max(largest, reader.capacity());
        }
    };
    // Reads what is fed up to the end of the request, which it then finishes.
    auto finish = [&](std::uint64_t body_size) {
        Step step = reader.Next();
        for (; step == Step::kRequest || step == Step::kBody; step = reader.Next()) {
            if (step == Step::kBody) body += reader.Piece().size();
        }
        ASSERT_EQ(step, Step::kBodyEnd);
        reader.Finish();
        EXPECT_EQ(body, body_size);
        body = 0;
    };
    // A large header needs the header limit and one read at most.
    feed(Header(kMaxRequestHeaderBytes));
    finish(0);
    EXPECT_LE(largest, kMaxRequestHeaderBytes + kRequestReadSize);
    EXPECT_LE(reader.capacity(), 4096u);

    // Bodies of any size pass through a small buffer.
    largest = 0;
    feed("POST /b HTTP/1.1\r\nHost: h\r\nContent-Length: 20000000\r\n\r\n");
    const std::string block(1 << 20, 'b');
    for (int i = 0; i < 19; ++i) feed(block);
    feed(std::string(20000000 - 19 * block.size(), 'b'));
    finish(20000000);
    feed(kChunkedHead);
    const std::string chunk = "100000\r\n" + std::string(0x100000, 'c') + "\r\n";
    for (int i = 0; i < 20; ++i) feed(chunk);
    feed("0\r\n\r\n");
    finish(20 * 0x100000);
    EXPECT_LE(largest, kRequestReadSize);
}

}  // namespace
