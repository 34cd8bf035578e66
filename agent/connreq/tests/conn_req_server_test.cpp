// The connection request server's answers, request by request, through a
// connected socket pair: what is challenged, what is accepted, what is
// closed without a word, and which requests raise the event.
#include "connreq/conn_req_server.h"

#include "runtime/agent_conf.h"
#include "runtime/global_res.h"
#include "runtime/logger.h"
#include "session/event.h"
#include "transport/auth.h"

#include "testdir.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace
{

const char USER[] = "cr-user";
const char PASS[] = "cr-secret";

struct answer {
    std::string user = USER, pass = PASS, realm = "DigAuth", qop = "auth", algorithm = "MD5";
    std::string uri = "/0", nc = "00000001", cnonce = "0a4f113b";
    std::string header = "Authorization";
};
// A GET of /0 carrying a Digest answer computed for nonce.
std::string authorized(const std::string &nonce, const answer &a = answer())
{
    HASHHEX ha1, resp, entity = "";
    DigestCalcHA1(a.algorithm.c_str(), a.user.c_str(), a.realm.c_str(), a.pass.c_str(),
                  nonce.c_str(), a.cnonce.c_str(), ha1);
    DigestCalcResponse(ha1, nonce.c_str(), a.nc.c_str(), a.cnonce.c_str(), a.qop.c_str(), "GET",
                       a.uri.c_str(), entity, resp);
    return "GET /0 HTTP/1.1\r\nHost: cpe\r\n" + a.header + ": Digest username=\"" + a.user +
           "\", realm=\"" + a.realm + "\", nonce=\"" + nonce + "\", uri=\"" + a.uri +
           "\", algorithm=" + a.algorithm + ", response=\"" + resp + "\", qop=" + a.qop +
           ", nc=" + a.nc + ", cnonce=\"" + a.cnonce + "\"\r\n\r\n";
}

class ConnReqServer : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        snprintf(conf_dir, PATH_BUF, "%s", dir.path().c_str());
        snprintf(agent_conf_path, PATH_BUF, "%sagent.conf", dir.path().c_str());
        agent_conf c = {};
        snprintf(c.conn_username, sizeof(c.conn_username), "%s", USER);
        snprintf(c.conn_password, sizeof(c.conn_password), "%s", PASS);
        ASSERT_EQ(set_agent_conf(&c), 0);
        ASSERT_EQ(init_event_list(), 0);
        ASSERT_EQ(sem_init(&SEM_INFORM, 0, 0), 0);
        crs_reset_nonce();
        crs_nonce_lifetime_s = CRS_NONCE_LIFETIME_S;
    }
    void TearDown() override
    {
        event_record r[16];
        take_events_for_inform(r, 16);
        modify_event_list();
    }

    // Sends request (then closes the sending side when close_after) and
    // returns what the server wrote before closing; rc gets str_process's result.
    std::string exchange(const std::string &request, int *rc = nullptr, bool close_after = true)
    {
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        EXPECT_EQ(write(sv[1], request.data(), request.size()), ssize_t(request.size()));
        if (close_after)
            shutdown(sv[1], SHUT_WR);
        int r = str_process(sv[0]);
        close(sv[0]);
        if (rc)
            *rc = r;
        std::string out;
        char buf[2048];
        ssize_t n;
        while ((n = read(sv[1], buf, sizeof(buf))) > 0)
            out.append(buf, size_t(n));
        close(sv[1]);
        return out;
    }

    static std::string param(const std::string &challenge, const std::string &name)
    {
        size_t p = challenge.find(name + "=\"");
        if (p == std::string::npos)
            return "";
        p += name.size() + 2;
        return challenge.substr(p, challenge.find('"', p) - p);
    }

    std::string challenge()
    {
        std::string r = exchange("GET /0 HTTP/1.1\r\nHost: cpe\r\n\r\n");
        EXPECT_EQ(r.rfind("HTTP/1.1 401 Authorization Required\r\n", 0), 0u) << r;
        return param(r, "nonce");
    }

    int inform_posts()
    {
        int n = 0;
        while (sem_trywait(&SEM_INFORM) == 0)
            n++;
        return n;
    }

    // Lines of the log holding text.
    static size_t count_in_log(const std::string &text)
    {
        std::string log = read_file(log_file_path);
        size_t n = 0;
        for (size_t p = log.find(text); p != std::string::npos; p = log.find(text, p + 1))
            n++;
        return n;
    }
    static void modify_event_list_after_take()
    {
        event_record r[16];
        take_events_for_inform(r, 16);
        modify_event_list();
    }
    static constexpr const char *REFUSED_LINE = "Connection requests are refused until";

    TempDir dir;
};

TEST_F(ConnReqServer, ChallengeThenAcceptanceRaisesTheEventOnce)
{
    int rc = -1;
    std::string r = exchange("GET /0 HTTP/1.1\r\nHost: cpe\r\n\r\n", &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_NE(r.find("WWW-Authenticate: Digest realm=\"DigAuth\", nonce=\""), std::string::npos)
        << r;
    EXPECT_NE(r.find("\", algorithm=MD5, domain=\"/\", qop=\"auth\"\r\n"), std::string::npos) << r;
    EXPECT_NE(r.find("Connection: close\r\n"), std::string::npos);
    std::string nonce = param(r, "nonce");
    ASSERT_EQ(nonce.size(), 63u);
    EXPECT_EQ(
        nonce.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"),
        std::string::npos);
    EXPECT_EQ(count_events(), 0);
    EXPECT_EQ(inform_posts(), 0);
    // Two challenges never share a nonce.
    EXPECT_NE(challenge(), nonce);
    nonce = challenge();

    r = exchange(authorized(nonce), &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(r.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << r;
    EXPECT_NE(r.find("Content-Length: 21\r\n"), std::string::npos);
    EXPECT_EQ(r.substr(r.size() - 21), "Connection Request OK");
    EXPECT_EQ(has_event("6 CONNECTION REQUEST"), 1);
    EXPECT_EQ(inform_posts(), 1);

    // The same answer again is a replay: the nonce is spent.
    r = exchange(authorized(nonce), &rc);
    EXPECT_EQ(r.rfind("HTTP/1.1 401 ", 0), 0u) << r;
    EXPECT_NE(r.find(", stale=true\r\n"), std::string::npos) << r;
    EXPECT_EQ(inform_posts(), 0);
}

TEST_F(ConnReqServer, WrongAnswersAreChallengedAgain)
{
    struct {
        const char *rule;
        void (*spoil)(answer &);
    } cases[] = {
        {"wrong password", [](answer &a) { a.pass = "guess"; }},
        {"user name in another case", [](answer &a) { a.user = "CR-USER"; }},
        {"other user", [](answer &a) { a.user = "admin"; }},
        {"wrong realm", [](answer &a) { a.realm = "acs"; }},
        {"qop other than auth", [](answer &a) { a.qop = "auth-int"; }},
        {"algorithm other than MD5", [](answer &a) { a.algorithm = "MD5-sess"; }},
    };
    for (auto &c : cases) {
        answer a;
        c.spoil(a);
        int rc = -1;
        std::string r = exchange(authorized(challenge(), a), &rc);
        EXPECT_EQ(rc, 0) << c.rule;
        EXPECT_EQ(r.rfind("HTTP/1.1 401 ", 0), 0u) << c.rule << "\n" << r;
        EXPECT_EQ(r.find("stale=true"), std::string::npos) << c.rule;
    }
    EXPECT_EQ(count_events(), 0);
    EXPECT_EQ(inform_posts(), 0);
}

TEST_F(ConnReqServer, OutstandingNoncesAreEachHonouredOnce)
{
    // Another client's challenges between the ACS's challenge and its answer
    // do not spoil the answer.
    std::string older = challenge();
    std::string newer = challenge();
    std::string r = exchange(authorized(older));
    EXPECT_EQ(r.rfind("HTTP/1.1 200 OK", 0), 0u) << "answer for an older nonce\n" << r;
    r = exchange(authorized(newer));
    EXPECT_EQ(r.rfind("HTTP/1.1 200 OK", 0), 0u) << "answer for the newer nonce\n" << r;
    r = exchange(authorized(older));
    EXPECT_EQ(r.rfind("HTTP/1.1 401 ", 0), 0u) << "the older nonce again\n" << r;
    EXPECT_NE(r.find("stale=true"), std::string::npos) << r;
    EXPECT_EQ(inform_posts(), 2);

    // Any number of later challenges leave a nonce good.
    std::string early = challenge();
    for (int i = 0; i < 4 * CRS_NONCES_KEPT; i++)
        challenge();
    r = exchange(authorized(early));
    EXPECT_EQ(r.rfind("HTTP/1.1 200 OK", 0), 0u) << "a nonce before many others\n" << r;
    EXPECT_EQ(inform_posts(), 1);

    // A nonce that is not of our making, one character changed anywhere
    // (time, random part, MAC), is a plain challenge, not a stale one.
    for (size_t at : {size_t(3), size_t(20), size_t(CRS_NONCE_LEN - 1)}) {
        std::string forged = challenge();
        forged[at] = forged[at] == 'A' ? 'B' : 'A';
        r = exchange(authorized(forged));
        EXPECT_EQ(r.rfind("HTTP/1.1 401 ", 0), 0u) << "forged at " << at << "\n" << r;
        EXPECT_EQ(r.find("stale=true"), std::string::npos) << r;
    }
    // A nonce of an earlier start of the server (another key) is none of ours.
    std::string before_restart = challenge();
    crs_reset_nonce();
    r = exchange(authorized(before_restart));
    EXPECT_EQ(r.rfind("HTTP/1.1 401 ", 0), 0u) << "a nonce of before\n" << r;
    EXPECT_EQ(r.find("stale=true"), std::string::npos) << r;

    // Before any challenge an empty nonce is no nonce of ours.
    crs_reset_nonce();
    r = exchange(authorized(""));
    EXPECT_EQ(r.rfind("HTTP/1.1 401 ", 0), 0u) << "empty nonce\n" << r;

    // An expired nonce is stale even when the answer is right.
    crs_nonce_lifetime_s = 0;
    r = exchange(authorized(challenge()));
    EXPECT_EQ(r.rfind("HTTP/1.1 401 ", 0), 0u) << "expired nonce\n" << r;
    EXPECT_NE(r.find("stale=true"), std::string::npos);
    crs_nonce_lifetime_s = CRS_NONCE_LIFETIME_S;
    EXPECT_EQ(inform_posts(), 0);
    modify_event_list_after_take();

    // A header name in lower case and a request that arrives in pieces are fine.
    answer a;
    a.header = "authorization";
    std::string req = authorized(challenge(), a);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    std::thread writer([&] {
        ASSERT_EQ(write(sv[1], req.data(), 20), 20);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ASSERT_EQ(write(sv[1], req.data() + 20, req.size() - 20), ssize_t(req.size() - 20));
    });
    EXPECT_EQ(str_process(sv[0]), 0);
    writer.join();
    char buf[512] = {};
    ASSERT_GT(read(sv[1], buf, sizeof(buf) - 1), 0);
    EXPECT_EQ(std::string(buf).rfind("HTTP/1.1 200 OK", 0), 0u) << buf;
    close(sv[0]);
    close(sv[1]);
    EXPECT_EQ(has_event("6 CONNECTION REQUEST"), 1);
}

TEST_F(ConnReqServer, EmptyCredentialsAcceptNothingAndAreLoggedOnce)
{
    struct {
        const char *rule;
        const char *user, *pass;
    } cases[] = {
        {"no user name", "", PASS},
        {"no password", USER, ""},
        {"neither", "", ""},
    };
    size_t before = count_in_log(REFUSED_LINE);
    for (auto &c : cases) {
        agent_conf conf = {};
        snprintf(conf.conn_username, sizeof(conf.conn_username), "%s", c.user);
        snprintf(conf.conn_password, sizeof(conf.conn_password), "%s", c.pass);
        ASSERT_EQ(set_agent_conf(&conf), 0);
        answer a; // computed with exactly what is configured
        a.user = c.user;
        a.pass = c.pass;
        for (int i = 0; i < 3; i++) {
            std::string r = exchange(authorized(challenge(), a));
            EXPECT_EQ(r.rfind("HTTP/1.1 401 ", 0), 0u) << c.rule << "\n" << r;
        }
    }
    EXPECT_EQ(count_events(), 0);
    EXPECT_EQ(inform_posts(), 0);
    EXPECT_EQ(count_in_log(REFUSED_LINE), before + 1) << "one line while they stay unset";

    // Set again: accepted; unset once more: logged once more.
    agent_conf conf = {};
    snprintf(conf.conn_username, sizeof(conf.conn_username), "%s", USER);
    snprintf(conf.conn_password, sizeof(conf.conn_password), "%s", PASS);
    ASSERT_EQ(set_agent_conf(&conf), 0);
    EXPECT_EQ(exchange(authorized(challenge())).rfind("HTTP/1.1 200 OK", 0), 0u);
    conf.conn_password[0] = '\0';
    ASSERT_EQ(set_agent_conf(&conf), 0);
    EXPECT_EQ(exchange(authorized(challenge())).rfind("HTTP/1.1 401 ", 0), 0u);
    EXPECT_EQ(count_in_log(REFUSED_LINE), before + 2);
}

TEST_F(ConnReqServer, ChallengesPerSourceAddressAreRateLimited)
{
    int lfd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(lfd, 0);
    sockaddr_in la = {};
    la.sin_family = AF_INET;
    la.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(la);
    ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr *>(&la), sizeof(la)), 0);
    ASSERT_EQ(getsockname(lfd, reinterpret_cast<sockaddr *>(&la), &len), 0);
    ASSERT_EQ(listen(lfd, 8), 0);
    // One request from source over a real connection: what came back.
    auto from = [&](const char *source, const std::string &request) {
        int c = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa = {};
        sa.sin_family = AF_INET;
        inet_pton(AF_INET, source, &sa.sin_addr);
        EXPECT_EQ(bind(c, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)), 0);
        EXPECT_EQ(connect(c, reinterpret_cast<sockaddr *>(&la), sizeof(la)), 0);
        EXPECT_EQ(write(c, request.data(), request.size()), ssize_t(request.size()));
        shutdown(c, SHUT_WR);
        int s = accept(lfd, nullptr, nullptr);
        str_process(s);
        close(s);
        std::string out;
        char buf[2048];
        ssize_t n;
        while ((n = read(c, buf, sizeof(buf))) > 0)
            out.append(buf, size_t(n));
        close(c);
        return out;
    };
    const std::string get = "GET /0 HTTP/1.1\r\nHost: cpe\r\n\r\n";
    const int sent = 40;
    size_t lines_before = count_in_log("Connection requests beyond the limits:");
    int answered = 0, busy = 0;
    std::string nonce;
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < sent; i++) {
        std::string r = from("127.0.0.2", get);
        if (r.rfind("HTTP/1.1 401 ", 0) == 0) {
            answered++;
            nonce = param(r, "nonce");
        } else {
            // TR-069: a request beyond the rate the CPE takes is told 503,
            // with no body, and the connection closed.
            busy++;
            EXPECT_EQ(r.substr(0, r.find("\r\n")), "HTTP/1.1 503 Service Unavailable") << r;
            EXPECT_NE(r.find("\r\nContent-Length: 0\r\n"), std::string::npos) << r;
            EXPECT_NE(r.find("\r\nConnection: close\r\n"), std::string::npos) << r;
            EXPECT_EQ(r.substr(r.find("\r\n\r\n") + 4), "") << r;
        }
    }
    EXPECT_EQ(answered + busy, sent) << "every request is answered";
    // The refusals are logged in one line a second, not one a request.
    EXPECT_LE(
        count_in_log("Connection requests beyond the limits:") - lines_before,
        size_t(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()) +
            1);
    double spent = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GE(answered, CRS_CHALLENGE_BURST) << "the burst is served";
    EXPECT_LE(answered, CRS_CHALLENGE_BURST + int(spent * CRS_CHALLENGES_PER_S) + 1)
        << "then no more than the rate (" << spent << " s)";
    // Another source still gets its challenge, and the limited source's
    // right answer is still accepted.
    std::string other = from("127.0.0.3", get);
    EXPECT_EQ(other.rfind("HTTP/1.1 401 ", 0), 0u) << other;
    std::string ok = from("127.0.0.2", authorized(nonce));
    EXPECT_EQ(ok.rfind("HTTP/1.1 200 OK", 0), 0u) << ok;
    // The allowance comes back with time.
    std::this_thread::sleep_for(std::chrono::milliseconds(2 * 1000 / CRS_CHALLENGES_PER_S));
    EXPECT_EQ(from("127.0.0.2", get).rfind("HTTP/1.1 401 ", 0), 0u);
    close(lfd);
}

// A listening socket on 127.0.0.1 whose connections str_process serves one
// at a time, so requests come from real source addresses.
struct LoopbackServer {
    int lfd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in la = {};
    LoopbackServer()
    {
        la.sin_family = AF_INET;
        la.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(la);
        EXPECT_EQ(bind(lfd, reinterpret_cast<sockaddr *>(&la), sizeof(la)), 0);
        EXPECT_EQ(getsockname(lfd, reinterpret_cast<sockaddr *>(&la), &len), 0);
        EXPECT_EQ(listen(lfd, 8), 0);
    }
    ~LoopbackServer() { close(lfd); }
    // One request from source: what came back before the close.
    std::string from(const char *source, const std::string &request)
    {
        int c = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa = {};
        sa.sin_family = AF_INET;
        inet_pton(AF_INET, source, &sa.sin_addr);
        EXPECT_EQ(bind(c, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)), 0);
        EXPECT_EQ(connect(c, reinterpret_cast<sockaddr *>(&la), sizeof(la)), 0);
        EXPECT_EQ(write(c, request.data(), request.size()), ssize_t(request.size()));
        shutdown(c, SHUT_WR);
        int s = accept(lfd, nullptr, nullptr);
        str_process(s);
        close(s);
        std::string out;
        char buf[2048];
        ssize_t n;
        while ((n = read(c, buf, sizeof(buf))) > 0)
            out.append(buf, size_t(n));
        close(c);
        return out;
    }
    std::string status(const char *source, const std::string &request)
    {
        std::string r = from(source, request);
        return r.substr(0, r.find("\r\n"));
    }
};

TEST_F(ConnReqServer, WrongAnswersAreLimitedPerSourceAndOverall)
{
    LoopbackServer srv;
    const std::string UNAVAILABLE = "HTTP/1.1 503 Service Unavailable";
    const std::string CHALLENGED = "HTTP/1.1 401 Authorization Required";
    answer wrong;
    wrong.pass = "guess";
    // One source: its burst of wrong answers is checked (and challenged
    // again), then nothing it answers is checked, a right answer neither.
    std::string nonce = challenge();
    for (int i = 0; i < CRS_FAIL_BURST; i++)
        EXPECT_EQ(srv.status("127.0.0.2", authorized(nonce, wrong)), CHALLENGED) << i;
    std::string busy = srv.from("127.0.0.2", authorized(nonce, wrong));
    EXPECT_EQ(busy.substr(0, busy.find("\r\n")), UNAVAILABLE) << busy;
    EXPECT_NE(busy.find("\r\nRetry-After: "), std::string::npos) << busy;
    EXPECT_NE(busy.find("\r\nConnection: close\r\n"), std::string::npos) << busy;
    EXPECT_EQ(srv.status("127.0.0.2", authorized(nonce)), UNAVAILABLE);
    // Another source is not held up by it.
    EXPECT_EQ(srv.status("127.0.0.3", authorized(nonce)), "HTTP/1.1 200 OK");

    // Many sources, one wrong answer each: once all together have used up
    // theirs, a source that failed gets no more checks, while one that has
    // not failed (the ACS) is still checked and let in.
    for (int i = 0; i < CRS_FAIL_BURST_ALL; i++) {
        std::string src = "127.0.1." + std::to_string(i + 1);
        EXPECT_EQ(srv.status(src.c_str(), authorized(nonce, wrong)), CHALLENGED) << src;
    }
    EXPECT_EQ(srv.status("127.0.1.1", authorized(nonce, wrong)), UNAVAILABLE);
    EXPECT_EQ(srv.status("127.0.0.4", authorized(challenge())), "HTTP/1.1 200 OK");
    EXPECT_EQ(inform_posts(), 2);
    // The allowance comes back with time.
    std::this_thread::sleep_for(std::chrono::milliseconds(CRS_FAIL_REFILL_MS + 200));
    EXPECT_EQ(srv.status("127.0.0.2", authorized(challenge())), "HTTP/1.1 200 OK");
}

TEST_F(ConnReqServer, MalformedRequestsAreClosedWithoutAnswer)
{
    std::string good_auth = authorized(challenge());
    std::string basic = "GET /0 HTTP/1.1\r\nAuthorization: Basic Y3ItdXNlcjpjci1zZWNyZXQ=\r\n\r\n";
    struct {
        const char *rule;
        std::string request;
    } cases[] = {
        {"POST of /0", "POST /0 HTTP/1.1\r\nContent-Length: 0\r\n\r\n"},
        {"GET of /1", "GET /1 HTTP/1.1\r\n\r\n"},
        {"GET of /00", "GET /00 HTTP/1.1\r\n\r\n"},
        {"lower-case method", "get /0 HTTP/1.1\r\n\r\n"},
        {"no version after the path", "GET /0\r\n\r\n"},
        {"no line end at all", "GET /0 HTTP/1.1"},
        {"empty first line", "\r\nGET /0 HTTP/1.1\r\n\r\n"},
        {"Basic authorization", basic},
        {"binary garbage", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11)},
        {"nothing at all", ""},
        {"NUL before the first line end",
         std::string("GET /0 HTTP/1.1\0\r\nHost: cpe\r\n\r\n", 31)},
    };
    for (auto &c : cases) {
        int rc = 0;
        std::string r = exchange(c.request, &rc);
        EXPECT_EQ(rc, -1) << c.rule;
        EXPECT_EQ(r, "") << c.rule;
    }
    EXPECT_EQ(count_events(), 0);
    EXPECT_EQ(inform_posts(), 0);
    // None of these spent the nonce of the last challenge.
    EXPECT_EQ(exchange(good_auth).rfind("HTTP/1.1 200 OK", 0), 0u);
}

TEST_F(ConnReqServer, OversizedRequestIsReadOnlyToItsBound)
{
    // A head far beyond the bound: the server reads its share, answers from
    // what it has, and never waits for the rest.
    std::string req = "GET /0 HTTP/1.1\r\nX-Filler: " + std::string(100000, 'a') + "\r\n\r\n";
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    std::thread writer([&] {
        size_t off = 0;
        while (off < req.size()) {
            ssize_t n = send(sv[1], req.data() + off, req.size() - off, MSG_NOSIGNAL);
            if (n <= 0)
                break; // the server closed after its answer
            off += size_t(n);
        }
    });
    EXPECT_EQ(str_process(sv[0]), 0);
    close(sv[0]);
    writer.join();
    char buf[512] = {};
    ASSERT_GT(read(sv[1], buf, sizeof(buf) - 1), 0);
    EXPECT_EQ(std::string(buf).rfind("HTTP/1.1 401 ", 0), 0u);
    close(sv[1]);
}

TEST(ConnReqAuthorization, ParametersAreCutAndUnknownOnesIgnored)
{
    crs_authorization a;
    std::string long_value(300, 'x');
    std::string line = " Digest username = \"u, v\" ,realm=DigAuth , nonce=\"" + long_value +
                       "\", opaque=\"o\", response=abc";
    ASSERT_EQ(parse_authorization_line(line.c_str(), &a), 0);
    EXPECT_STREQ(a.username, "u, v");
    EXPECT_STREQ(a.realm, "DigAuth");
    EXPECT_EQ(strlen(a.nonce), 99u);
    EXPECT_STREQ(a.response, "abc");
    EXPECT_STREQ(a.algorithm, "MD5") << "a missing algorithm counts as MD5";
    EXPECT_EQ(parse_authorization_line("digest username=\"u\"", &a), -1) << "case-sensitive Digest";
    EXPECT_EQ(parse_authorization_line("Basic dTpw", &a), -1);
}

} // namespace
