// The strict URL reader: what each URL gives, what is refused, and how a
// redirect target resolves against the URL it came from.
#include "transport/url.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace
{

// Feeds tables of URLs to the reader and checks the parts it returns, then uses those parts as the
// base for redirect targets and as the source of a Host header. A row of the first table holds one
// URL with its expected parts. A successful call returns 0 and fills the caller's structure; a
// refusal returns -1, and the tests then do not look at the structure.
struct Parsed {
    const char *url;
    int https;
    const char *host;
    int ip_literal;
    unsigned port;
    int port_given;
    const char *path;
};

TEST(Url, ReadsSchemeHostPortAndPath)
{
    const Parsed cases[] = {
        {"http://acs.example/cwmp", 0, "acs.example", 0, 80, 0, "/cwmp"},
        {"https://acs.example/cwmp", 1, "acs.example", 0, 443, 0, "/cwmp"},
        {"HTTPS://ACS.example:8443", 1, "ACS.example", 0, 8443, 1, "/"},
        {"HtTp://127.0.0.1:7547/a/b?c=d", 0, "127.0.0.1", 4, 7547, 1, "/a/b?c=d"},
        {"http://[::1]:7547/acs", 0, "::1", 6, 7547, 1, "/acs"},
        {"https://[2001:db8::5]/x", 1, "2001:db8::5", 6, 443, 0, "/x"},
        {"http://host?q=1", 0, "host", 0, 80, 0, "/?q=1"},
        {"http://host/p#frag", 0, "host", 0, 80, 0, "/p"},
        {"http://host:65535/", 0, "host", 0, 65535, 1, "/"},
        {"http://my_host-1.lan/", 0, "my_host-1.lan", 0, 80, 0, "/"},
        // The scheme counts only at the start: the query's URL is just text.
        {"https://acs.example/acs?next=http://10.0.0.1/", 1, "acs.example", 0, 443, 0,
         "/acs?next=http://10.0.0.1/"},
    };
    for (const Parsed &c : cases) {
        url_parts u;
        // The assertion stops the test here, since the fields checked below are of use only after
        // success.
        ASSERT_EQ(url_parse(c.url, &u), 0) << c.url;
        EXPECT_EQ(u.https, c.https) << c.url;
        EXPECT_STREQ(u.host, c.host) << c.url;
        EXPECT_EQ(u.ip_literal, c.ip_literal) << c.url;
        EXPECT_EQ(u.port, c.port) << c.url;
        EXPECT_EQ(u.port_given, c.port_given) << c.url;
        EXPECT_STREQ(u.path, c.path) << c.url;
    }
}

TEST(Url, RefusesWhatIsNotAStrictHttpUrl)
{
    // These two are valid in form and fail by length alone.
    const std::string long_host = "http://" + std::string(256, 'h') + "/";
    const std::string long_path = "http://h/" + std::string(2100, 'p');
    const char *cases[] = {
        "",
        "acs.example/cwmp",            // no scheme
        "ftp://files.example/f",       // unknown scheme
        "httpx://h/",                  //
        "file:///etc/passwd",          //
        "xhttp://h/",                  // scheme not at the start
        "see http://h/",               //
        "http:/h/",                    // no "//"
        "http:h",                      //
        "http://user:pw@h/",           // userinfo
        "http://@h/",                  //
        "http://h:0/",                 // ports
        "http://h:65536/",             //
        "http://h:-1/",                //
        "http://h:+80/",               //
        "http://h:0x50/",              //
        "http://h: 80/",               //
        "http://h:/",                  //
        "http://h:80a/",               //
        "http://h:000080/",            //
        "http:///p",                   // empty host
        "http://h h/",                 // bad host characters
        "http://h%41/",                //
        "http://127.1/",               // partial numeric forms
        "http://1.2.3.4.5/",           //
        "http://[::1/",                // broken brackets
        "http://[::1]x/",              //
        "http://[nothex]/",            //
        "http://[]/",                  //
        "http://h/a b",                // space, control bytes, non-ASCII
        "http://h/a\r\nX-Injected: 1", //
        "http://h/\x7f",               //
        "http://h/caf\xc3\xa9",        //
        long_host.c_str(),
        long_path.c_str(),
    };
    for (const char *c : cases) {
        url_parts u;
        EXPECT_EQ(url_parse(c, &u), -1) << c;
    }
    url_parts u;
    // A null URL is refused like a malformed one.
    EXPECT_EQ(url_parse(nullptr, &u), -1);
}

TEST(Url, ResolvesRedirectTargets)
{
    url_parts base;
    // The base has a port other than the default and a query, so the cases show which of its parts
    // a target inherits.
    ASSERT_EQ(url_parse("https://acs.example:8443/a/b/c?x=1", &base), 0);
    struct Case {
        const char *location;
        int https;
        const char *host;
        unsigned port;
        const char *path;
    } cases[] = {
        {"http://other.example/z", 0, "other.example", 80, "/z"},
        {"//third.example/y", 1, "third.example", 443, "/y"},
        {"/abs/path?q", 1, "acs.example", 8443, "/abs/path?q"},
        {"d", 1, "acs.example", 8443, "/a/b/d"},
        {"./d", 1, "acs.example", 8443, "/a/b/d"},
        {"../d", 1, "acs.example", 8443, "/a/d"},
        {"../../../../d", 1, "acs.example", 8443, "/d"},
        {"?y=2", 1, "acs.example", 8443, "/a/b/c?y=2"},
        {"  /spaced  ", 1, "acs.example", 8443, "/spaced"},
        {"/p#frag", 1, "acs.example", 8443, "/p"},
    };
    for (const Case &c : cases) {
        url_parts out;
        // The base is reused for all cases, so resolving must leave it unchanged.
        ASSERT_EQ(url_resolve(&base, c.location, &out), 0) << c.location;
        EXPECT_EQ(out.https, c.https) << c.location;
        EXPECT_STREQ(out.host, c.host) << c.location;
        EXPECT_EQ(out.port, c.port) << c.location;
        EXPECT_STREQ(out.path, c.path) << c.location;
    }
    // Blanks around a target are dropped, yet a target of blanks alone is refused, as is a blank
    // inside one. An unknown scheme is refused too and not read as a relative path.
    for (const char *bad :
         {"", "   ", "ftp://h/", "http://u@h/", "/a b", "//h:99999/", "javascript:alert(1)"}) {
        url_parts out;
        EXPECT_EQ(url_resolve(&base, bad, &out), -1) << bad;
    }
}

TEST(Url, HostHeaderBracketsIpv6AndKeepsOnlyOtherPorts)
{
    // The port is left out when it is the default of the URL's own scheme, even if written: 443
    // disappears with https but stays with http.
    struct Case {
        const char *url, *header;
    } cases[] = {
        {"http://h/", "h"},
        {"http://h:80/", "h"},
        {"http://h:443/", "h:443"},
        {"https://h:443/", "h"},
        {"http://[::1]:7547/", "[::1]:7547"},
        {"https://[::1]/", "[::1]"},
    };
    for (const Case &c : cases) {
        url_parts u;
        ASSERT_EQ(url_parse(c.url, &u), 0) << c.url;
        char h[300];
        ASSERT_EQ(url_host_header(&u, h, sizeof(h)), 0) << c.url;
        EXPECT_STREQ(h, c.header) << c.url;
    }
    url_parts u;
    ASSERT_EQ(url_parse("http://abcdef:8080/", &u), 0);
    // "abcdef:8080" needs 12 bytes with its zero, so the call must fail and not deliver a
    // shortened host.
    char small[8];
    EXPECT_EQ(url_host_header(&u, small, sizeof(small)), -1);
}

} // namespace
