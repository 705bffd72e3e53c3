#pragma once

// The only place that calls the operating system directly; everything else is portable.

#include <optional>
#include <string>
#include <string_view>

namespace app::platform {

// The variable's value; nullopt when it is not defined (an empty value is kept).
std::optional<std::string> LookupEnv(const char* name);

// One unbuffered write of the whole text, so that concurrent lines never interleave.
void WriteStdout(std::string_view text);
void WriteStderr(std::string_view text);

}  // namespace app::platform
