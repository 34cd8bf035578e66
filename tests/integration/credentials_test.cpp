// Credentials go only where they were asked for, and Basic only where no
// one on the path reads it: the ACS's credentials and a redirect named in
// a plain-HTTP answer.
#include "agent_fixture.h"
#include "file_server.h"
#include "session_helpers.h"
#include "transfer_checks.h"
#include "transfer_rpc.h"

#include <acs_sim.h>
#include <acs_tls.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <poll.h>

using namespace std::chrono_literals;

namespace
{

size_t requests_with(const std::vector<acs_sim::session_record> &ss, const std::string &header,
                     size_t *all)
{
    size_t n = 0;
    *all = 0;
    for (auto &s : ss)
        for (auto &x : s.exchanges) {
            (*all)++;
            n += x.request.find(header) != nullptr;
        }
    return n;
}

// A plain-HTTP ACS (or whoever answers for it on the path) redirects the
// session to an https host whose certificate the device trusts, and that
// host asks for Basic: it gets no password, only requests without
// credentials. Over https from the start the same Basic challenge is
// answered (TlsSession.HostNameIsSentAsServerNameAndBasicIsAnswered).
TEST(Credentials, ARedirectFromPlainHttpToHttpsGetsNoBasic)
{
    AgentWorld world;
    std::string pki = world.dir.sub("pki");
    std::string err;
    ASSERT_TRUE(acs_sim::make_test_ca(pki, "orvane test CA", err)) << err;
    ASSERT_TRUE(acs_sim::make_test_cert(pki, "server", "localhost", -1, 30, err)) << err;

    acs_sim::options o2;
    o2.path = "/acs";
    o2.auth = acs_sim::auth_mode::basic;
    o2.user = "cpe-user";
    o2.password = "acs-basic-secret";
    acs_sim::acs taker;
    ASSERT_GT(taker.start(o2), 0) << taker.last_error();
    acs_sim::tls_front front;
    acs_sim::tls_options t;
    t.cert_file = pki + "server.pem";
    t.key_file = pki + "server.key";
    int port = front.start(taker.port(), t);
    ASSERT_GT(port, 0) << front.last_error();

    acs_sim::acs plain;
    acs_sim::options o1;
    o1.redirect_status = 302;
    o1.redirect_to = "https://localhost:" + std::to_string(port) + "/acs";
    for (int s = 1; s <= 3; s++)
        plain.set_misbehaviour(s, acs_sim::misbehaviour::redirect, 1);
    ASSERT_GT(plain.start(o1), 0) << plain.last_error();

    world.point_at(plain.url(), o2.user, o2.password);
    world.periodic(0, 3600);
    world.start({"-L", "4", "-M", "1"}, {"ORVANE_CA_CERT=" + pki + "ca.pem"});
    // The host is reached over https and challenges; the agent tries again
    // without credentials, then gives the session up and retries it later.
    size_t all = 0;
    ASSERT_TRUE(eventually(
        [&] {
            requests_with(taker.sessions(), "Authorization", &all);
            return all >= 2;
        },
        30s))
        << world.log();
    EXPECT_EQ(requests_with(taker.sessions(), "Authorization", &all), 0u)
        << all << " requests; the first: " << taker.sessions()[0].exchanges[0].request.raw_head;
    EXPECT_NE(world.log().find("Basic challenge after a redirect from plain HTTP"),
              std::string::npos);
    EXPECT_EQ(world.log().find(o2.password), std::string::npos);
    EXPECT_TRUE(world.alive());
}

// A relay in front of the file server that keeps what each connection sent
// (request heads and bodies), in the order the connections came.
class RecordingRelay
{
  public:
    explicit RecordingRelay(int upstream) : upstream_(upstream)
    {
        lfd_ = fs_listen(&port_);
        thread_ = std::thread([this] { serve(); });
    }
    ~RecordingRelay()
    {
        stop_ = true;
        thread_.join();
        for (auto &t : conns_)
            t.join();
        close(lfd_);
    }
    std::string url(const std::string &path) const
    {
        return "http://127.0.0.1:" + std::to_string(port_) + "/" + path;
    }
    std::vector<std::string> sent()
    {
        std::lock_guard<std::mutex> g(lock_);
        return sent_;
    }

  private:
    void serve()
    {
        while (!stop_) {
            pollfd p = {lfd_, POLLIN, 0};
            if (poll(&p, 1, 100) != 1)
                continue;
            int c = accept(lfd_, nullptr, nullptr);
            if (c < 0)
                continue;
            size_t index;
            {
                std::lock_guard<std::mutex> g(lock_);
                index = sent_.size();
                sent_.emplace_back();
            }
            conns_.emplace_back([this, c, index] { relay(c, index); });
        }
    }
    void relay(int c, size_t index)
    {
        int u = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(upstream_));
        if (connect(u, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0) {
            pollfd p[2] = {{c, POLLIN, 0}, {u, POLLIN, 0}};
            char buf[16384];
            for (int idle = 0; !stop_ && idle < 300;) {
                int r = poll(p, 2, 100);
                if (r <= 0) {
                    idle++;
                    continue;
                }
                idle = 0;
                bool done = false;
                for (int i = 0; i < 2 && !done; i++) {
                    if (!p[i].revents)
                        continue;
                    ssize_t n = read(p[i].fd, buf, sizeof(buf));
                    if (n <= 0) {
                        done = true;
                        break;
                    }
                    if (i == 0) {
                        std::lock_guard<std::mutex> g(lock_);
                        sent_[index].append(buf, size_t(n));
                    }
                    if (send(p[1 - i].fd, buf, size_t(n), MSG_NOSIGNAL) != n)
                        done = true;
                }
                if (done)
                    break;
            }
        }
        close(u);
        close(c);
    }
    int upstream_, port_ = 0, lfd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::vector<std::thread> conns_;
    std::mutex lock_;
    std::vector<std::string> sent_;
};

std::string auth_of(const std::string &request)
{
    size_t p = request.find("\r\nAuthorization: ");
    if (p == std::string::npos)
        return "";
    p += 17;
    return request.substr(p, request.find(' ', p) - p);
}

// Download and Upload against lighttpd: a Digest-only area and a Basic one
// over plain HTTP. No request carries credentials before the server's
// challenge; Digest answers it; Basic over plain HTTP is never sent (9012).
TEST(Credentials, TransfersAnswerChallengesOnlyAndNeverSendBasicOverHttp)
{
    const std::string U = FileServer::USER, P = FileServer::PASSWORD;
    TempDir fdir;
    FileServer files{fdir};
    ASSERT_TRUE(files.up()) << files.error_log();
    std::string base = files.url("");
    RecordingRelay relay(atoi(base.c_str() + base.rfind(':') + 1));
    std::string web = "QDWB" + std::string(400, 'w');
    files.put("digest/web.bin", web);
    files.put("basic/web.bin", web);
    acs_sim::acs acs;
    acs_sim::options opt;
    ASSERT_GT(acs.start(opt), 0) << acs.last_error();
    AgentWorld world;
    world.point_at(acs.url());
    world.periodic(0, 3600);
    acs.set_script(1,
                   {download("dl-digest", WEB, relay.url("digest/web.bin"), web.size(), 0, U, P)});
    acs.set_script(2, {upload("ul-digest", "1 Vendor Configuration File",
                              relay.url("digest/up.cgi?ul-digest"), U, P)});
    acs.set_script(3, {download("dl-basic", WEB, relay.url("basic/web.bin"), web.size(), 0, U, P)});
    acs.set_script(4, {upload("ul-basic", "1 Vendor Configuration File",
                              relay.url("basic/up.cgi?ul-basic"), U, P)});
    world.start();
    ASSERT_TRUE(acs.wait_sessions(5, 90s, true)) << summary(acs.sessions()) << world.log();
    auto tcs = transfer_completes(acs.sessions());
    ASSERT_EQ(tcs.size(), 4u) << summary(acs.sessions());
    const std::vector<std::pair<std::string, int>> want = {
        {"dl-digest", 0}, {"ul-digest", 0}, {"dl-basic", 9012}, {"ul-basic", 9012}};
    for (size_t i = 0; i < want.size(); i++) {
        EXPECT_EQ(tcs[i].key, want[i].first);
        EXPECT_EQ(tcs[i].code, want[i].second) << want[i].first << " " << tcs[i].body;
    }
    EXPECT_TRUE(read_file(world.dir.path() + "flash/web.bin") == web);
    EXPECT_TRUE(files.was_uploaded("ul-digest"));
    EXPECT_FALSE(files.was_uploaded("ul-basic"));

    // What went to the server, connection by connection: each transfer
    // first without credentials; the Digest ones answered the challenge;
    // the Basic area never saw a password.
    auto sent = relay.sent();
    ASSERT_EQ(sent.size(), 6u);
    const std::vector<std::pair<std::string, std::string>> seen = {
        {"GET /digest/web.bin ", ""},          {"GET /digest/web.bin ", "Digest"},
        {"PUT /digest/up.cgi?ul-digest ", ""}, {"PUT /digest/up.cgi?ul-digest ", "Digest"},
        {"GET /basic/web.bin ", ""},           {"PUT /basic/up.cgi?ul-basic ", ""}};
    for (size_t i = 0; i < seen.size(); i++) {
        EXPECT_EQ(sent[i].rfind(seen[i].first, 0), 0u) << i << ": " << sent[i].substr(0, 200);
        EXPECT_EQ(auth_of(sent[i]), seen[i].second) << i << ": " << sent[i].substr(0, 400);
        EXPECT_EQ(sent[i].find(P), std::string::npos);
    }
    EXPECT_NE(world.log().find("Basic challenge over plain HTTP: no credentials sent"),
              std::string::npos);
    EXPECT_TRUE(world.alive());
}

} // namespace
