#include "app/device/file_name.hpp"

#include "app/util/utf8.hpp"

#include <boost/url/pct_string_view.hpp>

namespace app::device {

util::Result<std::string> DecodeSegment(std::string_view encoded) {
    auto view = boost::urls::make_pct_string_view(encoded);
    if (!view) return util::Fail("a malformed percent escape");
    return view->decode();
}

util::Result<std::string> UploadFileName(std::string_view encoded) {
    auto name = DecodeSegment(encoded);
    if (!name) return util::Fail("the file name has " + name.error().Message);
    if (name->empty() || name->size() > 255) return util::Fail("a file name takes 1 to 255 bytes");
    if (*name == "." || *name == "..") return util::Fail("a file name may not be \".\" or \"..\"");
    if (!util::ValidUtf8(*name)) return util::Fail("the file name is not UTF-8");
    for (std::size_t pos = 0; pos < name->size();) {
        const auto [rune, size] = util::DecodeRune(*name, pos);
        if (rune == '/' || rune == '\\') return util::Fail("a file name may not hold \"/\" or \"\\\"");
        // C0, DEL and C1: nothing a person types, and some end or break a path.
        if (rune < 0x20 || (rune >= 0x7f && rune < 0xa0)) return util::Fail("a file name may not hold control characters");
        pos += size;
    }
    return name;
}

}  // namespace app::device
