// UTF-8 decoding and the JSON envelope on arbitrary text: decoding walks every
// byte, the envelope is valid JSON that carries the text with each bad byte
// as U+FFFD, and it never holds a raw "<", ">", "&", U+2028 or U+2029.

#include "app/util/utf8.hpp"
#include "app/util/util.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

void Check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::string expected;
    bool valid = true;
    for (std::size_t pos = 0; pos < text.size();) {
        const auto [rune, length] = app::util::DecodeRune(text, pos);
        Check(length >= 1 && length <= 4 && pos + length <= text.size());
        const bool bad = rune == app::util::kRuneError && length == 1;
        valid = valid && !bad;
        expected += bad ? std::string_view("\xEF\xBF\xBD") : text.substr(pos, length);
        pos += length;
    }
    Check(app::util::ValidUtf8(text) == valid);

    app::util::Response response{500, "500000", std::string(text),
                                 app::util::Json::array({app::util::Json{{"Id", std::string(text)}, {"Type", "device"}}})};
    const std::string encoded = app::util::EncodeResponse(response);
    Check(!encoded.empty() && encoded.back() == '\n');
    Check(encoded.find_first_of("<>&") == std::string::npos);
    Check(encoded.find("\xE2\x80\xA8") == std::string::npos && encoded.find("\xE2\x80\xA9") == std::string::npos);
    nlohmann::json parsed = nlohmann::json::parse(encoded, nullptr, false);
    Check(!parsed.is_discarded());
    Check(parsed["Status"] == 500 && parsed["Message"] == expected);
    Check(parsed["Data"][0]["Id"] == expected);
    return 0;
}
