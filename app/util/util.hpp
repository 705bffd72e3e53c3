#pragma once

#include "app/http/http.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace app::util {

using Json = nlohmann::ordered_json;

// The envelope of every REST answer; the JSON keys are the field names, in this order.
struct Response {
    std::int64_t Status = 0;
    std::string Code;
    std::string Message;
    std::optional<Json> Data;  // nullopt is written as null
};

// The envelope's JSON text followed by one newline: compact JSON that is safe to
// embed in HTML ("<", ">", "&", U+2028 and U+2029 escaped, control characters as
// \u00xx, invalid UTF-8 as \ufffd).
std::string EncodeResponse(const Response& response);

class UtilService {
public:
    static void SendResponse(ResponseWriter& writer, std::int64_t status, std::string code, std::string message,
                             std::optional<Json> data);
};

}  // namespace app::util
