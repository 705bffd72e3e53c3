// Upload names as the files route takes them from its path segment.

#include "app/device/file_name.hpp"

#include <gtest/gtest.h>

namespace {

TEST(UploadFileName, OneFileInTheFolderAndNothingElse) {
    struct Case {
        std::string encoded;
        std::optional<std::string> name;  // nullopt: refused
    } cases[] = {
        {"report.pdf", "report.pdf"},
        {"a%20b%2Bc", "a b+c"},
        {"%E4%BD%A0%E5%A5%BD.txt", "你好.txt"},
        {"...", "..."},
        {std::string(255, 'x'), std::string(255, 'x')},
        {std::string(256, 'x'), std::nullopt},
        {"", std::nullopt},
        {".", std::nullopt},
        {"%2e", std::nullopt},
        {"..", std::nullopt},
        {"%2E.", std::nullopt},
        {"a%2Fb", std::nullopt},
        {"a%5cb", std::nullopt},
        {"a%00", std::nullopt},
        {"tab%09", std::nullopt},
        {"del%7F", std::nullopt},
        {"c1%C2%9F", std::nullopt},
        {"%C0%AF", std::nullopt},  // an overlong "/"
        {"%ED%A0%80", std::nullopt},  // a surrogate
        {"bad%2", std::nullopt},
        {"bad%zz", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.encoded);
        auto name = app::device::UploadFileName(c.encoded);
        EXPECT_EQ(name.ok(), c.name.has_value()) << (name ? *name : name.error().Message);
        if (name && c.name) {
            EXPECT_EQ(*name, *c.name);
        }
    }
}

}  // namespace
