// Response classification (result codes 0 to 9), cookies of both header
// kinds and the recording of Basic and Digest challenges.
#include "transport/auth.h"
#include "transport/comm.h"
#include "transport/httparser.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace
{

// Puts `extra` between the other header lines, so it has to be empty or end in CRLF. The length is
// computed from the body, which keeps the framing correct for whatever body a test passes.
std::string ok200(const std::string &extra, const std::string &body)
{
    return "HTTP/1.1 200 OK\r\nContent-Type: text/xml; charset=utf-8\r\n" + extra +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The parser reads the text as given and never writes to it.
int parse(const std::string &text, const char *uri = "/acs", int at_close = 0)
{
    // An exactly sized heap copy with its terminator lets a memory checker notice a read past the
    // end of the text.
    std::vector<char> buf(text.begin(), text.end());
    buf.push_back('\0');
    // The snapshot includes the terminator, so a parser that cuts lines in place by writing zeros
    // fails the comparison, even if it returns the right code.
    std::vector<char> before = buf;
    int rc = parse_http_response(buf.data(), uri, at_close);
    EXPECT_EQ(buf, before) << "parser changed its input";
    return rc;
}

// The parser leaves its results in globals: cookies, challenge record, connection flags, Location.
// The fixture clears what one test could pass to the next, and the table tests call SetUp again
// for each row that needs a fresh start.
class HttpParser : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        clear_session_cookies();
        cookie_version = 0;
        auth_status = 0;
        memset(&digest_auth, 0, sizeof(digest_auth));
        // Both flags at 0 stand for a plain HTTP session, in which Digest is recorded but Basic is
        // not answered.
        conn_mode_flag = 0;
        configured_mode_flag = 0;
        // A challenge is tied to the host that was current when it arrived, so a known name has to
        // be in place before parsing.
        snprintf(http_host, sizeof(http_host), "acs.example");
    }
    void TearDown() override
    {
        // No challenge is left behind for the other tests of this program.
        conn_mode_flag = 0;
        configured_mode_flag = 0;
        http_host[0] = '\0';
        // Status 1 is the Basic state, which auth_begin_session does not carry into another
        // session. Setting it just before the call makes the call drop the stored record.
        auth_status = 1;
        auth_begin_session();
    }
};

TEST_F(HttpParser, ResultCodes)
{
    const std::string body = "<soap/>";
    // The numbers are the named codes used further down: 0 HTTP_OK, 1 HTTP_AUTH, 2 HTTP_REDIRECT,
    // 3 HTTP_NO_CONTENT, 4 HTTP_BAD_TYPE, 6 HTTP_OTHER_STATUS, 8 HTTP_INCOMPLETE and 9
    // HTTP_PARSE_ERROR. A status line needs the blank after the code, even with an empty reason:
    // "200" alone gives 9, "200 " is read. Of the redirects 302 and 307 are followed when they
    // carry a Location, while 301 is refused even with one.
    struct {
        const char *name;
        std::string text;
        int code;
    } const cases[] = {
        {"200 complete", ok200("", body), 0},
        {"200 text/html accepted",
         "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 4\r\n\r\n<a/>", 0},
        {"401 Basic",
         "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"x\"\r\nContent-Length: "
         "0\r\n\r\n",
         1},
        {"401 Digest",
         "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"r\", "
         "nonce=\"n\"\r\nContent-Length: 0\r\n\r\n",
         1},
        {"307 with Location",
         "HTTP/1.1 307 Temporary\r\nLocation: http://b/\r\nContent-Length: 0\r\n\r\n", 2},
        {"204", "HTTP/1.1 204 No Content\r\n\r\n", 3},
        {"200 with length 0", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 3},
        {"200 of another type",
         "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}", 4},
        {"500 without a SOAP body",
         "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n", 6},
        {"404", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", 6},
        {"body shorter than length",
         "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: 10\r\n\r\n<a/>", 8},
        {"status line of two words", "HTTP/1.1 200\r\n\r\n", 9},
        {"empty reason phrase",
         "HTTP/1.1 200 \r\nContent-Type: text/xml\r\nContent-Length: 4\r\n\r\n<a/>", 0},
        {"empty reason phrase of a 204", "HTTP/1.1 204 \r\n\r\n", 3},
        {"no HTTP response at all", "GARBAGE \x01\x02 }{ not HTTP\r\n\r\n\x7f", 9},
        {"status code not of three digits", "HTTP/1.1 2000 OK\r\n\r\n", 9},
        {"empty text", "", 9},
        {"301", "HTTP/1.1 301 Moved\r\nLocation: /x\r\nContent-Length: 0\r\n\r\n", 9},
        {"302 with Location", "HTTP/1.1 302 Found\r\nLocation: /x\r\nContent-Length: 0\r\n\r\n", 2},
        {"302 without Location", "HTTP/1.1 302 Found\r\nContent-Length: 0\r\n\r\n", 9},
        {"302 with an empty Location",
         "HTTP/1.1 302 Found\r\nLocation:  \r\nContent-Length: 0\r\n\r\n", 9},
        {"307 without Location", "HTTP/1.1 307 Temporary\r\nServer: x\r\nContent-Length: 0\r\n\r\n",
         9},
        {"401 without challenge",
         "HTTP/1.1 401 Unauthorized\r\nServer: x\r\nContent-Length: 0\r\n\r\n", 9},
        {"401 of another scheme",
         "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Negotiate\r\nContent-Length: "
         "0\r\n\r\n",
         9},
    };
    for (const auto &c : cases) {
        // Each row starts clean, so a challenge recorded by one 401 cannot influence the next.
        SetUp();
        EXPECT_EQ(parse(c.text), c.code) << c.name;
    }
}

// The Location of a redirect is kept whole (past the 511 characters other
// header lines are read to), without the blanks around it; a response
// without one leaves nothing from an earlier one.
TEST_F(HttpParser, RedirectLocationIsKeptWhole)
{
    // 1501 characters with the slash, well beyond the limit for other header lines, so a Location
    // read through the ordinary line buffer would come back cut.
    const std::string long_path = "/" + std::string(1500, 'p');
    struct {
        const char *name;
        std::string text;
        std::string location;
    } const cases[] = {
        {"307 absolute",
         "HTTP/1.1 307 T\r\nLocation: http://b:81/acs?x=1\r\nContent-Length: 0\r\n\r\n",
         "http://b:81/acs?x=1"},
        {"302 relative, blanks around",
         "HTTP/1.1 302 Found\r\nLocation: \t /other \r\nContent-Length: 0\r\n\r\n", "/other"},
        {"long path",
         "HTTP/1.1 302 Found\r\nLocation: http://b" + long_path + "\r\nContent-Length: 0\r\n\r\n",
         "http://b" + long_path},
        {"header name in another case",
         "HTTP/1.1 307 T\r\nLOCATION: https://[::1]/a\nContent-Length: 0\n\n", "https://[::1]/a"},
    };
    for (const auto &c : cases) {
        SetUp();
        EXPECT_EQ(parse(c.text), HTTP_REDIRECT) << c.name;
        EXPECT_EQ(std::string(http_location), c.location) << c.name;
        // Parsed without a SetUp between, so the empty Location checked next is the parser's own
        // doing and not the fixture's.
        EXPECT_EQ(parse("HTTP/1.1 204 No Content\r\n\r\n"), HTTP_NO_CONTENT) << c.name;
        EXPECT_STREQ(http_location, "") << c.name;
    }
}

// Interim answers (100 Continue, 102 Processing) before the final one are
// skipped: the final answer decides, and until it has come there is nothing.
TEST_F(HttpParser, InterimAnswersAreSkipped)
{
    const std::string cont = "HTTP/1.1 100 Continue\r\n\r\n";
    const std::string proc = "HTTP/1.1 102 Processing\r\n\r\n";
    const std::string final = ok200("", "<soap/>");
    // at_close tells the parser that the connection has ended. The same lone 100 is incomplete
    // while more may come, but an error once the peer has closed, since no final answer can
    // follow.
    struct {
        const char *name;
        std::string text;
        int at_close;
        int code;
    } const cases[] = {
        {"100 then 200", cont + final, 0, HTTP_OK},
        {"two interim answers then 200", cont + proc + final, 0, HTTP_OK},
        {"100 then 204", cont + "HTTP/1.1 204 No Content\r\n\r\n", 0, HTTP_NO_CONTENT},
        {"100 then a challenge",
         cont + "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"x\"\r\n"
                "Content-Length: 0\r\n\r\n",
         0, HTTP_AUTH},
        {"100 alone: the final answer is still to come", cont, 0, HTTP_INCOMPLETE},
        {"100 and half a final head", cont + "HTTP/1.1 200 OK\r\nContent-Le", 0, HTTP_INCOMPLETE},
        {"100 alone, then the close", cont, 1, HTTP_PARSE_ERROR},
        {"half an interim head", "HTTP/1.1 100 Cont", 0, HTTP_INCOMPLETE},
    };
    for (const auto &c : cases) {
        SetUp();
        EXPECT_EQ(parse(c.text, "/acs", c.at_close), c.code) << c.name;
    }
}

// The session drops the interim answers from its buffer so that the final
// answer's body is found from the start.
TEST(InterimAnswers, DroppedInPlace)
{
    // Only complete interim heads at the very start are removed, with their own header lines. One
    // that follows a final answer stays, as does half a head, which may still grow, and "1000",
    // which is not a three-digit code.
    struct {
        std::string text, left;
    } const cases[] = {
        {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n\r\n", "HTTP/1.1 200 OK\r\n\r\n"},
        {"HTTP/1.1 100 Continue\r\nX: y\r\n\r\nHTTP/1.1 103 Early\r\n\r\nrest", "rest"},
        {"HTTP/1.1 200 OK\r\n\r\nHTTP/1.1 100 Continue\r\n\r\n",
         "HTTP/1.1 200 OK\r\n\r\nHTTP/1.1 100 Continue\r\n\r\n"},
        {"HTTP/1.1 100 Cont", "HTTP/1.1 100 Cont"},
        {"HTTP/1.1 1000 X\r\n\r\n", "HTTP/1.1 1000 X\r\n\r\n"},
        {"", ""},
    };
    for (const auto &c : cases) {
        // The function moves the text within its buffer, so it needs a writable, terminated copy.
        std::vector<char> buf(c.text.begin(), c.text.end());
        buf.push_back('\0');
        size_t dropped = drop_interim_responses(buf.data());
        EXPECT_EQ(std::string(buf.data()), c.left) << c.text;
        // The return value is the number of bytes removed, by which a caller can correct its fill
        // count. For the first row that is 25, the length of the whole 100 Continue head with its
        // blank line.
        EXPECT_EQ(dropped, c.text.size() - c.left.size()) << c.text;
    }
}

TEST_F(HttpParser, IncompleteBodyBecomesCompleteOnceJoined)
{
    std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: 10\r\n\r\n";
    // The parser keeps no partial body between calls. After an incomplete result the session
    // passes the whole text again with the new bytes added, not just the new part.
    EXPECT_EQ(parse(head + "0123"), HTTP_INCOMPLETE);
    EXPECT_EQ(parse(head + "0123" + "456789"), HTTP_OK);
}

TEST_F(HttpParser, HeaderNamesAreMatchedWithoutRegardToCase)
{
    // A length header missed because of its case would leave a body that runs to the close, and
    // the result would be incomplete instead of no content.
    EXPECT_EQ(parse("HTTP/1.1 200 OK\r\ncontent-length: 0\r\n\r\n"), HTTP_NO_CONTENT);
    EXPECT_EQ(parse("HTTP/1.1 200 OK\r\nCONTENT-TYPE: image/png\r\nContent-Length: 1\r\n\r\nx"),
              HTTP_BAD_TYPE);
    // No blank after "Path=" or the semicolon is needed either; the cookie lands in the first slot
    // because SetUp emptied the array.
    EXPECT_EQ(parse(ok200("set-cookie: a=1;Path=/\r\n", "<a/>")), HTTP_OK);
    EXPECT_STREQ(session_cookie_array[0].name, "a");
}

TEST_F(HttpParser, OversizedAndHostileInputStaysWithinBounds)
{
    // Far larger than the buffers involved, so that unchecked copying would overrun them. What
    // happens to the excess depends on the header: an unknown line is ignored, a cookie is skipped
    // and a challenge is shortened but still counts.
    std::string huge(20000, 'x');
    struct {
        const char *name;
        std::string text;
        int code;
    } const cases[] = {
        {"header line of 20000 bytes", ok200("X-Long: " + huge + "\r\n", "<a/>"), 0},
        {"status words far over their widths",
         "HTTP/" + huge + " " + huge + " " + huge + "\r\nContent-Length: 0\r\n\r\n", 9},
        {"cookie line of 20000 bytes, skipped",
         ok200("Set-Cookie: a=" + huge + ";Path=/\r\n", "<a/>"), 0},
        {"challenge of 20000 bytes",
         "HTTP/1.1 401 U\r\nWWW-Authenticate: Digest realm=\"" + huge + "\", nonce=\"" + huge +
             "\"\r\nContent-Length: 0\r\n\r\n",
         1},
        // A Location beyond what is followed is not cut to some other place.
        {"location of 20000 bytes",
         "HTTP/1.1 307 T\r\nLocation: " + huge + "\r\nContent-Length: 0\r\n\r\n", 9},
    };
    for (const auto &c : cases) {
        SetUp();
        EXPECT_EQ(parse(c.text), c.code) << c.name;
    }
    // A long challenge is cut to the record's widths.
    SetUp();
    ASSERT_EQ(parse("HTTP/1.1 401 U\r\nWWW-Authenticate: Digest nonce=\"" + huge +
                    "\"\r\nContent-Length: 0\r\n\r\n"),
              1);
    // The nonce fills its field up to the terminator, so it ends inside the record and does not
    // run into the next field.
    EXPECT_EQ(strlen(digest_auth.nonce), sizeof(digest_auth.nonce) - 1);
}

// The return value is the length without the line end, and 0 for an empty line. An overlong line
// is cut to size - 1, so 7 of the 10 digits fit in 8 bytes along with the terminator.
TEST(GetLine, StopsAtLineEndAndAtTheSize)
{
    char out[8];
    EXPECT_EQ(get_line(out, sizeof(out), "abc\r\ndef"), 3);
    EXPECT_STREQ(out, "abc");
    EXPECT_EQ(get_line(out, sizeof(out), "abc\ndef"), 3);
    EXPECT_EQ(get_line(out, sizeof(out), "\r\n"), 0);
    EXPECT_EQ(get_line(out, sizeof(out), "0123456789"), 7);
    EXPECT_STREQ(out, "0123456");
}

// ---- cookies -------------------------------------------------------------

struct stored {
    // Plain strings instead of the parser's fixed arrays, so that expected cookies can be written
    // as short lists in the tables.
    std::string name, value, path, domain, port;
};

// Copies the stored cookies in the order of their slots, which lets the tests check both the count
// and the positions.
std::vector<stored> cookies()
{
    std::vector<stored> v;
    for (const auto &c : session_cookie_array) {
        // An empty name marks the end of the used slots, since cookies are stored from the front
        // without gaps. A full array has no such mark, and the loop then ends at its last element.
        if (!c.name[0])
            break;
        v.push_back({c.name, c.value, c.path, c.domain, c.port});
    }
    return v;
}

TEST_F(HttpParser, SetCookieStoresNameValueAndAttributes)
{
    ASSERT_EQ(parse(ok200("Set-Cookie: sid=abc; Path=/\r\n", "<a/>")), HTTP_OK);
    auto v = cookies();
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0].name, "sid");
    EXPECT_EQ(v[0].value, "abc");
    EXPECT_EQ(v[0].path, "/");
    // have_cookie_flag says that there is something to send back, and set_cookie that the latest
    // header was Set-Cookie rather than Set-Cookie2.
    EXPECT_EQ(have_cookie_flag, 1);
    EXPECT_EQ(set_cookie, 1);
}

TEST_F(HttpParser, CookieRules)
{
    // A cookie is identified by name, path and domain together. A match is overwritten in its old
    // slot and takes over the new spelling, so "/ACS" becomes "/acs"; any difference opens a new
    // slot. The first equals sign alone separates name and value, which is why "t=YWJj=" keeps its
    // fill character.
    struct {
        const char *name;
        std::vector<std::string> values; // one Set-Cookie header per response
        int last_code;
        std::vector<stored> want;
    } const cases[] = {
        {"same name, path and domain replaces",
         {"sid=1;Path=/a;Domain=acs", "sid=2;Path=/a;Domain=acs"},
         0,
         {{"sid", "2", "/a", "acs", ""}}},
        {"path compared without regard to case",
         {"sid=1;Path=/ACS", "sid=2;Path=/acs"},
         0,
         {{"sid", "2", "/acs", "", ""}}},
        {"another path takes a new entry",
         {"sid=1;Path=/a", "sid=2;Path=/b"},
         0,
         {{"sid", "1", "/a", "", ""}, {"sid", "2", "/b", "", ""}}},
        {"another domain takes a new entry",
         {"sid=1;Domain=a", "sid=2;Domain=b"},
         0,
         {{"sid", "1", "", "a", ""}, {"sid", "2", "", "b", ""}}},
        {"first Path, Domain and Port win within one cookie",
         {"k=v;Path=/1;Path=/2;Domain=d1;Domain=d2;Port=80;Port=81"},
         0,
         {{"k", "v", "/1", "d1", "80"}}},
        {"ignored attributes are accepted",
         {"k=v;Max-Age=60;Secure;Discard;Comment=x;CommentURL=y;expires=Wed, 01 Jan 2031"},
         0,
         {{"k", "v", "", "", ""}}},
        {"session cookie of a servlet container is accepted",
         {"JSESSIONID=1A2B; Path=/acs; HttpOnly", "c=d; SameSite=Lax"},
         0,
         {{"JSESSIONID", "1A2B", "/acs", "", ""}, {"c", "d", "", "", ""}}},
        {"unknown attributes are ignored",
         {"a=1;Path=/", "b=2;Frobnicate; Partitioned"},
         0,
         {{"a", "1", "/", "", ""}, {"b", "2", "", "", ""}}},
        {"cookie without attributes is kept",
         {"session=0123abcd"},
         0,
         {{"session", "0123abcd", "", "", ""}}},
        {"cookie ending in a semicolon and one ending in base64 fill",
         {"a=1;Path=/;", "t=YWJj=;"},
         0,
         {{"a", "1", "/", "", ""}, {"t", "YWJj=", "", "", ""}}},
        {"reserved name is skipped, the message stands", {"Path=1;Version=1"}, 0, {}},
        {"value without equals sign is skipped", {"abc;Path=/"}, 0, {}},
        {"blanks after semicolons are dropped",
         {"\t a=1;   Path=/x;  Domain=d"},
         0,
         {{"a", "1", "/x", "d", ""}}},
        {"a value longer than 63 is skipped, never sent back cut",
         {std::string(10, 'n') + "=" + std::string(100, 'v') + ";Path=/", "ok=1"},
         0,
         {{"ok", "1", "", "", ""}}},
    };
    for (const auto &c : cases) {
        // Reset once per row and not per response, because the rules about replacing and adding
        // need the cookies of the earlier responses.
        SetUp();
        // Each response overwrites rc, so the check below covers the last one only; -1 remains if
        // a row had no responses.
        int rc = -1;
        for (const auto &v : c.values)
            rc = parse(ok200("Set-Cookie: " + v + "\r\n", "<a/>"));
        EXPECT_EQ(rc, c.last_code) << c.name;
        auto got = cookies();
        // An assertion rather than an expectation, because the loop after it indexes c.want by the
        // size of got.
        ASSERT_EQ(got.size(), c.want.size()) << c.name;
        for (size_t i = 0; i < got.size(); i++) {
            EXPECT_EQ(got[i].name, c.want[i].name) << c.name;
            EXPECT_EQ(got[i].value, c.want[i].value) << c.name;
            EXPECT_EQ(got[i].path, c.want[i].path) << c.name;
            EXPECT_EQ(got[i].domain, c.want[i].domain) << c.name;
            EXPECT_EQ(got[i].port, c.want[i].port) << c.name;
        }
    }
}

TEST_F(HttpParser, TwentyCookiesFitAndTheTwentyFirstIsRefused)
{
    // Fills the slots with c0 to c19, so the name c20 below belongs to the twenty-first cookie.
    for (int i = 0; i < MAX_COOKIE_NUM; i++)
        ASSERT_EQ(parse(ok200("Set-Cookie: c" + std::to_string(i) + "=v;Path=/\r\n", "<a/>")),
                  HTTP_OK);
    // The 21st is skipped; the message itself is still processed.
    EXPECT_EQ(parse(ok200("Set-Cookie: c20=v;Path=/\r\n", "<a/>")), HTTP_OK);
    // Overwriting a stored one is still possible with a full array.
    EXPECT_EQ(parse(ok200("Set-Cookie: c7=new;Path=/\r\n", "<a/>")), HTTP_OK);
    auto v = cookies();
    // The refused cookie has pushed none of the others out: the count is still 20, c7 keeps slot 7
    // with its new value and c19 remains last.
    ASSERT_EQ(v.size(), 20u);
    EXPECT_EQ(v[7].value, "new");
    EXPECT_EQ(v[19].name, "c19");
}

// A comma separates cookies in this header, except between quotes: "x,y" and "7547,7548" each stay
// one value. The quotation marks are stored as part of the value.
TEST_F(HttpParser, SetCookie2HoldsSeveralCookiesWithQuoting)
{
    ASSERT_EQ(parse(ok200("Set-Cookie2: a=\"x,y\";Version=1;Path=\"/acs\", "
                          "b=2;Version=1;Port=\"7547,7548\"\r\n",
                          "<a/>")),
              HTTP_OK);
    auto v = cookies();
    ASSERT_EQ(v.size(), 2u);
    EXPECT_EQ(v[0].name, "a");
    EXPECT_EQ(v[0].value, "\"x,y\"");
    EXPECT_EQ(v[0].path, "\"/acs\"");
    EXPECT_EQ(v[1].name, "b");
    EXPECT_EQ(v[1].port, "\"7547,7548\"");
    EXPECT_EQ(cookie_version, 1);
    // Zero stands for Set-Cookie2, the counterpart of the 1 that a plain Set-Cookie header leaves.
    EXPECT_EQ(set_cookie, 0);
    EXPECT_EQ(have_cookie_flag, 1);
}

TEST_F(HttpParser, SetCookie2StopsAtTheFirstBadCookieKeepingEarlierOnes)
{
    // Path is a reserved word and cannot be a cookie's name, so reading stops there and c=3 is
    // lost too. In a Set-Cookie header, by contrast, a bad cookie costs only itself.
    EXPECT_EQ(parse(ok200("Set-Cookie2: a=1;Version=1,Path=2,c=3;Version=1\r\n", "<a/>")), HTTP_OK);
    auto v = cookies();
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0].name, "a");
}

TEST_F(HttpParser, LastCookieHeaderKindDecidesSetCookie)
{
    // The same two headers come in both orders. The second parse runs without a reset, so the flag
    // has to be written each time and not merely raised.
    ASSERT_EQ(parse(ok200("Set-Cookie2: a=1;Version=1\r\nSet-Cookie: b=2;Path=/\r\n", "<a/>")),
              HTTP_OK);
    EXPECT_EQ(set_cookie, 1);
    ASSERT_EQ(parse(ok200("Set-Cookie: b=2;Path=/\r\nSet-Cookie2: a=1;Version=1\r\n", "<a/>")),
              HTTP_OK);
    EXPECT_EQ(set_cookie, 0);
}

// ---- challenges ----------------------------------------------------------

TEST_F(HttpParser, BasicChallengeSetsAuthStatusOneOverHttpsOnly)
{
    const std::string basic =
        "HTTP/1.1 401 U\r\nWWW-Authenticate: Basic realm=\"acs\"\r\nContent-Length: 0\r\n\r\n";
    // conn_mode_flag describes the connection in use and configured_mode_flag the configured URL;
    // Basic needs both to be https.
    conn_mode_flag = 1;
    configured_mode_flag = 1;
    ASSERT_EQ(parse(basic), 1);
    EXPECT_EQ(auth_status, 1);
    EXPECT_TRUE(auth_may_answer());
    // An https host that a plain-HTTP answer redirected the session to
    // gets no Basic: whoever wrote that answer chose it.
    configured_mode_flag = 0;
    ASSERT_EQ(parse(basic), 1);
    // The result code is still 1, because a challenge did arrive. Whether it may be answered is
    // told by auth_status and auth_may_answer, so a caller must not rely on the code alone.
    EXPECT_EQ(auth_status, 0);
    EXPECT_FALSE(auth_may_answer());
    configured_mode_flag = 1;
    // Over plain HTTP a Basic challenge is never answered with the password,
    // and it replaces (forgets) an earlier Digest one: no fall-back.
    conn_mode_flag = 0;
    configured_mode_flag = 0;
    // Stores a Digest challenge first so that there is something for the Basic one to displace;
    // Digest itself is accepted over plain HTTP, as status 2 shows.
    ASSERT_EQ(parse("HTTP/1.1 401 U\r\nWWW-Authenticate: Digest realm=\"r\", nonce=\"n\"\r\n"
                    "Content-Length: 0\r\n\r\n"),
              1);
    EXPECT_EQ(auth_status, 2);
    ASSERT_EQ(parse(basic), 1);
    EXPECT_EQ(auth_status, 0);
    EXPECT_FALSE(auth_may_answer());
    // An empty nonce shows that the record itself was wiped, not just the status.
    EXPECT_STREQ(digest_auth.nonce, "");
}

// Credentials follow a challenge only to the host that sent it; Basic is
// answered only within the session that asked for it.
TEST_F(HttpParser, ChallengesAreAnsweredOnlyForTheirHostAndSession)
{
    const std::string digest = "HTTP/1.1 401 U\r\nWWW-Authenticate: Digest realm=\"r\", "
                               "nonce=\"n\"\r\nContent-Length: 0\r\n\r\n";
    const std::string basic =
        "HTTP/1.1 401 U\r\nWWW-Authenticate: Basic realm=\"acs\"\r\nContent-Length: 0\r\n\r\n";
    // Recorded for "acs.example", the host that SetUp put in place.
    ASSERT_EQ(parse(digest), 1);
    EXPECT_TRUE(auth_may_answer());
    // The next session to the same host keeps the stored Digest challenge.
    auth_begin_session();
    EXPECT_EQ(auth_status, 2);
    EXPECT_TRUE(auth_may_answer());
    // Another host (a redirect, a new URL) gets nothing until it asks.
    snprintf(http_host, sizeof(http_host), "elsewhere.example:8080");
    // The host is compared at the moment of answering, so the challenge is withheld even before
    // auth_begin_session has had a chance to clear it.
    EXPECT_FALSE(auth_may_answer());
    // Now the stored record is dropped for good, since it belongs to a host other than the current
    // one.
    auth_begin_session();
    EXPECT_EQ(auth_status, 0);
    EXPECT_STREQ(digest_auth.nonce, "");

    // Switches to an https session, without which the Basic challenge below could not be answered
    // even once.
    conn_mode_flag = 1;

    configured_mode_flag = 1;
    // The host is still "elsewhere.example:8080", so this challenge is tied to that name and may
    // be answered within the current session.
    ASSERT_EQ(parse(basic), 1);
    EXPECT_TRUE(auth_may_answer());
    auth_begin_session();
    EXPECT_EQ(auth_status, 0) << "Basic is not sent unasked in a later session";
    EXPECT_FALSE(auth_may_answer());
}

// Only what the agent can compute is answered: MD5 (named in any case, or
// not named) and MD5-sess; any other algorithm is refused, never answered
// as MD5.
TEST_F(HttpParser, DigestAlgorithmsAnsweredOrRefused)
{
    // Each fragment ends in a comma because it is placed in front of the nonce. The value may be
    // quoted or bare, with blanks around the equals sign, and is compared as a whole: "MD5x" is
    // not MD5.
    struct {
        const char *algorithm;
        int code;
    } const cases[] = {
        {"", HTTP_AUTH},
        {"algorithm=\"MD5\", ", HTTP_AUTH},
        {"algorithm=\"md5\", ", HTTP_AUTH},
        {"algorithm=\"MD5-sess\", ", HTTP_AUTH},
        {"algorithm=\"md5-SESS\", ", HTTP_AUTH},
        {"algorithm=\"SHA-256\", ", HTTP_PARSE_ERROR},
        {"algorithm=\"SHA-512-256-sess\", ", HTTP_PARSE_ERROR},
        {"algorithm=\"MD5x\", ", HTTP_PARSE_ERROR},
        {"algorithm=MD5, ", HTTP_AUTH},
        {"algorithm = MD5-sess, ", HTTP_AUTH},
        {"algorithm=SHA-256, ", HTTP_PARSE_ERROR},
    };
    for (const auto &c : cases) {
        SetUp();
        std::string text = std::string("HTTP/1.1 401 U\r\nWWW-Authenticate: Digest realm=\"r\", ") +
                           c.algorithm + "nonce=\"n\"\r\nContent-Length: 0\r\n\r\n";
        EXPECT_EQ(parse(text), c.code) << c.algorithm;
        // A refused challenge must leave status 0, so that no later request is sent with a Digest
        // answer computed from it.
        EXPECT_EQ(auth_status, c.code == HTTP_AUTH ? 2 : 0) << c.algorithm;
    }
}

// Framing read strictly: a length or chunk size that is not a plain number,
// lengths that disagree and codings the agent cannot undo make a response
// unreadable rather than read as something else.
TEST_F(HttpParser, StrictFraming)
{
    // Ends inside the header section, so each row adds its own framing headers and the blank line.
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\n";
    const std::string chunked = head + "Transfer-Encoding: chunked\r\n\r\n";
    // Repeated lengths are accepted if they agree, whether as two headers or as a list. "A" is ten
    // in hex and matches "<a>xxx</a>", while seventeen F digits exceed 64 bits and must not wrap
    // to a small size. A coding other than chunked is refused even when a usable Content-Length
    // stands beside it.
    struct {
        const char *name;
        std::string text;
        int code;
    } const cases[] = {
        {"plain length", head + "Content-Length: 4\r\n\r\n<a/>", HTTP_OK},
        {"length with blanks around", head + "Content-Length:   4  \r\n\r\n<a/>", HTTP_OK},
        {"equal lengths twice", head + "Content-Length: 4\r\nContent-Length: 4\r\n\r\n<a/>",
         HTTP_OK},
        {"equal list", head + "Content-Length: 4, 4\r\n\r\n<a/>", HTTP_OK},
        {"negative length", head + "Content-Length: -1\r\n\r\n<a/>", HTTP_PARSE_ERROR},
        {"signed length", head + "Content-Length: +4\r\n\r\n<a/>", HTTP_PARSE_ERROR},
        {"non-numeric length", head + "Content-Length: four\r\n\r\n<a/>", HTTP_PARSE_ERROR},
        {"trailing junk", head + "Content-Length: 4x\r\n\r\n<a/>", HTTP_PARSE_ERROR},
        {"empty length", head + "Content-Length: \r\n\r\n<a/>", HTTP_PARSE_ERROR},
        {"hex length", head + "Content-Length: 0x4\r\n\r\n<a/>", HTTP_PARSE_ERROR},
        {"huge length", head + "Content-Length: 99999999999999999999\r\n\r\n<a/>",
         HTTP_PARSE_ERROR},
        {"conflicting lengths", head + "Content-Length: 4\r\nContent-Length: 2\r\n\r\n<a/>",
         HTTP_PARSE_ERROR},
        {"conflicting list", head + "Content-Length: 4, 2\r\n\r\n<a/>", HTTP_PARSE_ERROR},
        {"chunked", chunked + "4\r\n<a/>\r\n0\r\n\r\n", HTTP_OK},
        {"chunk size in upper case", chunked + "A\r\n<a>xxx</a>\r\n0\r\n\r\n", HTTP_OK},
        {"chunk extension", chunked + "4;x=y\r\n<a/>\r\n0\r\n\r\n", HTTP_OK},
        {"chunk size with plus", chunked + "+4\r\n<a/>\r\n0\r\n\r\n", HTTP_PARSE_ERROR},
        {"chunk size with minus", chunked + "-4\r\n<a/>\r\n0\r\n\r\n", HTTP_PARSE_ERROR},
        {"chunk size with 0x", chunked + "0x4\r\n<a/>\r\n0\r\n\r\n", HTTP_PARSE_ERROR},
        {"chunk size after blanks", chunked + " 4\r\n<a/>\r\n0\r\n\r\n", HTTP_PARSE_ERROR},
        {"last chunk with 0x", chunked + "4\r\n<a/>\r\n0x0\r\n\r\n", HTTP_PARSE_ERROR},
        {"oversized chunk", chunked + "FFFFFFFFFFFFFFFFF\r\n<a/>\r\n0\r\n\r\n", HTTP_PARSE_ERROR},
        {"coding in any case", head + "Transfer-Encoding: Chunked\r\n\r\n4\r\n<a/>\r\n0\r\n\r\n",
         HTTP_OK},
        {"gzip", head + "Transfer-Encoding: gzip\r\nContent-Length: 4\r\n\r\n<a/>",
         HTTP_PARSE_ERROR},
        {"gzip then chunked",
         head + "Transfer-Encoding: gzip, chunked\r\n\r\n4\r\n<a/>\r\n0\r\n\r\n", HTTP_PARSE_ERROR},
        {"chunked twice",
         head + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n4\r\n<a/>"
                "\r\n0\r\n\r\n",
         HTTP_PARSE_ERROR},
        {"identity", head + "Transfer-Encoding: identity\r\nContent-Length: 4\r\n\r\n<a/>",
         HTTP_PARSE_ERROR},
    };
    // Parsed as if the peer had closed, so bad framing cannot hide behind an incomplete result.
    // The rows carry neither cookies nor challenges, so no reset is needed between them.
    for (const auto &c : cases)
        EXPECT_EQ(parse(c.text, "/acs", 1), c.code) << c.name;
}

// Media types are compared without regard to case; a type merely
// containing an accepted one's name is not it.
TEST_F(HttpParser, MediaTypesComparedWithoutCase)
{
    // The type ends at the semicolon or at a blank before it and must then equal an accepted one.
    // That is why "image/png; x=text/xml" fails, although an accepted name appears in its
    // parameter.
    struct {
        const char *type;
        int code;
    } const cases[] = {
        {"text/xml", HTTP_OK},
        {"Text/XML", HTTP_OK},
        {"TEXT/XML; charset=\"utf-8\"", HTTP_OK},
        {"text/Html", HTTP_OK},
        {"text/plain ;charset=utf-8", HTTP_OK},
        {"application/x-text/xml", HTTP_BAD_TYPE},
        {"image/png; x=text/xml", HTTP_BAD_TYPE},
    };
    for (const auto &c : cases)
        EXPECT_EQ(parse(std::string("HTTP/1.1 200 OK\r\nContent-Type: ") + c.type +
                        "\r\nContent-Length: 4\r\n\r\n<a/>"),
                  c.code)
            << c.type;
}

TEST_F(HttpParser, DigestChallengeFillsTheRecord)
{
    // The second argument of parse becomes the uri of the record, which enters the Digest
    // computation, so it has to be the path that the next request really uses.
    ASSERT_EQ(parse("HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"acs realm\", "
                    "nonce=\"abc123\", opaque=\"op\", algorithm=\"MD5\", "
                    "qop=\"auth\"\r\nContent-Length: 0\r\n\r\n",
                    "/cwmp"),
              1);
    EXPECT_EQ(auth_status, 2);
    EXPECT_STREQ(digest_auth.realm, "acs realm");
    EXPECT_STREQ(digest_auth.nonce, "abc123");
    EXPECT_STREQ(digest_auth.opaque, "op");
    EXPECT_STREQ(digest_auth.algorithm, "MD5");
    EXPECT_STREQ(digest_auth.qop, "auth");
    // A new nonce starts its use count at 1, written as eight hex digits.
    EXPECT_STREQ(digest_auth.nc, "00000001");
    EXPECT_STREQ(digest_auth.method, "POST");
    EXPECT_STREQ(digest_auth.uri, "/cwmp");
    // The client nonce is generated by the agent and cannot be predicted here, so only its form is
    // checked: 32 lower-case hex digits.
    std::string cnonce = digest_auth.cnonce;
    EXPECT_EQ(cnonce.size(), 32u);
    EXPECT_EQ(cnonce.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST_F(HttpParser, DigestChallengeVariants)
{
    // From a qop list "auth" is chosen wherever it stands, otherwise the first entry. An escaped
    // quote is stored without its backslash, and the parts of a second challenge on the same line
    // don't disturb the first.
    struct {
        const char *name;
        const char *header;
        const char *qop, *nonce, *opaque;
    } const cases[] = {
        {"qop list answers with auth", "Digest realm=\"r\", qop=\"auth-int,auth\", nonce=\"n\"",
         "auth", "n", ""},
        {"qop list without auth takes the first", "Digest qop=\"auth-int, x\", nonce=\"n\"",
         "auth-int", "n", ""},
        {"token values are values", "Digest nonce=n, opaque=\"o\"", "", "n", "o"},
        {"blanks around the equals sign", "Digest realm = \"r\" , nonce= \"n\",opaque =\"o\"", "",
         "n", "o"},
        {"qop auth-int alone", "Digest nonce=\"n\", qop=\"auth-int\"", "auth-int", "n", ""},
        {"escaped quote inside a value", "Digest nonce=\"a\\\"b\", opaque=\"o\"", "", "a\"b", "o"},
        {"a second challenge on the line", "Digest nonce=\"n\", opaque=\"o\" Basic realm=\"x\"", "",
         "n", "o"},
        {"unknown parts are ignored", "Digest stale=false, nonce=\"n\", charset=\"UTF-8\"", "", "n",
         ""},
        {"empty quoted value", "Digest nonce=\"\", opaque=\"", "", "", ""},
        {"no blanks after commas", "Digest nonce=\"a\",opaque=\"b\",qop=\"auth\"", "auth", "a",
         "b"},
    };
    for (const auto &c : cases) {
        SetUp();
        std::string text = std::string("HTTP/1.1 401 U\r\nWWW-Authenticate: ") + c.header +
                           "\r\nContent-Length: 0\r\n\r\n";
        // Missing or empty parts don't make the challenge unreadable: the result is 1 even without
        // a realm or with an empty nonce.
        EXPECT_EQ(parse(text), 1) << c.name;
        EXPECT_STREQ(digest_auth.qop, c.qop) << c.name;
        EXPECT_STREQ(digest_auth.nonce, c.nonce) << c.name;
        EXPECT_STREQ(digest_auth.opaque, c.opaque) << c.name;
    }
}

TEST_F(HttpParser, NewChallengeReplacesTheOldRecord)
{
    // This challenge has an opaque value and the next has none, which shows whether the record is
    // cleared or only overwritten in part.
    ASSERT_EQ(parse("HTTP/1.1 401 U\r\nWWW-Authenticate: Digest nonce=\"1\", "
                    "opaque=\"o\"\r\nContent-Length: 0\r\n\r\n"),
              1);
    ASSERT_EQ(
        parse(
            "HTTP/1.1 401 U\r\nWWW-Authenticate: Digest nonce=\"2\"\r\nContent-Length: 0\r\n\r\n"),
        1);
    EXPECT_STREQ(digest_auth.nonce, "2");
    // A leftover opaque would be sent back together with a nonce it does not belong to.
    EXPECT_STREQ(digest_auth.opaque, "");
}

// A part longer than the reader's part buffer is cut there and read no
// further (the ASan pass catches a read past the cut). Header lines are
// shorter than that buffer today, so the challenge reader is called directly.
TEST_F(HttpParser, ChallengePartLongerThanItsBufferIsCutWhereItIsRead)
{
    // Entries of "auth-int," are repeated past three line sizes, so "auth" stands far behind the
    // cut of any one-line buffer. Finding it also requires comparing whole entries, since each
    // earlier one begins with the same four letters.
    std::string qops;
    while (qops.size() < 3 * HTTP_LINE_SIZE)
        qops += "auth-int,";
    std::string nonce(3 * HTTP_LINE_SIZE, 'n');
    std::string value =
        "Digest realm=\"r\", qop=\"" + qops + "auth\", nonce=\"" + nonce + "\", opaque=\"o\"";
    // The return value is the same 1 that parse_http_response gives for a 401.
    EXPECT_EQ(parse_challenge(value.c_str(), "/cwmp"), 1);
    EXPECT_EQ(auth_status, 2);
    EXPECT_STREQ(digest_auth.realm, "r");
    EXPECT_STREQ(digest_auth.qop, "auth"); // the whole list is read, "auth" at its end
    EXPECT_EQ(strlen(digest_auth.nonce), sizeof(digest_auth.nonce) - 1);
    // The opaque value comes after the overlong nonce, so reading it correctly shows that the
    // reader skips the cut remainder and does not lose its place.
    EXPECT_STREQ(digest_auth.opaque, "o");
}

} // namespace

// Framing as real ACSs and proxies send it: chunked bodies (extensions,
// trailers), bodies and headers in pieces, bodies that run to the close.
TEST_F(HttpParser, FramingOfChunkedSplitAndCloseDelimitedResponses)
{
    const std::string soap = "<SOAP-ENV:Envelope><a>x</a></SOAP-ENV:Envelope>";
    const std::string chunked_head =
        "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nTransfer-Encoding: chunked\r\n\r\n";
    char hex[16];
    // The envelope is split into two chunks. The first has 10 bytes, written "a" in hex; the
    // second has the other 37 of the 47 bytes, written "25".
    snprintf(hex, sizeof hex, "%zx", soap.size() - 10);
    const std::string whole = chunked_head + "a;ext=\"1\"\r\n" + soap.substr(0, 10) + "\r\n" + hex +
                              "\r\n" + soap.substr(10) + "\r\n0\r\nX-Trailer: t\r\n\r\n";
    // Every cut of the message short of its end is incomplete; the whole is
    // complete and decodes to the envelope.
    for (size_t cut = 1; cut < whole.size(); cut++) {
        SetUp();
        ASSERT_EQ(parse(whole.substr(0, cut)), HTTP_INCOMPLETE) << "cut at " << cut;
    }
    ASSERT_EQ(parse(whole), HTTP_OK);
    EXPECT_EQ(http_body_chunked, 1);
    // parse does not alter its text, whereas http_dechunk rewrites the buffer it is given, so it
    // gets a copy of its own.
    std::vector<char> buf(whole.begin(), whole.end());
    buf.push_back('\0');
    // The return value is the length of the decoded body alone. The head stays in front of it
    // unchanged, and the chunk sizes, the extension and the trailer are gone.
    ASSERT_EQ(http_dechunk(buf.data()), static_cast<int>(soap.size()));
    EXPECT_EQ(std::string(buf.data()), chunked_head + soap);
    // The same cut short by the close is unreadable.
    EXPECT_EQ(parse(whole.substr(0, whole.size() - 3), "/acs", 1), HTTP_PARSE_ERROR);
    // A size that is not hex can't be mended by further data, so the error comes at once and not
    // only at the close.
    EXPECT_EQ(parse(chunked_head + "zz\r\n"), HTTP_PARSE_ERROR) << "bad chunk size";

    // Without length or chunks the body ends with the connection.
    const std::string to_close = "HTTP/1.0 200 OK\r\nContent-Type: text/xml\r\n\r\n" + soap;
    // While the connection is open nobody can tell whether the body has ended; the next line
    // passes the same text with the close and gets the finished answer.
    EXPECT_EQ(parse(to_close), HTTP_INCOMPLETE);
    EXPECT_EQ(parse(to_close, "/acs", 1), HTTP_OK);
    EXPECT_EQ(http_conn_close, 1) << "HTTP/1.0 without keep-alive closes";
    // An explicit keep-alive overrides the HTTP/1.0 default, and a body that is empty at the close
    // counts as no content.
    EXPECT_EQ(parse("HTTP/1.0 200 OK\r\nConnection: Keep-Alive\r\n\r\n", "/acs", 1),
              HTTP_NO_CONTENT);
    EXPECT_EQ(http_conn_close, 0);
    // HTTP/1.1 keeps the connection by default, so here it is the header that sets
    // http_conn_close.
    EXPECT_EQ(parse("HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n"), HTTP_NO_CONTENT);
    EXPECT_EQ(http_conn_close, 1);
    // A status line or header section still arriving waits for more.
    EXPECT_EQ(parse("HTTP/1.1 200 OK"), HTTP_INCOMPLETE);
    // The blank line that ends the headers has not come. That is incomplete for now, but an error
    // in the next line, where the connection is closed.
    EXPECT_EQ(parse("HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\n"), HTTP_INCOMPLETE);
    EXPECT_EQ(parse("HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\n", "/acs", 1), HTTP_PARSE_ERROR);
    // A 401 with a body is complete only with its body, so that its rest is
    // never taken for the next response.
    const std::string challenge = "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic "
                                  "realm=\"r\"\r\nContent-Length: 12\r\n\r\nUnauthorized";
    // Eight of the twelve body bytes are there. Taken as finished, the other four would be read as
    // the start of the answer to the next request.
    EXPECT_EQ(parse(challenge.substr(0, challenge.size() - 4)), HTTP_INCOMPLETE);
    EXPECT_EQ(parse(challenge), HTTP_AUTH);
}

TEST_F(HttpParser, SoapFaultWithStatus500IsAMessage)
{
    // A SOAP fault travels with status 500 by convention, so an XML body carrying one has to reach
    // the message handling as HTTP_OK. The same status with an HTML page is only another failed
    // status.
    const std::string fault =
        "<SOAP-ENV:Envelope><SOAP-ENV:Body><SOAP-ENV:Fault><faultcode>Client</faultcode>"
        "<detail><cwmp:Fault><FaultCode>8005</FaultCode></cwmp:Fault></detail>"
        "</SOAP-ENV:Fault></SOAP-ENV:Body></SOAP-ENV:Envelope>";
    EXPECT_EQ(parse("HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/xml; "
                    "charset=utf-8\r\nContent-Length: " +
                    std::to_string(fault.size()) + "\r\n\r\n" + fault),
              HTTP_OK);
    EXPECT_EQ(parse("HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/html\r\n"
                    "Content-Length: 9\r\n\r\nBoom fail"),
              HTTP_OTHER_STATUS);
}

TEST_F(HttpParser, CookiesOfEveryResponseAreKept)
{
    // A load balancer's cookie on the 401 and the ACS's own on the 200 both
    // come back.
    ASSERT_EQ(
        parse("HTTP/1.1 401 U\r\nSet-Cookie: lb=node7\r\nWWW-Authenticate: Digest "
              "realm=\"r\", nonce=\"n\", qop=\"auth\", stale=true\r\nContent-Length: 0\r\n\r\n"),
        HTTP_AUTH);
    // Set by stale=true, which tells a nonce that has merely expired from rejected credentials.
    EXPECT_EQ(challenge_stale, 1);
    // No SetUp between the two responses: the cookie from the 401 has to survive until the 200 and
    // keeps the first slot.
    ASSERT_EQ(parse(ok200("Set-Cookie: session=0123abcd\r\n", "<a/>")), HTTP_OK);
    auto v = cookies();
    ASSERT_EQ(v.size(), 2u);
    EXPECT_EQ(v[0].name, "lb");
    EXPECT_EQ(v[1].name, "session");
    ASSERT_EQ(parse("HTTP/1.1 401 U\r\nWWW-Authenticate: Digest realm=\"r\", nonce=\"m\"\r\n"
                    "Content-Length: 0\r\n\r\n"),
              HTTP_AUTH);
    // A challenge without the stale part has to reset the flag, or the earlier answer would go on
    // counting.
    EXPECT_EQ(challenge_stale, 0);
    // Both schemes offered: the Digest one is answered.
    ASSERT_EQ(parse("HTTP/1.1 401 U\r\nWWW-Authenticate: Basic realm=\"r\"\r\nWWW-Authenticate: "
                    "Digest realm=\"r\", nonce=\"q\"\r\nContent-Length: 0\r\n\r\n"),
              HTTP_AUTH);
    // Basic comes first and Digest second in that response, so the choice of Digest doesn't depend
    // on its being the first header.
    EXPECT_EQ(auth_status, 2);
    EXPECT_STREQ(digest_auth.nonce, "q");
}
