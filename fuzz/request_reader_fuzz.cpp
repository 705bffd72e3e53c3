// The request reader fed one stream of bytes in reads of varying size: it must
// neither crash nor assert, and must make of the bytes the same requests and
// refusals, bodies included, as when they come in the largest reads. The first input byte seeds
// the read sizes; the rest is the stream.

#include "app/http/request_reader.hpp"
#include "app/http/router.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

using app::RequestReader;
using Step = RequestReader::Step;

std::vector<std::string> Read(std::string_view stream, std::uint32_t seed) {
    RequestReader reader;
    std::vector<std::string> outcome;
    std::string body;
    std::uint32_t state = seed * 2654435761u + 1;
    auto read_size = [&]() -> std::size_t {
        if (seed == 0) return stream.size();
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return state % 8 == 0 ? state % 4096 + 1 : state % 16 + 1;
    };
    std::size_t at = 0;
    bool ended = false;
    for (int round = 0; round < 1000000; ++round) {
        switch (reader.Next()) {
            case Step::kNeedMore: {
                if (ended) std::abort();  // asked for more after the end: it would wait for ever
                if (at == stream.size()) {
                    reader.End();
                    ended = true;
                    break;
                }
                const std::span<char> space = reader.Space();
                if (space.empty()) std::abort();
                const std::size_t count = std::min({space.size(), read_size(), stream.size() - at});
                std::memcpy(space.data(), stream.data() + at, count);
                reader.Commit(count);
                at += count;
                break;
            }
            case Step::kContinue:
                break;  // depends on how the bytes arrive: not part of the outcome
            case Step::kRequest: {
                app::Request& request = reader.request();
                std::string line = "request " + request.Method + " " + request.Target + " " +
                                   std::to_string(request.Version);
                for (const auto& field : request.Header.all()) line += "|" + field.Name + ":" + field.Value;
                outcome.push_back(line);
                // What the server does next with a request's target.
                (void)app::ParseTarget(request.Target);
                body.clear();
                break;
            }
            case Step::kBody:
                if (reader.Piece().empty()) std::abort();  // a piece that brings nothing would spin a reader
                body += reader.Piece();
                break;
            case Step::kBodyEnd:
                outcome.push_back("body " + body);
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
    std::abort();  // no end after a million steps
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);
    const auto whole = Read(stream, 0);
    const auto pieces = Read(stream, data[0] + 1u);
    if (whole != pieces) {
        std::fprintf(stderr, "outcomes differ:\n");
        for (const auto& line : whole) std::fprintf(stderr, "  whole:  %s\n", line.c_str());
        for (const auto& line : pieces) std::fprintf(stderr, "  pieces: %s\n", line.c_str());
        std::abort();
    }
    return 0;
}
