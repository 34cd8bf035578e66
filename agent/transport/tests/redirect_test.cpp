// Where a file server's redirect leads, and whose credentials may follow.
#include "transport/redirect.h"

#include <gtest/gtest.h>

namespace
{

// Each row feeds one base and Location pair to resolve_location and checks both the verdict and
// the output string.
TEST(Redirect, LocationResolvedAgainstTheUrlItAnswered)
{
    // Its 300 characters exceed the limit of 256 passed below; the table keeps only the c_str()
    // pointer, so this string must outlive it.
    const std::string long_location(300, 'x');
    // A relative name replaces the last path segment, "?v=2" replaces just the query, and a
    // fragment is dropped.
    const struct {
        const char *base, *location, *want; // want nullptr: refused
    } cases[] = {
        {"http://a:8080/d/f.bin", "http://b/x.bin", "http://b/x.bin"},
        {"http://a:8080/d/f.bin", "/x.bin", "http://a:8080/x.bin"},
        {"http://a:8080/d/f.bin", "x.bin", "http://a:8080/d/x.bin"},
        {"http://a:8080/d/f.bin?v=1", "?v=2", "http://a:8080/d/f.bin?v=2"},
        {"http://a", "x.bin", "http://a/x.bin"},
        {"https://a/d/f", "//b:1/y", "https://b:1/y"},
        {"https://a/d/f", "HTTPS://b/y#frag", "https://b/y"},
        {"http://a/f", "ftp://b/y", nullptr},
        {"http://a/f", "javascript:x", nullptr},
        {"http://a/f", "http:///nohost", nullptr},
        {"http://a/f", "/with space", nullptr},
        {"http://a/f", long_location.c_str(), nullptr},
    };
    for (auto &c : cases) {
        // The sentinel shows that a refusal leaves the caller's string untouched.
        std::string out = "unchanged";
        bool ok = resolve_location(c.base, c.location, 256, &out);
        EXPECT_EQ(ok, c.want != nullptr) << c.base << " + " << c.location;
        if (c.want)
            EXPECT_EQ(out, c.want) << c.base << " + " << c.location;
        else
            EXPECT_EQ(out, "unchanged");
    }
}

TEST(Redirect, OriginAndStatus)
{
    // Host case is ignored, and a spelled-out default port equals an absent one.
    EXPECT_TRUE(same_origin("http://Files.example:80/a", "http://files.example/b"));
    EXPECT_TRUE(same_origin("https://h/a", "https://h:443/b?x"));
    EXPECT_FALSE(same_origin("http://h/a", "https://h/a"));
    EXPECT_FALSE(same_origin("http://h:8080/a", "http://h:8081/a"));
    // Hosts must match whole; a shared prefix is not enough.
    EXPECT_FALSE(same_origin("http://h/a", "http://h.evil/a"));
    EXPECT_FALSE(same_origin("http://user@h/a", "http://h.evil/a"));
    for (int code : {301, 302, 303, 307, 308})
        EXPECT_TRUE(redirect_status(code)) << code;
    // Four of these are 3xx codes, so a plain range check would fail here.
    for (int code : {200, 300, 304, 305, 306, 309, 401})
        EXPECT_FALSE(redirect_status(code)) << code;
    EXPECT_TRUE(url_is_https("HTTPS://x/"));
    EXPECT_FALSE(url_is_https("http://x/"));
}

} // namespace
