// Basic and Digest authorization lines: the RFC 2617 computation, the line
// layout, and acceptance by a real lighttpd configured for Digest and Basic
// (started on a free loopback port in a temporary directory).
#include "runtime/agent_conf.h"
#include "runtime/global_res.h"
#include "transport/auth.h"
#include "transport/comm.h"
#include "transport/httparser.h"
#include "transport/httpgen.h"
#include "session/soapgen.h"

#include "testdir.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace
{

std::string md5hex(const std::string &s)
{
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(s.data(), s.size(), d, &n, EVP_md5(), nullptr);
    static const char x[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < n; i++) {
        out += x[d[i] >> 4];
        out += x[d[i] & 15];
    }
    return out;
}

// The value of name=value or name="value" in a header line.
std::string field(const std::string &line, const std::string &name)
{
    size_t p = line.find(" " + name + "=");
    if (p == std::string::npos)
        return "<absent>";
    p += name.size() + 2;
    if (p < line.size() && line[p] == '"')
        p++;
    size_t e = line.find_first_of("\",", p);
    return line.substr(p, e == std::string::npos ? std::string::npos : e - p);
}

bool lower_hex32(const std::string &s)
{
    return s.size() == 32 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

digest_auth_rec rfc2617_record()
{
    digest_auth_rec r;
    memset(&r, 0, sizeof(r));
    COPY_FIELD(r.username, "Mufasa");
    COPY_FIELD(r.realm, "testrealm@host.com");
    COPY_FIELD(r.password, "Circle Of Life");
    COPY_FIELD(r.nonce, "dcd98b7102dd2f0e8b11d0f600bfb0c093");
    COPY_FIELD(r.uri, "/dir/index.html");
    COPY_FIELD(r.qop, "auth");
    COPY_FIELD(r.nc, "00000001");
    COPY_FIELD(r.cnonce, "0a4f113b");
    COPY_FIELD(r.method, "GET");
    COPY_FIELD(r.opaque, "5ccc069c403ebaf9f0171e9517f40e41");
    return r;
}

TEST(Digest, Rfc2617ExampleResponseAndLineLayout)
{
    digest_auth_rec r = rfc2617_record();
    char line[AUTH_LINE_SIZE];
    ASSERT_EQ(get_digest_auth_info(&r, line, sizeof(line)), 0);
    EXPECT_STREQ(line, "Authorization: Digest username=\"Mufasa\", realm=\"testrealm@host.com\", "
                       "qop=\"auth\", algorithm=\"\", uri=\"/dir/index.html\", "
                       "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", nc=00000001, "
                       "cnonce=\"0a4f113b\", response=\"6629fae49393a05397450978507c4ef1\", "
                       "opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"");
}

TEST(Digest, WithoutQopTheResponseUsesHa1NonceHa2AndTheLineKeepsEveryAttribute)
{
    digest_auth_rec r = rfc2617_record();
    r.qop[0] = '\0';
    r.opaque[0] = '\0';
    char line[AUTH_LINE_SIZE];
    ASSERT_EQ(get_digest_auth_info(&r, line, sizeof(line)), 0);
    std::string ha1 = md5hex("Mufasa:testrealm@host.com:Circle Of Life");
    std::string ha2 = md5hex("GET:/dir/index.html");
    EXPECT_EQ(field(line, "response"), md5hex(ha1 + ":dcd98b7102dd2f0e8b11d0f600bfb0c093:" + ha2));
    std::string s = line;
    EXPECT_NE(s.find("qop=\"\""), std::string::npos);
    EXPECT_NE(s.find("opaque=\"\""), std::string::npos);
    EXPECT_NE(s.find("nc=00000001"), std::string::npos);
    EXPECT_NE(s.find("cnonce=\"0a4f113b\""), std::string::npos);
}

TEST(Digest, Md5SessAndAuthIntFollowTheReferenceAlgorithm)
{
    HASHHEX ha1, resp, entity;
    memset(entity, 0, sizeof(entity));
    DigestCalcHA1("md5-sess", "u", "r", "p", "n", "c", ha1);
    // HA1 = MD5(raw MD5(u:r:p) ":" nonce ":" cnonce)
    unsigned char raw[16];
    unsigned int n = 0;
    EVP_Digest("u:r:p", 5, raw, &n, EVP_md5(), nullptr);
    EXPECT_EQ(std::string(ha1), md5hex(std::string(reinterpret_cast<char *>(raw), 16) + ":n:c"));
    DigestCalcResponse(ha1, "n", "00000002", "c", "auth-int", "POST", "/x", entity, resp);
    std::string ha2 = md5hex("POST:/x:" + std::string(32, '\0'));
    EXPECT_EQ(std::string(resp), md5hex(std::string(ha1) + ":n:00000002:c:auth-int:" + ha2));
}

TEST(Digest, LineThatDoesNotFitIsRefusedNotCut)
{
    digest_auth_rec r = rfc2617_record();
    char line[64];
    EXPECT_EQ(get_digest_auth_info(&r, line, sizeof(line)), -1);
    EXPECT_STREQ(line, "");
}

TEST(Basic, LineIsBase64OfUserColonPassword)
{
    char line[256];
    ASSERT_EQ(get_basic_auth_info(line, sizeof(line), "Aladdin", "open sesame"), 0);
    EXPECT_STREQ(line, "Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
}

TEST(Basic, CredentialsLongerThanTheEncodedSpaceAreRefused)
{
    char line[512];
    std::string user(46, 'u'), pass(46, 'p'); // 93 characters with the colon
    EXPECT_EQ(get_basic_auth_info(line, sizeof(line), user.c_str(), pass.c_str()), 0);
    pass += 'p';
    EXPECT_EQ(get_basic_auth_info(line, sizeof(line), user.c_str(), pass.c_str()), -1);
}

TEST(ClientNonce, ThirtyTwoLowerHexDigitsAndFreshEachTime)
{
    HASHHEX a, b;
    gen_cnonce(a);
    gen_cnonce(b);
    EXPECT_TRUE(lower_hex32(a));
    EXPECT_STRNE(a, b);
}

// ---- a real server ------------------------------------------------------

int free_port()
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr *>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
    close(s);
    return ntohs(a.sin_port);
}

int connect_to(int port)
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0) {
        close(s);
        return -1;
    }
    return s;
}

// One request, one complete response (headers plus Content-Length body),
// at most 5 seconds.
std::string round_trip(int port, const std::string &request)
{
    int s = connect_to(port);
    if (s < 0)
        return "";
    if (send(s, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size())) {
        close(s);
        return "";
    }
    std::string resp;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < until) {
        pollfd pf{s, POLLIN, 0};
        if (poll(&pf, 1, 200) <= 0)
            continue;
        char buf[4096];
        ssize_t n = recv(s, buf, sizeof(buf), 0);
        if (n <= 0)
            break;
        resp.append(buf, static_cast<size_t>(n));
        size_t end = resp.find("\r\n\r\n");
        if (end != std::string::npos) {
            std::string head = resp.substr(0, end);
            long want = 0;
            for (size_t l = 0; l < head.size(); l = head.find('\n', l) + 1) {
                if (strncasecmp(head.c_str() + l, "Content-Length:", 15) == 0)
                    want = atol(head.c_str() + l + 15);
                if (head.find('\n', l) == std::string::npos)
                    break;
            }
            if (resp.size() >= end + 4 + static_cast<size_t>(want))
                break;
        }
    }
    close(s);
    return resp;
}

int status_of(const std::string &resp)
{
    return resp.size() > 12 ? atoi(resp.c_str() + 9) : -1;
}

class LighttpdAuth : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        install_soap_writer();
        std::string www = dir_.sub("www");
        dir_.sub("www/acs");
        dir_.sub("www/basic");
        write_file(www + "acs/index.html", "acs\n");
        write_file(www + "basic/index.html", "basic\n");
        // htdigest's format: user:realm:MD5(user:realm:password).
        write_file(dir_.path() + "htdigest",
                   "acs:orvane:" + md5hex("acs:orvane:" + password_) + "\n");
        port_ = free_port();
        std::string conf =
            "server.document-root = \"" + www + "\"\n" + "server.port = " + std::to_string(port_) +
            "\n" +
            "server.bind = \"127.0.0.1\"\n"
            "server.modules = (\"mod_auth\", \"mod_authn_file\")\n"
            "server.errorlog = \"" +
            dir_.path() +
            "error.log\"\n"
            "auth.backend = \"htdigest\"\n"
            "auth.backend.htdigest.userfile = \"" +
            dir_.path() +
            "htdigest\"\n"
            "auth.require = ( \"/acs/\" => (\"method\" => \"digest\", \"realm\" => \"orvane\", "
            "\"require\" => \"valid-user\"),\n"
            "  \"/basic/\" => (\"method\" => \"basic\", \"realm\" => \"orvane\", "
            "\"require\" => \"valid-user\") )\n";
        write_file(dir_.path() + "lighttpd.conf", conf);
        pid_ = fork();
        if (pid_ == 0) {
            execlp("lighttpd", "lighttpd", "-D", "-f", (dir_.path() + "lighttpd.conf").c_str(),
                   static_cast<char *>(nullptr));
            _exit(127);
        }
        ASSERT_GT(pid_, 0);
        for (int i = 0; i < 100; i++) {
            int s = connect_to(port_);
            if (s >= 0) {
                close(s);
                up_ = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ASSERT_TRUE(up_) << "lighttpd did not come up: " << read_file(dir_.path() + "error.log");

        snprintf(agent_conf_path, PATH_BUF, "%sagent.conf", dir_.path().c_str());
        set_credentials("acs", password_);
        auth_status = 0;
        nonce_count = 0;
        clear_session_cookies();
        have_soap_head = 0;
    }
    void TearDown() override
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    void set_credentials(const std::string &user, const std::string &pass)
    {
        agent_conf rec;
        memset(&rec, 0, sizeof(rec));
        COPY_FIELD(rec.url, "http://127.0.0.1/acs/index.html");
        COPY_FIELD(rec.username, user.c_str());
        COPY_FIELD(rec.password, pass.c_str());
        ASSERT_EQ(set_agent_conf(&rec), 0);
    }
    // The agent's own SOAP POST for a small envelope, as the session sends it.
    std::string agent_post(const char *path)
    {
        std::vector<char> buf(HTTP_SEND_BUF_SIZE);
        gen_xml_header();
        gen_soap_frame("Inform");
        int n = save_to_sendbuf(xmlroot, buf.data(), buf.size(), path, "127.0.0.1");
        EXPECT_GT(n, 0);
        return n > 0 ? std::string(buf.data(), static_cast<size_t>(n)) : "";
    }
    TempDir dir_;
    std::string password_ = "s3cret";
    int port_ = 0;
    pid_t pid_ = -1;
    bool up_ = false;
};

TEST_F(LighttpdAuth, DigestFromTheChallengeIsAcceptedAndAWrongPasswordRefused)
{
    // No credentials yet: lighttpd challenges, the parser records it.
    std::string r = round_trip(port_, agent_post("/acs/index.html"));
    ASSERT_EQ(status_of(r), 401) << r;
    ASSERT_EQ(parse_http_header(r.c_str(), "/acs/index.html"), HTTP_AUTH);
    EXPECT_EQ(auth_status, 2);
    EXPECT_STREQ(digest_auth.realm, "orvane");
    EXPECT_STREQ(digest_auth.qop, "auth");
    EXPECT_STRNE(digest_auth.nonce, "");

    // Two authenticated requests on the same nonce: nc 1 then 2.
    for (const char *nc : {"nc=00000001", "nc=00000002"}) {
        std::string req = agent_post("/acs/index.html");
        EXPECT_NE(req.find(nc), std::string::npos) << req;
        r = round_trip(port_, req);
        EXPECT_EQ(status_of(r), 200) << req << "\n---\n" << r;
    }

    set_credentials("acs", "wrong");
    r = round_trip(port_, agent_post("/acs/index.html"));
    EXPECT_EQ(status_of(r), 401) << r;
}

TEST_F(LighttpdAuth, BasicFromTheChallengeIsAcceptedAndAWrongPasswordRefused)
{
    // On a plain HTTP session the Basic challenge gets no password.
    conn_mode_flag = 0;
    configured_mode_flag = 0;
    std::string r = round_trip(port_, agent_post("/basic/index.html"));
    ASSERT_EQ(status_of(r), 401) << r;
    ASSERT_EQ(parse_http_header(r.c_str(), "/basic/index.html"), HTTP_AUTH);
    EXPECT_EQ(auth_status, 0);
    std::string req = agent_post("/basic/index.html");
    EXPECT_EQ(req.find("Authorization"), std::string::npos) << req;
    r = round_trip(port_, req);
    EXPECT_EQ(status_of(r), 401) << r;

    // On an https session (the mode is what counts here, the bytes go over
    // plain TCP to this lighttpd) the line is one a real server accepts.
    conn_mode_flag = 1;
    configured_mode_flag = 1;
    ASSERT_EQ(parse_http_header(r.c_str(), "/basic/index.html"), HTTP_AUTH);
    EXPECT_EQ(auth_status, 1);

    r = round_trip(port_, agent_post("/basic/index.html"));
    EXPECT_EQ(status_of(r), 200) << r;

    set_credentials("acs", "wrong");
    r = round_trip(port_, agent_post("/basic/index.html"));
    EXPECT_EQ(status_of(r), 401) << r;
    conn_mode_flag = 0;
    configured_mode_flag = 0;
}

} // namespace
