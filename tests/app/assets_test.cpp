#include "app/assets.hpp"

#include <gtest/gtest.h>

#include <set>

namespace {

using app::assets::All;
using app::assets::EtagMatches;
using app::assets::Version;

TEST(Assets, OnePageAtTheRootAndEveryOtherFileUnderTheVersion) {
    ASSERT_EQ(Version().size(), 12u);
    const std::string folder = "/assets/" + std::string(Version()) + "/";
    std::set<std::string_view> paths, etags;
    int pages = 0;
    for (const auto& asset : All()) {
        SCOPED_TRACE(std::string(asset.Path));
        EXPECT_TRUE(paths.insert(asset.Path).second);
        EXPECT_TRUE(etags.insert(asset.Etag).second);
        EXPECT_FALSE(asset.Body.empty());
        EXPECT_TRUE(asset.Etag.size() > 2 && asset.Etag.front() == '"' && asset.Etag.back() == '"');
        if (asset.Path == "/") {
            ++pages;
            EXPECT_EQ(asset.ContentType, "text/html; charset=utf-8");
            // The page names its files by the version, never unversioned, and relative to itself.
            EXPECT_NE(asset.Body.find("\"" + folder.substr(1) + "main.js\""), std::string_view::npos);
            EXPECT_EQ(asset.Body.find("@VERSION@"), std::string_view::npos);
        } else {
            EXPECT_TRUE(asset.Path.starts_with(folder));
            if (!asset.ContentType.starts_with("image/png")) {
                EXPECT_TRUE(asset.ContentType.ends_with("; charset=utf-8")) << asset.ContentType;
            }
        }
    }
    EXPECT_EQ(pages, 1);
}

TEST(Assets, IfNoneMatchComparesWeakly) {
    const std::string_view tag = "\"abc\"";
    struct Case {
        std::vector<std::string_view> fields;
        bool match;
    } cases[] = {
        {{"\"abc\""}, true},
        {{"W/\"abc\""}, true},
        {{"\"x\", \"abc\""}, true},
        {{"\"x\",\"abc\""}, true},
        {{" \"x\" ,\t\"abc\" "}, true},
        {{"\"x\"", "\"abc\""}, true},
        {{"*"}, true},
        {{"\"x\", *"}, true},
        {{"\"abcd\""}, false},
        {{"abc"}, false},
        {{"\"ABC\""}, false},
        {{""}, false},
        {{",,"}, false},
        {{}, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(EtagMatches(c.fields, tag), c.match) << (c.fields.empty() ? "(none)" : c.fields.front());
    }
    EXPECT_TRUE(EtagMatches(std::vector<std::string_view>{"\"abc\""}, "W/\"abc\""));
}

}  // namespace
