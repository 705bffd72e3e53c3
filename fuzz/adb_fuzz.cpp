// ADB reply framing and the device list on arbitrary bytes: the length field
// is four hex digits and nothing else, and every listed device has a serial
// and a state that stand in the text.

#include "app/adb/adb_service.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

void Check(bool condition) {
    if (!condition) std::abort();
}

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::string_view field = input.substr(0, 4);
    const auto length = app::adb::ParseReplyLength(field);
    bool hex = field.size() == 4;
    for (char c : field) hex = hex && IsHex(c);
    Check(length.has_value() == hex);
    if (length) Check(*length == std::stoul(std::string(field), nullptr, 16));

    const std::string_view text = input.substr(field.size());
    const auto devices = app::adb::ParseDeviceList(text);
    std::size_t lines = 1;
    for (char c : text) lines += c == '\n';
    Check(devices.size() <= lines);
    for (const auto& device : devices) {
        Check(!device.Id.empty() && !device.Type.empty());
        Check(text.find(device.Id) != std::string_view::npos && text.find(device.Type) != std::string_view::npos);
    }
    return 0;
}
