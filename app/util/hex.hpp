#pragma once

#include <string>

namespace app::util {

// Two lower-case hex digits for a byte, as the escapes of JSON strings and of
// the byte dumps in error texts spell them.
inline void AppendHexByte(std::string& out, unsigned char byte) {
    static constexpr char kDigits[] = "0123456789abcdef";
    out += kDigits[byte >> 4];
    out += kDigits[byte & 0x0f];
}

}  // namespace app::util
