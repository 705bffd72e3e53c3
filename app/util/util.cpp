#include "app/util/util.hpp"

#include "app/util/hex.hpp"
#include "app/util/utf8.hpp"

namespace app::util {

namespace {

void AppendString(std::string& out, std::string_view text) {
    out += '"';
    size_t pos = 0;
    while (pos < text.size()) {
        unsigned char c = static_cast<unsigned char>(text[pos]);
        if (c >= 0x80) {
            auto [rune, size] = DecodeRune(text, pos);
            if (rune == 0xFFFD && size == 1) {
                out += "\\ufffd";
            } else if (rune == 0x2028 || rune == 0x2029) {
                out += rune == 0x2028 ? "\\u2028" : "\\u2029";
            } else {
                out.append(text.substr(pos, size));
            }
            pos += size;
            continue;
        }
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || c == '<' || c == '>' || c == '&') {
                    out += "\\u00";
                    AppendHexByte(out, c);
                } else {
                    out += static_cast<char>(c);
                }
        }
        ++pos;
    }
    out += '"';
}

void AppendValue(std::string& out, const Json& value) {
    switch (value.type()) {
        case Json::value_t::string:
            AppendString(out, value.get_ref<const std::string&>());
            break;
        case Json::value_t::array: {
            out += '[';
            bool first = true;
            for (const Json& element : value) {
                if (!first) out += ',';
                first = false;
                AppendValue(out, element);
            }
            out += ']';
            break;
        }
        case Json::value_t::object: {
            out += '{';
            bool first = true;
            for (const auto& [key, element] : value.items()) {
                if (!first) out += ',';
                first = false;
                AppendString(out, key);
                out += ':';
                AppendValue(out, element);
            }
            out += '}';
            break;
        }
        default:
            // Numbers, booleans and null have one compact form.
            out += value.dump();
    }
}

}  // namespace

std::string EncodeResponse(const Response& response) {
    std::string out = "{\"Status\":" + std::to_string(response.Status) + ",\"Code\":";
    AppendString(out, response.Code);
    out += ",\"Message\":";
    AppendString(out, response.Message);
    out += ",\"Data\":";
    if (response.Data) {
        AppendValue(out, *response.Data);
    } else {
        out += "null";
    }
    out += "}\n";
    return out;
}

void UtilService::SendResponse(ResponseWriter& writer, std::int64_t status, std::string code, std::string message,
                               std::optional<Json> data) {
    Response response{status, std::move(code), std::move(message), std::move(data)};
    writer.Header().Set("Content-Type", "application/json");
    writer.Header().Set("Access-Control-Allow-Origin", "*");
    writer.WriteHeader(static_cast<unsigned>(status));
    writer.Write(EncodeResponse(response));
}

}  // namespace app::util
