#include "app/util/util.hpp"

#include <gtest/gtest.h>

namespace {

using app::util::EncodeResponse;
using app::util::Json;
using app::util::Response;

TEST(Envelope, KeysInOrderCompactWithOneTrailingNewline) {
    Json devices = Json::array();
    devices.push_back({{"Id", "R5CT30ABCDE"}, {"Type", "device"}});
    devices.push_back({{"Id", "emulator-5554"}, {"Type", "offline"}});
    EXPECT_EQ(EncodeResponse({200, "200000", "Success", devices}),
              "{\"Status\":200,\"Code\":\"200000\",\"Message\":\"Success\",\"Data\":"
              "[{\"Id\":\"R5CT30ABCDE\",\"Type\":\"device\"},{\"Id\":\"emulator-5554\",\"Type\":\"offline\"}]}\n");
    EXPECT_EQ(EncodeResponse({200, "200000", "Success", Json::array()}),
              "{\"Status\":200,\"Code\":\"200000\",\"Message\":\"Success\",\"Data\":[]}\n");
    EXPECT_EQ(EncodeResponse({500, "500000", "not receive okay", std::nullopt}),
              "{\"Status\":500,\"Code\":\"500000\",\"Message\":\"not receive okay\",\"Data\":null}\n");
    EXPECT_EQ(EncodeResponse({-9223372036854775807 - 1, "", "", Json(nullptr)}),
              "{\"Status\":-9223372036854775808,\"Code\":\"\",\"Message\":\"\",\"Data\":null}\n");
}

TEST(Envelope, StringsAreEscapedSafeForHtml) {
    struct Case {
        std::string text;
        std::string json;
    } cases[] = {
        {"a<b>&c", "a\\u003cb\\u003e\\u0026c"},
        {"line\nbreak", "line\\nbreak"},
        {"\b\f\n\r\t", "\\b\\f\\n\\r\\t"},
        {std::string("\x00\x01\x1f", 3), "\\u0000\\u0001\\u001f"},
        {"\x7f", "\x7f"},
        {"quote\" back\\slash /", "quote\\\" back\\\\slash /"},
        {"\xe2\x80\xa8\xe2\x80\xa9", "\\u2028\\u2029"},
        {"caf\xc3\xa9 \xf0\x9f\x98\x80", "caf\xc3\xa9 \xf0\x9f\x98\x80"},
        {"\xff", "\\ufffd"},
        {"a\xe2\x82z", "a\\ufffd\\ufffdz"},     // truncated sequence: one per byte
        {"\xed\xa0\x80", "\\ufffd\\ufffd\\ufffd"},  // an encoded surrogate
        {"\xc0\xaf", "\\ufffd\\ufffd"},           // overlong "/"
        {"\xef\xbf\xbd", "\xef\xbf\xbd"},          // a real U+FFFD stays as it is
    };
    for (const Case& c : cases) {
        EXPECT_EQ(EncodeResponse({500, "500000", c.text, std::nullopt}),
                  "{\"Status\":500,\"Code\":\"500000\",\"Message\":\"" + c.json + "\",\"Data\":null}\n")
            << c.text;
    }
}

}  // namespace
