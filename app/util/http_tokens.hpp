#pragma once

#include <string_view>
#include <vector>

namespace app::util {

// A tchar of RFC 9110: what a token, a field name or a method is made of.
bool IsTokenChar(char c);

// Spaces and tabs removed from both ends.
std::string_view TrimSpace(std::string_view s);

// Whether any of the fields (all values of one header name, in order), read as
// comma-separated token lists, holds word (ASCII case-insensitive). Reading a
// field stops at the first element that is not a plain token. Ours, because
// Beast's token_list yields a token before it sees what follows ("Upgrade;x").
bool TokenListContains(const std::vector<std::string_view>& fields, std::string_view word);

}  // namespace app::util
