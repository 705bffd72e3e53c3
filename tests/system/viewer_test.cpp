// The browser viewer as the built service serves it over real HTTP: the page,
// every file it loads, caching and the route rules the other routes follow.

#include "tests/support/portable/http_client.hpp"
#include "tests/support/portable/scripted_server.hpp"
#include "tests/support/posix/service.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>

namespace {

using test::Get;
using test::HttpConnection;
using test::Service;

// A name that does not exist in web/ gives an empty string, so the comparison with a served body
// fails instead of throwing.
std::string ReadSource(const std::string& name) {
    std::ifstream file(RELAY_SOURCE_DIR "/web/" + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

// Shares one service process among the tests, which is enough because they just read from it. No
// ADB server is started: the port is merely a free one, and the viewer's routes must answer
// without it.
class ViewerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { service_ = new Service({{"ADB_PORT", std::to_string(test::FreePort())}}); }
    static void TearDownTestSuite() {
        delete service_;
        service_ = nullptr;
    }
    static unsigned short port() { return service_->port(); }

    // The versioned folder the page names relative to itself, as a path from
    // the root, e.g. "/assets/0123456789ab/".
    static std::string AssetFolder() {
        std::smatch match;
        // The page needs a variable of its own, since `match` points into the searched text and is
        // read after the search.
        std::string page = Get(port(), "/").body;
        // The quote right before "assets/" makes sure that the reference is relative. If nothing
        // matches, the expectation fails and the function returns "/", as the group is empty.
        EXPECT_TRUE(std::regex_search(page, match, std::regex("\"(assets/[0-9a-f]{12}/)")));
        return "/" + match[1].str();
    }

    static inline Service* service_ = nullptr;
};

TEST_F(ViewerTest, ThePageAndEveryFileItLoadsAreServedFromTheBinary) {
    auto page = Get(port(), "/");
    ASSERT_EQ(page.status, 200);
    EXPECT_EQ(page.Header("content-type"), "text/html; charset=utf-8");
    EXPECT_EQ(page.Header("cache-control"), "no-cache");
    EXPECT_EQ(page.Header("x-content-type-options"), "nosniff");
    EXPECT_FALSE(page.Has("access-control-allow-origin"));
    // Kept to be compared with the header of each asset below, which must carry the same policy.
    const std::string csp = page.Header("content-security-policy");
    for (const char* directive : {"default-src 'none'", "script-src 'self'", "style-src 'self'", "img-src 'self'",
                                  "connect-src 'self'", "frame-ancestors 'none'"}) {
        EXPECT_NE(csp.find(directive), std::string::npos) << directive;
    }
    // Rules out 'unsafe-inline' and 'unsafe-eval' in one search.
    EXPECT_EQ(csp.find("unsafe"), std::string::npos);

    // Follow what the page and the modules load: every one must be served,
    // byte for byte the file in web/, with its type.
    const std::string folder = AssetFolder();
    // A work list: names found but not yet fetched are in `pending`, fetched ones in `seen`. The
    // loop below takes from the first and may add to it again through collect().
    std::set<std::string> pending, seen;
    // The first group catches src and href in the page, where the folder stands without its
    // leading slash; the second catches module imports such as from './sps.js'. File names must
    // keep to lower-case letters and underscores to be followed.
    std::regex reference("(?:src|href)=\"" + folder.substr(1) + "([a-z_]+\\.[a-z]+)\"|from '\\./([a-z_]+\\.js)'");
    auto collect = [&](const std::string& text) {
        for (std::sregex_iterator it(text.begin(), text.end(), reference), end; it != end; ++it) {
            std::string name = (*it)[1].matched ? (*it)[1].str() : (*it)[2].str();
            // Without this check, two modules that import each other would keep the loop going for
            // ever.
            if (!seen.count(name)) pending.insert(name);
        }
    };
    // Relative, so that the page works under any path of a front.
    EXPECT_EQ(page.body.find("=\"/"), std::string::npos);
    collect(page.body);
    const std::map<std::string, std::string> types = {{"js", "text/javascript; charset=utf-8"},
                                                      {"css", "text/css; charset=utf-8"},
                                                      {"svg", "image/svg+xml; charset=utf-8"}};
    while (!pending.empty()) {
        std::string name = *pending.begin();
        pending.erase(pending.begin());
        seen.insert(name);
        SCOPED_TRACE(name);
        auto answer = Get(port(), folder + name);
        ASSERT_EQ(answer.status, 200);
        EXPECT_EQ(answer.body, ReadSource(name));
        // at() throws for an extension that is not in the table, so a new kind of file fails the
        // test until its type is added here.
        EXPECT_EQ(answer.Header("content-type"), types.at(name.substr(name.rfind('.') + 1)));
        // A year, 365 * 86400 seconds, without revalidation. That works because the folder's name
        // carries the version, while the page that names the folder is sent with no-cache.
        EXPECT_EQ(answer.Header("cache-control"), "public, max-age=31536000, immutable");
        EXPECT_EQ(answer.Header("content-security-policy"), csp);
        collect(answer.body);
    }
    // Guards the walk itself: if the pattern stopped matching, the loop would check few files or
    // none and still pass. Further files are allowed.
    for (const char* name : {"main.js", "sps.js", "access_units.js", "control.js", "input_map.js", "viewer.css", "icon.svg"}) {
        EXPECT_TRUE(seen.count(name)) << name;
    }
}

TEST_F(ViewerTest, TheEtagAnswersARevalidationWith304) {
    const std::string folder = AssetFolder();
    for (const std::string& target : {std::string("/"), folder + "main.js"}) {
        SCOPED_TRACE(target);
        auto first = Get(port(), target);
        const std::string etag = first.Header("etag");
        // Twenty characters and the two quotes.
        ASSERT_EQ(etag.size(), 22u);
        EXPECT_EQ(etag.front(), '"');
        // The matching forms are the tag itself, its weak form, a list that contains it and "*".
        // The case built from the first 21 characters is the right tag with an x added before the
        // closing quote, so a comparison by prefix would wrongly answer 304.
        struct Case {
            std::string if_none_match;
            int status;
        } cases[] = {
            {etag, 304},
            {"W/" + etag, 304},
            {"\"other\", " + etag, 304},
            {"\"other\",W/" + etag + " ", 304},
            {"*", 304},
            {"\"other\"", 200},
            {etag.substr(0, 21) + "x\"", 200},
            {"", 200},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.if_none_match);
            auto answer = Get(port(), target, "If-None-Match: " + c.if_none_match + "\r\n");
            EXPECT_EQ(answer.status, c.status);
            // Sent with a 304 as well as a 200, so that the client can go on using the tag.
            EXPECT_EQ(answer.Header("etag"), etag);
            EXPECT_EQ(answer.body, c.status == 304 ? "" : first.body);
        }
        // Two header fields are one list.
        auto split = Get(port(), target, "If-None-Match: \"other\"\r\nIf-None-Match: " + etag + "\r\n");
        EXPECT_EQ(split.status, 304);
    }
}

TEST_F(ViewerTest, TheRoutesFollowTheRulesOfTheOthers) {
    const std::string folder = AssetFolder();
    const std::string old_folder = "/assets/000000000000/";
    enum Kind { kServed, kRedirect, kNotFound, kNotAllowed };
    // Several cases fix the order of the checks. "//" redirects even for POST, so the path is
    // cleaned before the method is looked at; POST to an unknown file gives 404 and not 405, so
    // the path is also matched before the method. The folder with a doubled slash redirects
    // although its target is itself a 404. In the "../" case, substr(8) drops "/assets/" and
    // leaves the version part to step back into.
    struct Case {
        std::string method, target;
        Kind kind;
        std::string location = "";
    } cases[] = {
        {"GET", "/?x=1", kServed},
        {"GET", folder + "main.js?v=2", kServed},
        {"HEAD", "/", kNotAllowed},
        {"POST", "/", kNotAllowed},
        {"PUT", folder + "main.js", kNotAllowed},
        {"get", folder + "viewer.css", kNotAllowed},
        {"GET", "//", kRedirect, "/"},
        {"GET", "/.", kRedirect, "/"},
        {"GET", "/" + folder, kRedirect, folder},
        {"GET", folder + "./main.js", kRedirect, folder + "main.js"},
        {"GET", folder + "../" + folder.substr(8) + "main.js", kRedirect, folder + "main.js"},
        {"POST", "//", kRedirect, "/"},
        {"GET", folder + "main.js/", kNotFound},
        {"GET", folder + "MAIN.JS", kNotFound},
        {"GET", folder + "nothing.js", kNotFound},
        {"GET", folder + "package.json", kNotFound},
        {"GET", folder, kNotFound},
        {"GET", old_folder + "main.js", kNotFound},  // a page of another version mixes nothing
        {"GET", "/assets/main.js", kNotFound},
        {"GET", "/main.js", kNotFound},
        {"GET", "/index.html", kNotFound},
        {"POST", old_folder + "main.js", kNotFound},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target);
        HttpConnection connection(port());
        // The target is written into the request as it stands, so that no client tidies up "//" or
        // "../" first. The last argument marks HEAD, whose answer has no body to wait for.
        auto answer = connection.Exchange(c.method + " " + c.target + " HTTP/1.1\r\nHost: h\r\n\r\n", c.method == "HEAD");
        switch (c.kind) {
            case kServed:
                EXPECT_EQ(answer.status, 200);
                EXPECT_FALSE(answer.body.empty());
                break;
            case kRedirect:
                EXPECT_EQ(answer.status, 301);
                EXPECT_EQ(answer.Header("location"), c.location);
                break;
            case kNotFound:
                EXPECT_EQ(answer.status, 404);
                EXPECT_EQ(answer.body, "404 page not found\n");
                break;
            case kNotAllowed:
                // Lower-case "get" ends here too, as HTTP methods are case-sensitive. The answer
                // has neither a body nor an Allow header.
                EXPECT_EQ(answer.status, 405);
                EXPECT_EQ(answer.body, "");
                EXPECT_FALSE(answer.Has("allow"));
                break;
        }
    }
}

}  // namespace
