#pragma once

#include <string>
#include <string_view>

namespace app::util {

// Two lower-case hex digits for a byte, as the escapes of JSON strings and of
// the byte dumps in error texts spell them.
inline void AppendHexByte(std::string& out, unsigned char byte) {
    static constexpr char kDigits[] = "0123456789abcdef";
    out += kDigits[byte >> 4];
    out += kDigits[byte & 0x0f];
}

// Bytes as an error text shows them: printable ASCII as it is, the rest as \xNN.
inline std::string PrintableBytes(std::string_view bytes) {
    std::string text;
    for (unsigned char c : bytes) {
        if (c >= 0x20 && c < 0x7f) {
            text += static_cast<char>(c);
        } else {
            text += "\\x";
            AppendHexByte(text, c);
        }
    }
    return text;
}

}  // namespace app::util
