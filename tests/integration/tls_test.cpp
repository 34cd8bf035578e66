// The real agent over https: whole sessions through the test ACS's TLS
// listener and through lighttpd (mod_openssl in front of the test ACS), and
// the refusals, where no session may happen, the reason is logged and the
// retry is scheduled as for an ACS that cannot be reached.
#include "agent_fixture.h"
#include "cwmp_rpc.h"
#include "file_server.h"
#include "session_helpers.h"
#include "transfer_rpc.h"

#include <acs_sim.h>
#include <acs_tls.h>

#include <arpa/inet.h>
#include <cstdio>
#include <gtest/gtest.h>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>

using namespace std::chrono_literals;

namespace
{

// A test CA in dir with a server certificate for localhost and a client
// certificate for the CPE.
void make_pki(const std::string &dir)
{
    std::string err;
    ASSERT_TRUE(acs_sim::make_test_ca(dir, "orvane test CA", err)) << err;
    ASSERT_TRUE(acs_sim::make_test_cert(dir, "server", "localhost", -1, 30, err)) << err;
    ASSERT_TRUE(acs_sim::make_test_cert(dir, "client", "cpe-0001", -1, 30, err)) << err;
}

std::string https_url(int port)
{
    return "https://localhost:" + std::to_string(port) + "/acs";
}

// First delay of "Retry N in S seconds" in the log, or -1.
int first_retry_wait(const std::string &log)
{
    size_t at = log.find("Retry 1 in ");
    int s = -1;
    if (at == std::string::npos || sscanf(log.c_str() + at, "Retry 1 in %d seconds", &s) != 1)
        return -1;
    return s;
}

// A test ACS behind a TLS front at bind (an address) that presents the
// certificate named cert from pki, and an agent sent to it as host (the
// address as a URL writes it) trusting the test CA.
struct cert_side {
    std::string cert;
    acs_sim::acs acs;
    acs_sim::tls_front front;
    AgentWorld world;

    void start(const std::string &pki, const std::string &bind, const std::string &host)
    {
        acs_sim::options opt;
        opt.path = "/acs";
        ASSERT_GT(acs.start(opt), 0) << acs.last_error();
        acs_sim::tls_options t;
        t.bind_address = bind;
        t.cert_file = pki + cert + ".pem";
        t.key_file = pki + cert + ".key";
        int port = front.start(acs.port(), t);
        ASSERT_GT(port, 0) << front.last_error();
        world.point_at("https://" + host + ":" + std::to_string(port) + "/acs");
        world.periodic(0, 3600);
        world.start({"-L", "4", "-M", "1"}, {"ORVANE_CA_CERT=" + pki + "ca.pem"});
    }

    // The agent refused the certificate of address: logged, retried as an
    // ACS that cannot be reached, and nothing reached the ACS.
    void expect_refused(const std::string &address)
    {
        ASSERT_TRUE(eventually([&] { return first_retry_wait(world.log()) >= 0; }, 60s))
            << world.log();
        std::string log = world.log();
        EXPECT_NE(log.find("TLS: certificate of " + address + " refused"), std::string::npos)
            << log;
        EXPECT_EQ(log.find("TLS connected"), std::string::npos) << log;
        for (const auto &r : acs.sessions())
            EXPECT_FALSE(r.inform_seen) << "an Inform reached the ACS";
        EXPECT_TRUE(world.alive());
    }
};

TEST(TlsSession, DigestCookiesRpcsAndClientCertificateOverTls)
{
    AgentWorld world;
    std::string pki = world.dir.sub("pki");
    make_pki(pki);
    acs_sim::options opt;
    opt.path = "/acs";
    opt.auth = acs_sim::auth_mode::digest;
    opt.user = "cpe-user";
    opt.password = "tls-pass-9";
    opt.set_cookie = true;
    opt.close_each = true;
    acs_sim::acs acs;
    const std::string code = "InternetGatewayDevice.DeviceInfo.ProvisioningCode";
    // This ACS closes after every answer, so the refused first Inform has a
    // session record of its own and the RPCs go to the second.
    acs.set_script(0, {});
    acs.set_script(2, {acs_sim::rpc_from_line("SetParameterValues " + code + "=over-tls"),
                       acs_sim::rpc_from_line("GetParameterValues " + code)});
    ASSERT_GT(acs.start(opt), 0) << acs.last_error();
    acs_sim::tls_front front;
    acs_sim::tls_options t;
    t.cert_file = pki + "server.pem";
    t.key_file = pki + "server.key";
    t.client_ca_file = pki + "ca.pem"; // this ACS wants the CPE's certificate
    int port = front.start(acs.port(), t);
    ASSERT_GT(port, 0) << front.last_error();

    world.point_at(https_url(port), opt.user, opt.password);
    world.periodic(0, 3600);
    world.start({"-L", "4", "-M", "1"},
                {"ORVANE_CA_CERT=" + pki + "ca.pem", "ORVANE_CLIENT_CERT=" + pki + "client.pem",
                 "ORVANE_CLIENT_KEY=" + pki + "client.key"});

    // The challenge is answered at once on a new TLS connection, and each
    // later request comes on a new one too.
    ASSERT_TRUE(acs.wait_sessions(1, 40s, true)) << world.log();
    auto s = acs.sessions();
    ASSERT_EQ(s.size(), 2u);
    ASSERT_EQ(s[0].exchanges.size(), 1u);
    EXPECT_EQ(s[0].exchanges[0].response.start_line.substr(9, 3), "401");
    const auto &done = s[1];
    ASSERT_TRUE(done.completed) << done.end_reason;
    EXPECT_TRUE(done.authenticated);
    EXPECT_EQ(done.retry_count, 0);
    EXPECT_TRUE(done.has_event("1 BOOT"));
    EXPECT_GE(done.connections, 3);
    EXPECT_EQ(header_or_empty(done.exchanges[0].request, "Authorization").rfind("Digest ", 0), 0u);
    ASSERT_EQ(done.rpcs.size(), 2u);
    EXPECT_EQ(done.rpcs[0].response_method, "SetParameterValuesResponse");
    EXPECT_EQ(done.rpcs[1].response_method, "GetParameterValuesResponse");
    ASSERT_EQ(done.rpcs[1].values.size(), 1u);
    EXPECT_EQ(done.rpcs[1].values[0].value, "over-tls");
    // The cookie came back on the SOAP requests after the first; the last
    // request is the answer to the last RPC, which the 204 that ended the
    // session answered.
    ASSERT_FALSE(done.cookie.empty());
    EXPECT_NE(header_or_empty(done.exchanges[1].request, "Cookie").find(done.cookie),
              std::string::npos);
    EXPECT_EQ(done.exchanges.back().cpe_method, "GetParameterValuesResponse");
    EXPECT_EQ(done.exchanges.back().response.start_line.substr(9, 3), "204");

    EXPECT_GE(front.handshakes(), done.connections + 1);
    EXPECT_EQ(front.failed_handshakes(), 0) << front.last_error();
    EXPECT_NE(front.client_subject().find("CN=cpe-0001"), std::string::npos)
        << front.client_subject();
    // Later connections to the same place resumed the first's TLS session.
    EXPECT_GE(front.resumed(), 1);
    std::string log = world.log();
    EXPECT_NE(log.find("TLS connected to localhost"), std::string::npos) << log;
    EXPECT_NE(log.find("session resumed"), std::string::npos) << log;
    EXPECT_EQ(log.find(opt.password), std::string::npos);
    EXPECT_TRUE(world.alive());
}

// An ACS named by its address: the certificate must carry that address as
// an iPAddress subjectAltName. A dNSName (and common name) spelling the
// address is no proof of it. No server name is sent for an address.
TEST(TlsSession, AddressHostNeedsTheAddressInTheCertificate)
{
    TempDir pki_dir;
    std::string pki = pki_dir.sub("pki");
    make_pki(pki);
    std::string err;
    ASSERT_TRUE(
        acs_sim::make_test_cert_san(pki, "ip-san", "127.0.0.1", "IP:127.0.0.1", -1, 30, err))
        << err;
    ASSERT_TRUE(
        acs_sim::make_test_cert_san(pki, "dns-san", "127.0.0.1", "DNS:127.0.0.1", -1, 30, err))
        << err;
    cert_side sides[2];
    sides[0].cert = "ip-san";
    sides[1].cert = "dns-san";
    for (cert_side &c : sides)
        ASSERT_NO_FATAL_FAILURE(c.start(pki, "127.0.0.1", "127.0.0.1"));
    cert_side &good = sides[0];
    ASSERT_TRUE(good.acs.wait_sessions(1, 30s, true)) << good.world.log();
    auto s = good.acs.sessions();
    ASSERT_TRUE(s[0].completed) << s[0].end_reason;
    EXPECT_TRUE(s[0].has_event("1 BOOT"));
    EXPECT_NE(good.world.log().find("TLS connected to 127.0.0.1"), std::string::npos);
    EXPECT_EQ(good.front.server_name(), "") << "no SNI for an address";

    cert_side &bad = sides[1];
    bad.expect_refused("127.0.0.1");
    EXPECT_EQ(bad.front.handshakes(), 0);
    EXPECT_EQ(bad.front.server_name(), "");
}

// An ACS at an IPv6 address ("https://[::1]:port/acs"): the certificate
// must name that address (an iPAddress subjectAltName of ::1); one for
// another address is refused before anything reaches the ACS.
TEST(TlsSession, Ipv6AddressHostNeedsThatAddressInTheCertificate)
{
    {
        int probe = socket(AF_INET6, SOCK_STREAM, 0);
        sockaddr_in6 a = {};
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_loopback;
        bool v6 = probe >= 0 && bind(probe, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0;
        if (probe >= 0)
            close(probe);
        if (!v6)
            GTEST_SKIP() << "this machine has no IPv6 loopback (::1)";
    }
    TempDir pki_dir;
    std::string pki = pki_dir.sub("pki");
    make_pki(pki);
    std::string err;
    ASSERT_TRUE(acs_sim::make_test_cert(pki, "v6", "::1", -1, 30, err)) << err;
    ASSERT_TRUE(acs_sim::make_test_cert(pki, "v4", "127.0.0.1", -1, 30, err)) << err;
    cert_side sides[2];
    sides[0].cert = "v6";
    sides[1].cert = "v4";
    for (cert_side &c : sides)
        ASSERT_NO_FATAL_FAILURE(c.start(pki, "::1", "[::1]"));
    cert_side &good = sides[0];
    ASSERT_TRUE(good.acs.wait_sessions(1, 30s, true)) << good.world.log();
    EXPECT_TRUE(good.acs.sessions()[0].has_event("1 BOOT"));
    EXPECT_NE(good.world.log().find("TLS connected to ::1"), std::string::npos);
    EXPECT_EQ(good.front.server_name(), "") << "no SNI for an address";

    sides[1].expect_refused("::1");
}

// A host name still goes out as the server name; over https a Basic
// challenge is answered at once.
TEST(TlsSession, HostNameIsSentAsServerNameAndBasicIsAnswered)
{
    AgentWorld world;
    std::string pki = world.dir.sub("pki");
    make_pki(pki);
    acs_sim::options opt;
    opt.path = "/acs";
    opt.auth = acs_sim::auth_mode::basic;
    opt.user = "cpe-user";
    opt.password = "tls-basic-7";
    acs_sim::acs acs;
    ASSERT_GT(acs.start(opt), 0) << acs.last_error();
    acs_sim::tls_front front;
    acs_sim::tls_options t;
    t.cert_file = pki + "server.pem";
    t.key_file = pki + "server.key";
    int port = front.start(acs.port(), t);
    ASSERT_GT(port, 0) << front.last_error();
    world.point_at(https_url(port), opt.user, opt.password);
    world.periodic(0, 3600);
    world.start({"-L", "4", "-M", "1"}, {"ORVANE_CA_CERT=" + pki + "ca.pem"});
    ASSERT_TRUE(acs.wait_sessions(1, 30s, true)) << world.log();
    EXPECT_EQ(front.server_name(), "localhost");
    auto s = acs.sessions();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_TRUE(s[0].authenticated);
    ASSERT_GE(s[0].exchanges.size(), 2u);
    EXPECT_EQ(s[0].exchanges[0].request.find("Authorization"), nullptr);
    EXPECT_EQ(header_or_empty(s[0].exchanges[1].request, "Authorization").rfind("Basic ", 0), 0u);
    EXPECT_EQ(world.log().find(opt.password), std::string::npos);
}

// lighttpd with mod_openssl terminates TLS and hands each connection's bytes
// to the test ACS over a connection of its own (mod_sockproxy; mod_proxy
// would open one backend connection per request, which a CWMP session
// without cookies cannot survive).
TEST(TlsSession, ThroughLighttpdWithModOpenssl)
{
    AgentWorld world;
    std::string pki = world.dir.sub("pki");
    make_pki(pki);
    acs_sim::options opt;
    opt.path = "/acs";
    acs_sim::acs acs;
    acs.set_script(0, {acs_sim::rpc_from_line(
                          "GetParameterValues InternetGatewayDevice.DeviceInfo.SoftwareVersion")});
    ASSERT_GT(acs.start(opt), 0) << acs.last_error();

    int port = 0;
    close(fs_listen(&port));
    std::string www = world.dir.sub("www");
    std::string conf = world.dir.path() + "lighttpd.conf";
    std::ofstream(conf) << "server.document-root = \"" << www << "\"\n"
                        << "server.bind = \"127.0.0.1\"\nserver.port = " << port << "\n"
                        << "server.errorlog = \"" << world.dir.path() << "lighttpd.err\"\n"
                        << "server.modules = (\"mod_openssl\", \"mod_sockproxy\")\n"
                        << "ssl.engine = \"enable\"\n"
                        << "ssl.pemfile = \"" << pki << "server.pem\"\n"
                        << "ssl.privkey = \"" << pki << "server.key\"\n"
                        << "sockproxy.server = ( \"\" => (( \"host\" => \"127.0.0.1\", "
                        << "\"port\" => " << acs.port() << " )))\n";
    pid_t pid = fork();
    if (pid == 0) {
        execl(LIGHTTPD_BIN, "lighttpd", "-D", "-f", conf.c_str(), (char *)nullptr);
        _exit(127);
    }
    ASSERT_GT(pid, 0);
    struct reaper {
        pid_t pid;
        ~reaper()
        {
            kill(pid, SIGTERM);
            int st;
            waitpid(pid, &st, 0);
        }
    } r{pid};
    bool up = eventually([&] { return fs_can_connect(port); }, 10s);
    ASSERT_TRUE(up) << read_file(world.dir.path() + "lighttpd.err");

    world.point_at(https_url(port));
    world.periodic(0, 3600);
    world.start({"-L", "4", "-M", "1"}, {"ORVANE_CA_CERT=" + pki + "ca.pem"});
    ASSERT_TRUE(acs.wait_sessions(1, 30s, true)) << world.log();
    auto s = acs.sessions();
    ASSERT_TRUE(s[0].completed) << s[0].end_reason;
    EXPECT_TRUE(s[0].has_event("1 BOOT"));
    ASSERT_EQ(s[0].rpcs.size(), 1u);
    EXPECT_EQ(s[0].rpcs[0].response_method, "GetParameterValuesResponse");
    EXPECT_NE(world.log().find("TLS connected to localhost"), std::string::npos);
}

// Download and Upload over https: lighttpd, the transfer tests' file server,
// behind a TLS listener of the test CA; Digest and Basic areas. The same
// server reached by its address instead of the name in its certificate is
// refused.
TEST(TlsTransfers, DownloadAndUploadOverHttps)
{
    AgentWorld world;
    std::string pki = world.dir.sub("pki");
    make_pki(pki);
    TempDir fdir;
    FileServer files{fdir};
    ASSERT_TRUE(files.up()) << files.error_log();
    const std::string web = "QDWB page fetched over TLS\n";
    files.put("digest/web.bin", web);
    std::string plain = files.url("");
    int file_port = atoi(plain.c_str() + plain.rfind(':') + 1);
    acs_sim::tls_front front;
    acs_sim::tls_options t;
    t.cert_file = pki + "server.pem";
    t.key_file = pki + "server.key";
    int port = front.start(file_port, t);
    ASSERT_GT(port, 0) << front.last_error();
    const std::string base = "https://localhost:" + std::to_string(port) + "/";
    const std::string by_address = "https://127.0.0.1:" + std::to_string(port) + "/";
    const std::string U = FileServer::USER, P = FileServer::PASSWORD;
    const char *const WEB = "2 Web Content";

    acs_sim::options opt;
    acs_sim::acs acs;
    // A session takes one download: the refused one and the upload first,
    // the good one (installed, then the device restarts) in the next.
    acs.set_script(1,
                   {download("tls-name", WEB, by_address + "digest/web.bin", web.size(), 0, U, P),
                    upload("tls-log", "2 Vendor Log File", base + "basic/up.cgi?tls-log", U, P)});
    acs.set_script(2, {download("tls-web", WEB, base + "digest/web.bin", web.size(), 0, U, P)});
    ASSERT_GT(acs.start(opt), 0) << acs.last_error();
    world.point_at(acs.url());
    world.periodic(0, 3600);
    world.start({"-L", "4", "-M", "1"}, {"ORVANE_CA_CERT=" + pki + "ca.pem"});

    ASSERT_TRUE(acs.wait_sessions(3, 60s, true)) << summary(acs.sessions()) << world.log();
    auto s = acs.sessions();
    ASSERT_EQ(s[0].rpcs.size(), 2u) << summary(s);
    EXPECT_EQ(s[0].rpcs[0].response_method, "Fault") << s[0].rpcs[0].envelope;
    EXPECT_EQ(s[0].rpcs[0].fault_code, 9002);
    EXPECT_EQ(s[0].rpcs[1].response_method, "UploadResponse") << s[0].rpcs[1].envelope;

    // The upload is reported in the next session, done; that session's
    // download is fetched at once, answered Status 1 (it is applied at the
    // end of the session) and reported after the restart.
    std::string tc;
    for (auto &x : s[1].exchanges)
        if (x.cpe_method == "TransferComplete")
            tc = x.request.body;
    EXPECT_NE(tc.find("<CommandKey>tls-log</CommandKey>"), std::string::npos) << summary(s);
    EXPECT_NE(tc.find("<FaultCode>0</FaultCode>"), std::string::npos) << tc;
    std::string body = files.uploaded("tls-log");
    EXPECT_GT(body.size(), 100u);
    EXPECT_NE(world.log().find(body), std::string::npos);
    ASSERT_EQ(s[1].rpcs.size(), 1u) << summary(s);
    EXPECT_EQ(s[1].rpcs[0].response_method, "DownloadResponse") << s[1].rpcs[0].envelope;
    EXPECT_EQ(status_of(s[1].rpcs[0].envelope), "1");
    EXPECT_EQ(read_file(world.dir.path() + "flash/web.bin"), web);
    std::string web_tc;
    for (auto &x : s[2].exchanges)
        if (x.cpe_method == "TransferComplete")
            web_tc = x.request.body;
    EXPECT_NE(web_tc.find("<CommandKey>tls-web</CommandKey>"), std::string::npos) << summary(s);
    EXPECT_NE(web_tc.find("<FaultCode>0</FaultCode>"), std::string::npos) << web_tc;

    std::string log = world.log();
    EXPECT_NE(log.find("TLS connected to localhost"), std::string::npos) << log;
    EXPECT_NE(log.find("TLS: certificate of 127.0.0.1 refused"), std::string::npos) << log;
    EXPECT_EQ(log.find(P), std::string::npos);
    EXPECT_TRUE(world.alive());
}

// Every refusal in one run, side by side: each case has its own agent and
// peer; none may reach the ACS, each logs its reason and schedules the first
// retry 5 to 10 seconds later. The stalled handshake is bounded by the
// 30-second connect limit.
TEST(TlsRefusals, NoSessionReasonLoggedRetryScheduled)
{
    struct refusal {
        const char *label;
        const char *reason; // in the agent's log
        std::unique_ptr<AgentWorld> world;
        std::unique_ptr<acs_sim::acs> acs;
        std::unique_ptr<acs_sim::tls_front> front;
        int listen_fd = -1; // plain-HTTP and stalled peers
    };
    refusal cases[] = {
        {"expired", "validity has expired", {}, {}, {}},
        {"other host name", "CN) does not match", {}, {}, {}},
        {"unknown CA", "not correctly signed by the trusted CA", {}, {}, {}},
        {"plain HTTP on the https port",
         "TLS handshake with localhost failed: SSL - An invalid",
         {},
         {},
         {}},
        {"stalled handshake", "TLS handshake with localhost timed out", {}, {}, {}},
    };
    TempDir pki_dir;
    std::string pki = pki_dir.sub("trusted"), other = pki_dir.sub("other");
    make_pki(pki);
    std::string err;
    ASSERT_TRUE(acs_sim::make_test_cert(pki, "expired", "localhost", -400, 30, err)) << err;
    ASSERT_TRUE(acs_sim::make_test_cert(pki, "elsewhere", "acs.example.net", -1, 30, err)) << err;
    ASSERT_TRUE(acs_sim::make_test_ca(other, "some other CA", err)) << err;
    ASSERT_TRUE(acs_sim::make_test_cert(other, "server", "localhost", -1, 30, err)) << err;
    const std::string certs[] = {pki + "expired", pki + "elsewhere", other + "server"};
    std::thread plain_http;

    for (size_t i = 0; i < std::size(cases); i++) {
        refusal &c = cases[i];
        c.acs = std::make_unique<acs_sim::acs>();
        acs_sim::options opt;
        opt.path = "/acs";
        ASSERT_GT(c.acs->start(opt), 0);
        int port = 0;
        if (i < 3) {
            c.front = std::make_unique<acs_sim::tls_front>();
            acs_sim::tls_options t;
            t.cert_file = certs[i] + ".pem";
            t.key_file = certs[i] + ".key";
            port = c.front->start(c.acs->port(), t);
            ASSERT_GT(port, 0) << c.front->last_error();
        } else {
            // The stalled peer never accepts (the kernel completes the TCP
            // handshake); the plain one answers as an HTTP server does to
            // bytes it cannot parse.
            c.listen_fd = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t len = sizeof a;
            ASSERT_EQ(bind(c.listen_fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
            ASSERT_EQ(listen(c.listen_fd, 4), 0);
            getsockname(c.listen_fd, reinterpret_cast<sockaddr *>(&a), &len);
            port = ntohs(a.sin_port);
            if (i == 3)
                plain_http = std::thread([fd = c.listen_fd] {
                    int conn = accept(fd, nullptr, nullptr);
                    if (conn < 0)
                        return;
                    char buf[512];
                    if (recv(conn, buf, sizeof buf, 0) > 0) {
                        static const char answer[] = "HTTP/1.1 400 Bad Request\r\n"
                                                     "Content-Length: 0\r\n"
                                                     "Connection: close\r\n\r\n";
                        send(conn, answer, sizeof answer - 1, MSG_NOSIGNAL);
                    }
                    close(conn);
                });
        }
        c.world = std::make_unique<AgentWorld>();
        c.world->point_at(https_url(port));
        c.world->periodic(0, 3600);
        c.world->start({"-L", "4", "-M", "1"}, {"ORVANE_CA_CERT=" + pki + "ca.pem"});
    }
    for (refusal &c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_TRUE(eventually([&] { return first_retry_wait(c.world->log()) >= 0; }, 60s))
            << c.world->log();
        std::string log = c.world->log();
        EXPECT_NE(log.find(c.reason), std::string::npos) << log;
        int wait = first_retry_wait(log);
        EXPECT_GE(wait, 5);
        EXPECT_LE(wait, 10);
        EXPECT_EQ(log.find("TLS connected"), std::string::npos);
        for (const auto &s : c.acs->sessions())
            EXPECT_FALSE(s.inform_seen) << "an Inform reached the ACS";
        if (c.front) {
            EXPECT_EQ(c.front->handshakes(), 0);
        }
        EXPECT_TRUE(c.world->alive());
    }
    // Unblocks the plain peer's accept should it never have been reached.
    for (refusal &c : cases)
        if (c.listen_fd >= 0)
            shutdown(c.listen_fd, SHUT_RDWR);
    plain_http.join();
    for (refusal &c : cases)
        if (c.listen_fd >= 0)
            close(c.listen_fd);
}

} // namespace
