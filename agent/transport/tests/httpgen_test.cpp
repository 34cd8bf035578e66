// The text of the agent's requests: header order, cookies, authorization,
// Content-Length, the fault replacement of an envelope that does not fit,
// and the empty POST.
#include "runtime/agent_conf.h"
#include "runtime/global_res.h"
#include "session/soapgen.h"
#include "transport/auth.h"
#include "transport/comm.h"
#include "transport/httparser.h"
#include "transport/httpgen.h"

#include "testdir.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace
{

// Builds requests from an mxml tree or from finished text and compares the result with literal
// expectations. The builder takes much of its input from globals, so the fixture writes a known
// agent.conf and resets the cookie, authorization and mode state first. A test then sets those
// globals itself or feeds a response through parse_http_header, puts a tree on xmlroot and calls
// save. That call uses the tree up, so a further request needs a new one. The resend tests start
// from request text instead and need no tree for the second sending.
const char HEAD[] = "POST /cwmp HTTP/1.1\r\n"
                    "Host:127.0.0.1\r\n"
                    "User-Agent:TR069_AGENT/1.0\r\n"
                    "Content-Length:%s\r\n"
                    "Connection:keep-alive\r\n"
                    "Content-Type:text/xml; charset=utf-8\r\n"
                    "SOAPAction:\r\n";

// Takes the length as text, so that CNT_LEN_PLACEHOLDER can be put in as well as digits. The blank
// line that ends the headers is left to the caller, which leaves room for a Cookie line before it.
std::string head(const std::string &len)
{
    // The filled template stays below 200 characters, so snprintf cuts nothing off.
    char buf[512];
    snprintf(buf, sizeof(buf), HEAD, len.c_str());
    return buf;
}

class HttpGen : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        install_soap_writer();
        snprintf(agent_conf_path, PATH_BUF, "%sagent.conf", dir_.path().c_str());
        agent_conf rec;
        memset(&rec, 0, sizeof(rec));
        COPY_FIELD(rec.username, "cpe");
        COPY_FIELD(rec.password, "pw");
        ASSERT_EQ(set_agent_conf(&rec), 0);
        clear_session_cookies();
        cookie_version = 0;
        auth_status = 0;
        conn_mode_flag = 0;
        configured_mode_flag = 0;
        nonce_count = 0;
        have_soap_head = 0;
        header_id_val[0] = '\0';
        buf_.assign(HTTP_SEND_BUF_SIZE, '\x7f');
    }
    void TearDown() override
    {
        conn_mode_flag = 0;
        configured_mode_flag = 0;
        if (xmlroot)
            mxmlDelete(xmlroot);
        xmlroot = nullptr;
    }
    // A GetRPCMethods request tree on xmlroot.
    mxml_node_t *tree(const char *method = "GetRPCMethods")
    {
        gen_xml_header();
        gen_soap_frame(method);
        return xmlroot;
    }
    std::string save(mxml_node_t *t, const char *path = "/cwmp", size_t size = HTTP_SEND_BUF_SIZE)
    {
        int n = save_to_sendbuf(t, buf_.data(), size, path, "127.0.0.1");
        if (n < 0)
            return "<failed>";
        EXPECT_EQ(static_cast<size_t>(n), strlen(buf_.data()));
        return std::string(buf_.data(), static_cast<size_t>(n));
    }
    static std::string body_of(const std::string &req)
    {
        size_t p = req.find("\r\n\r\n");
        return p == std::string::npos ? "" : req.substr(p + 4);
    }
    static std::string headers_of(const std::string &req)
    {
        size_t p = req.find("\r\n\r\n");
        return req.substr(0, p + 2);
    }
    void cookie_response(const std::string &lines)
    {
        std::string r = "HTTP/1.1 200 OK\r\n" + lines + "Content-Length: 0\r\n\r\n";
        parse_http_header(r.c_str(), "/cwmp");
    }
    TempDir dir_;
    std::vector<char> buf_;
};

TEST_F(HttpGen, SoapRequestHasTheHeaderLinesInOrderAndTheExactLength)
{
    // These two globals produce the SOAP header with its cwmp:ID; the fixture leaves them off.
    have_soap_head = 1;
    COPY_FIELD(header_id_val, "1234");
    std::string req = save(tree());
    std::string body = body_of(req);
    // Comparing the whole text also rules out an extra header line, which a search for single
    // lines would miss.
    EXPECT_EQ(req, head(std::to_string(body.size())) + "\r\n" + body);
    EXPECT_EQ(body,
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\" "
              "xmlns:SOAP-ENC=\"http://schemas.xmlsoap.org/soap/encoding/\" "
              "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
              "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" "
              "xmlns:cwmp=\"urn:dslforum-org:cwmp-1-0\">"
              "<SOAP-ENV:Header><cwmp:ID SOAP-ENV:mustUnderstand=\"1\">1234</cwmp:ID>"
              "</SOAP-ENV:Header>"
              "<SOAP-ENV:Body SOAP-ENV:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">"
              "<cwmp:GetRPCMethods /></SOAP-ENV:Body></SOAP-ENV:Envelope>\n");
    EXPECT_EQ(xmlroot, nullptr) << "the tree is deleted and xmlroot cleared";
}

TEST_F(HttpGen, ContentLengthIsRewrittenWithoutBlanksForEveryDigitCount)
{
    // The lengths run from one digit to seven, the width of the placeholder. For 42, two digits
    // replace seven blanks and the rest of the text moves five bytes to the left; for 1234567
    // nothing moves.
    for (int len : {0, 7, 42, 1234, 99999, 1234567}) {
        std::string text = head(CNT_LEN_PLACEHOLDER) + "\r\n" + std::string(len, 'b');
        std::vector<char> t(text.begin(), text.end());
        t.push_back('\0');
        ASSERT_EQ(revise_http_cnt_len(t.data(), len), 0);
        EXPECT_EQ(std::string(t.data()),
                  head(std::to_string(len)) + "\r\n" + std::string(len, 'b'));
    }
    // The length here is already a digit, so there is no placeholder to rewrite and the call must
    // report that.
    char none[] = "POST / HTTP/1.1\r\nContent-Length:0\r\n\r\n";
    EXPECT_EQ(revise_http_cnt_len(none, 0), -1);
}

TEST_F(HttpGen, RequestWithoutEnvelopeHasLengthZeroAndNoBody)
{
    // Without gen_soap_frame the tree holds no envelope. The XML declaration alone does not count
    // as a body and is not sent.
    gen_xml_header();
    EXPECT_EQ(save(xmlroot), head("0") + "\r\n");
    EXPECT_EQ(xmlroot, nullptr);
}

TEST_F(HttpGen, RootPathGivesTheShortRequestLine)
{
    std::string req = save(tree(), "/");
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(req.rfind("POST / HTTP/1.1\r\nHost:127.0.0.1\r\n", 0), 0u) << req;
}

TEST_F(HttpGen, CookieLines)
{
    // The expected line follows from the response: in the fourth case a comma separates two
    // cookies, the version is written once at the front, and each cookie is followed by the
    // attributes it brought, so b=2 stands alone at the end.
    struct {
        const char *name;
        std::string response_headers;
        std::string lines;
    } const cases[] = {
        {"Set-Cookie cookies", "Set-Cookie: a=1;Path=/\r\nSet-Cookie: b=2;Path=/\r\n",
         "Cookie: a=1; b=2\r\n"},
        {"Set-Cookie without attributes", "Set-Cookie: session=0123abcd\r\n",
         "Cookie: session=0123abcd\r\n"},
        {"Set-Cookie2 with version and path", "Set-Cookie2: a=1;Version=1;Path=/acs\r\n",
         "Cookie: $Version=\"1\";a=1;$Path=/acs\r\n"},
        {"Set-Cookie2 with path, domain and port",
         "Set-Cookie2: a=1;Version=1;Path=/p;Domain=d;Port=7547, b=2;Version=1\r\n",
         "Cookie: $Version=\"1\";a=1;$Path=/p;$Domain=d;$Port=7547;b=2\r\n"},
        {"a refused Set-Cookie gives no empty Cookie line", "Set-Cookie: Path=1\r\n", ""},
        {"no cookie header, no cookie line", "Server: acs\r\n", ""},
    };
    for (const auto &c : cases) {
        // Cookies of the previous case would otherwise be sent along with this one.
        SetUp();
        cookie_response(c.response_headers);
        // The flag is raised although no cookie is stored, so the builder has to look at the
        // cookies themselves before it writes a line.
        if (std::string(c.name).find("refused") != std::string::npos)
            set_cookie = 1; // as after an earlier accepted Set-Cookie
        std::string req = save(tree());
        std::string h = headers_of(req);
        // The full header block is compared, which places the Cookie line directly after
        // SOAPAction.
        EXPECT_EQ(h, head(std::to_string(body_of(req).size())) + c.lines) << c.name;
        TearDown();
    }
}

TEST_F(HttpGen, TwentyCookiesAreSentInOrder)
{
    // Each cookie arrives in a response of its own, so this also shows that later responses add to
    // the stored cookies and do not replace them.
    for (int i = 0; i < MAX_COOKIE_NUM; i++)
        cookie_response("Set-Cookie: c" + std::to_string(i) + "=" + std::to_string(i) +
                        ";Path=/\r\n");
    std::string want = "Cookie: ";
    // The separator goes before each cookie but the first: "c0=0; c1=1; c2=2".
    for (int i = 0; i < MAX_COOKIE_NUM; i++)
        want += (i ? "; c" : "c") + std::to_string(i) + "=" + std::to_string(i);
    std::string req = save(tree());
    // The CRLF in the search text shows that nothing follows the last cookie, not even a
    // separator.
    EXPECT_NE(req.find(want + "\r\n"), std::string::npos) << req;
}

TEST_F(HttpGen, DigestRequestsCountNcAndCarryTheCredentialsOfAgentConf)
{
    std::string challenge = "HTTP/1.1 401 U\r\nWWW-Authenticate: Digest realm=\"r\", "
                            "nonce=\"n\", qop=\"auth\", algorithm=\"md5-sess\"\r\n"
                            "Content-Length: 0\r\n\r\n";
    // The return value 1 reports the challenge; its realm, nonce and algorithm are kept for the
    // requests that follow.
    ASSERT_EQ(parse_http_header(challenge.c_str(), "/cwmp"), 1);
    std::string req;
    // SetUp put the counter at 0, so three builds on one nonce use 1, 2 and 3, and the request
    // kept is the third.
    for (int i = 0; i < 3; i++)
        req = save(tree());
    size_t at = req.find("Authorization: Digest ");
    ASSERT_NE(at, std::string::npos) << req;
    std::string line = req.substr(at, req.find("\r\n", at) - at);
    EXPECT_EQ(req.compare(at + line.size(), 4, "\r\n\r\n"), 0) << "last header line";
    EXPECT_NE(line.find("nc=00000003"), std::string::npos) << line;
    EXPECT_NE(line.find("username=\"cpe\""), std::string::npos);
    // An MD5-sess challenge is answered as MD5-sess: the named algorithm is
    // the one computed.
    EXPECT_NE(line.find("algorithm=\"md5-sess\""), std::string::npos) << line;
    // The nonce and client nonce of the request just built are read from this copy, so the
    // expected response can be computed independently.
    digest_auth_rec check = digest_auth;
    COPY_FIELD(check.username, "cpe");
    COPY_FIELD(check.password, "pw");
    HASHHEX ha1, want;
    // With qop "auth" the entity hash is no part of the response; the parameter just has to be
    // filled.
    HASHHEX entity = {};
    // The session variant mixes both nonces into HA1. The second call then has to use the same
    // count, method and path as the request, or the digests differ.
    DigestCalcHA1("MD5-sess", "cpe", "r", "pw", check.nonce, check.cnonce, ha1);
    DigestCalcResponse(ha1, check.nonce, "00000003", check.cnonce, "auth", "POST", "/cwmp", entity,
                       want);
    EXPECT_NE(line.find(std::string("response=\"") + want + "\""), std::string::npos) << line;
    EXPECT_NE(line.find("uri=\"/cwmp\""), std::string::npos);
    EXPECT_EQ(req.find("pw"), std::string::npos) << "no clear password";
    EXPECT_STREQ(digest_auth.password, "") << "password wiped after use";
    // The line sits right before the blank line, after the header lines.
    EXPECT_EQ(headers_of(req).rfind(head(std::to_string(body_of(req).size())), 0), 0u);
}

TEST_F(HttpGen, NcIsTheLowSixteenBitsOfTheCounter)
{
    // Digest is switched on directly, without a challenge.
    auth_status = 2;
    // The build raises the counter to 0x10000, whose low sixteen bits are zero.
    nonce_count = 0xffff;
    std::string req = save(tree());
    EXPECT_NE(req.find("nc=00000000,"), std::string::npos) << req;
}

TEST_F(HttpGen, BasicRequestCarriesTheEncodedCredentialsOverHttpsOnly)
{
    auth_status = 1;
    conn_mode_flag = 1;
    configured_mode_flag = 1;
    std::string req = save(tree());
    EXPECT_NE(req.find("SOAPAction:\r\nAuthorization: Basic Y3BlOnB3\r\n\r\n"), std::string::npos)
        << req;
    // However the record came to say Basic, plain HTTP never carries it.
    conn_mode_flag = 0;
    configured_mode_flag = 0;
    req = save(tree());
    EXPECT_EQ(req.find("Authorization"), std::string::npos) << req;
}

// The tree is released on every way out, a failure included: the handler
// has given it up before the call.
TEST_F(HttpGen, AuthorizationThatCannotBeBuiltFailsAndReleasesTheTree)
{
    struct {
        const char *what;
        int status;
        bool missing_conf;
        std::string user;
    } const cases[] = {
        {"unreadable agent.conf", 2, true, "cpe"},
        {"Basic credentials too long", 1, false, std::string(200, 'u')},
    };
    for (const auto &c : cases) {
        agent_conf rec;
        memset(&rec, 0, sizeof(rec));
        COPY_FIELD(rec.username, c.user.c_str());
        COPY_FIELD(rec.password, "pw");
        ASSERT_EQ(set_agent_conf(&rec), 0);
        if (c.missing_conf)
            snprintf(agent_conf_path, PATH_BUF, "%smissing/agent.conf", dir_.path().c_str());
        auth_status = c.status;
        conn_mode_flag = 1;
        configured_mode_flag = 1; /* Basic is built over https only */
        mxml_node_t *t = tree();
        ASSERT_EQ(xmlroot, t);
        EXPECT_EQ(save(t), "<failed>") << c.what;
        EXPECT_EQ(xmlroot, nullptr) << c.what << ": the tree was not released";
        xmlroot = nullptr; /* not deleted twice by TearDown */
        snprintf(agent_conf_path, PATH_BUF, "%sagent.conf", dir_.path().c_str());
    }
}

TEST_F(HttpGen, EnvelopeThatDoesNotFitIsReplacedByFault9004)
{
    have_soap_head = 1;
    COPY_FIELD(header_id_val, "big-1");
    // The second size is below the real buffer size, which shows that the limit passed in decides
    // and not the buffer behind it.
    for (size_t size : {size_t(HTTP_SEND_BUF_SIZE), size_t(4000)}) {
        mxml_node_t *m = tree("GetParameterValuesResponse");
        mxml_node_t *list = mxmlNewElement(m, "ParameterList");
        std::string value(size, 'v'); // alone larger than the space
        mxmlNewText(mxmlNewElement(list, "Value"), 0, value.c_str());
        std::string req = save(xmlroot, "/cwmp", size);
        std::string body = body_of(req);
        // Strictly less, because the terminating zero needs a byte too.
        EXPECT_LT(req.size(), size);
        EXPECT_NE(req.find("Content-Length:" + std::to_string(body.size()) + "\r\n"),
                  std::string::npos);
        EXPECT_NE(body.find("<FaultCode>9004</FaultCode>"), std::string::npos) << body;
        EXPECT_NE(body.find("<FaultString>Resources exceeded</FaultString>"), std::string::npos);
        // The fault carries the ID of the envelope it replaces.
        EXPECT_NE(body.find(">big-1</cwmp:ID>"), std::string::npos);
        EXPECT_EQ(body.find("ParameterList"), std::string::npos);
        EXPECT_EQ(xmlroot, nullptr);
    }
}

TEST_F(HttpGen, EnvelopeThatExactlyFillsTheSpaceIsKept)
{
    // The envelope is placed while the length is still seven blanks, so it
    // needs the finished request, its zero and the blanks the digits did not
    // take; one byte less and it is replaced.
    auto big = [this] {
        // Each save uses up its tree, so the three calls below each build the same one again.
        mxml_node_t *m = tree("GetRPCMethodsResponse");
        mxmlNewText(mxmlNewElement(m, "string"), 0, std::string(1000, 's').c_str());
        return xmlroot;
    };
    std::string whole = save(big());
    // The body has four digits of length here, so three of the seven blanks stay unused, and with
    // the zero the need is the finished size plus 4.
    size_t need = whole.size() + 1 + 7 - std::to_string(body_of(whole).size()).size();
    EXPECT_EQ(save(big(), "/cwmp", need), whole);
    std::string cut = save(big(), "/cwmp", need - 1);
    EXPECT_NE(cut.find("<FaultCode>9004</FaultCode>"), std::string::npos) << cut;
}

TEST_F(HttpGen, NoSpaceEvenForTheFaultFailsWithoutWritingPastTheBuffer)
{
    // Room for the headers but not for any envelope.
    std::string headers = head("0") + "\r\n";
    // Fifty bytes after the headers are too few even for the fault envelope, so the replacement
    // fails as well.
    size_t size = headers.size() + 50;
    // Sixteen marked bytes lie behind the size told to the builder; a changed one shows a write
    // past the limit.
    std::vector<char> small(size + 16, '#');
    EXPECT_EQ(save_to_sendbuf(tree(), small.data(), size, "/cwmp", "127.0.0.1"), -1);
    for (size_t i = size; i < small.size(); i++)
        ASSERT_EQ(small[i], '#') << "written past the buffer at " << i;
    EXPECT_EQ(xmlroot, nullptr);
    // And a buffer too small for the header lines themselves.
    EXPECT_EQ(save_to_sendbuf(tree(), small.data(), 40, "/cwmp", "127.0.0.1"), -1);
    EXPECT_EQ(xmlroot, nullptr);
}

TEST_F(HttpGen, EmptyPost)
{
    char buf[512];
    // The function takes no tree. Its text has no SOAPAction line and a plain text content type,
    // so head() cannot serve as the expectation.
    ASSERT_GT(gen_empty_post(buf, sizeof(buf), "/cwmp", "10.0.0.1"), 0);
    EXPECT_STREQ(buf, "POST /cwmp HTTP/1.1\r\n"
                      "Host:10.0.0.1\r\n"
                      "User-Agent:TR069_AGENT/1.0\r\n"
                      "Content-Length:0\r\n"
                      "Connection:keep-alive\r\n"
                      "Content-Type: text/plain; charset=utf-8\r\n"
                      "\r\n");
    // Even with cookies and a challenge the empty POST carries neither.
    auth_status = 2;
    have_cookie_flag = 1;
    ASSERT_GT(gen_empty_post(buf, sizeof(buf), "/cwmp", "10.0.0.1"), 0);
    EXPECT_EQ(std::string(buf).find("Cookie"), std::string::npos);
    EXPECT_EQ(std::string(buf).find("Authorization"), std::string::npos);
    // The request line alone takes 21 bytes with its CRLF.
    EXPECT_EQ(gen_empty_post(buf, 20, "/cwmp", "10.0.0.1"), -1);
}

} // namespace

// The answer to a challenge is the same request with a fresh Authorization
// line (and the cookies the challenge set); the nonce count restarts with a
// new nonce and grows with each use of it.
TEST_F(HttpGen, ChallengedRequestIsSentAgainWithAuthorization)
{
    // The fixture left authorization off, so this is the request as it goes out before a
    // challenge.
    std::string first = save(tree());
    ASSERT_EQ(first.find("Authorization"), std::string::npos);
    std::string challenge = "HTTP/1.1 401 U\r\nSet-Cookie: lb=7\r\nWWW-Authenticate: Digest "
                            "realm=\"r\", nonce=\"n1\", qop=\"auth\"\r\nContent-Length: 0\r\n\r\n";
    ASSERT_EQ(parse_http_header(challenge.c_str(), "/cwmp"), 1);
    nonce_count = 0; // what the session does with a new challenge
    std::vector<char> out(HTTP_SEND_BUF_SIZE);
    int n = resend_with_auth(first.c_str(), out.data(), out.size());
    ASSERT_GT(n, 0);
    // The text is copied because the next call reads it while writing into the same output buffer.
    std::string again(out.data(), static_cast<size_t>(n));
    EXPECT_EQ(body_of(again), body_of(first)) << "the same request";
    EXPECT_NE(again.find("Cookie: lb=7\r\n"), std::string::npos) << again;
    EXPECT_NE(again.find("nonce=\"n1\""), std::string::npos) << again;
    EXPECT_NE(again.find("nc=00000001"), std::string::npos) << again;
    // Sent again (a new connection after a silent close): one Authorization
    // line, the count goes on.
    n = resend_with_auth(again.c_str(), out.data(), out.size());
    ASSERT_GT(n, 0);
    std::string third(out.data(), static_cast<size_t>(n));
    EXPECT_NE(third.find("nc=00000002"), std::string::npos) << third;
    // First and last occurrence at one position mean the old line was replaced and not joined by a
    // second one.
    EXPECT_EQ(third.find("Authorization"), third.rfind("Authorization"));
    EXPECT_EQ(third.find("Cookie:"), third.rfind("Cookie:"));
    // The blank line and body must be the very end of the text, with nothing left over behind
    // them.
    EXPECT_EQ(third.rfind("\r\n\r\n" + body_of(first)), third.size() - body_of(first).size() - 4);
    // Without a blank line there is no place where the headers end, so the call refuses the text.
    EXPECT_EQ(resend_with_auth("no header end", out.data(), out.size()), -1);
}

// A request the ACS redirected goes again with the new path and Host, the
// body unchanged; the old host's cookies (cleared by the session for
// another place) and its Authorization do not go with it. To the same host
// both stay.
TEST_F(HttpGen, RedirectedRequestTakesTheNewPlaceAndNothingOfTheOldHost)
{
    // The fixture does not reset this global, so the test clears it again at its end.
    snprintf(http_host, sizeof(http_host), "acs.example");
    std::string challenge = "HTTP/1.1 401 U\r\nSet-Cookie: lb=7\r\nWWW-Authenticate: Digest "
                            "realm=\"r\", nonce=\"n1\", qop=\"auth\"\r\nContent-Length: 0\r\n\r\n";
    ASSERT_EQ(parse_http_header(challenge.c_str(), "/cwmp"), 1);
    // Built after the challenge, so the text already holds both lines whose fate is tested below.
    std::string first = save(tree());
    ASSERT_NE(first.find("Authorization: Digest"), std::string::npos) << first;
    ASSERT_NE(first.find("Cookie: lb=7"), std::string::npos) << first;
    std::vector<char> out(HTTP_SEND_BUF_SIZE);

    // Same host, another path: cookie and credentials stay.
    int n = resend_to(first.c_str(), "/other?x=1", nullptr, out.data(), out.size());
    ASSERT_GT(n, 0);
    std::string same(out.data(), static_cast<size_t>(n));
    EXPECT_EQ(same.rfind("POST /other?x=1 HTTP/1.1\r\nHost:127.0.0.1\r\n", 0), 0u) << same;
    EXPECT_NE(same.find("Cookie: lb=7"), std::string::npos) << same;
    EXPECT_NE(same.find("Authorization: Digest"), std::string::npos) << same;
    EXPECT_EQ(body_of(same), body_of(first));

    // Another host: neither.
    snprintf(http_host, sizeof(http_host), "[::1]:8080");
    clear_session_cookies();
    n = resend_to(first.c_str(), "/acs", "[::1]:8080", out.data(), out.size());
    ASSERT_GT(n, 0);
    std::string moved(out.data(), static_cast<size_t>(n));
    // User-Agent follows the new Host directly, so the old Host line was replaced and not kept
    // beside it.
    EXPECT_EQ(moved.rfind("POST /acs HTTP/1.1\r\nHost:[::1]:8080\r\nUser-Agent:", 0), 0u) << moved;
    EXPECT_EQ(moved.find("Cookie"), std::string::npos) << moved;
    EXPECT_EQ(moved.find("Authorization"), std::string::npos) << moved;
    EXPECT_EQ(body_of(moved), body_of(first));
    EXPECT_NE(moved.find("Content-Length:" + std::to_string(body_of(first).size())),
              std::string::npos);
    // A request line without its version is not rewritten into something.
    EXPECT_EQ(resend_to("POST\r\nHost:a\r\n\r\n", "/x", nullptr, out.data(), out.size()), -1);
    EXPECT_EQ(resend_to(first.c_str(), "/acs", "h", out.data(), 40), -1) << "does not fit";
    http_host[0] = '\0';
}
