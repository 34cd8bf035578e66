// Connection requests over XMPP with Debian's prosody as the server: the
// real agent keeps its connection (STARTTLS with the certificate checked,
// SCRAM, keep-alives), an ACS-side client of the test sends the
// connectionRequest IQ, and a session follows. Everything runs inside a
// network namespace the test makes, on its loopback.
#include "agent_fixture.h"
#include "cwmp_rpc.h"
#include "netns.h"

#include <acs_sim.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <map>
#include <sys/stat.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

using namespace std::chrono_literals;

namespace
{

// The certificate's name, prosody's VirtualHost, the three accounts and the agent's provisioned
// settings are built from this value. The tests' expected log lines and JIDs spell out "xmpp.test"
// themselves, so a change here must be made there too.
const char DOMAIN[] = "xmpp.test";
const char CR_USER[] = "xmpp-cr-user";
const char CR_PASS[] = "xmpp-cr-pass";

// Returns the raw status of system(), so 0 is the one value that means success. A shell parses the
// text, which is why callers put quotes around paths.
int sh(const std::string &cmd)
{
    return system((cmd + " >/dev/null 2>&1").c_str());
}

// Asks for execute permission, so a file that is present but not executable counts as absent.
bool exists(const std::string &path)
{
    return access(path.c_str(), X_OK) == 0;
}

// One namespace with its loopback up, removed at the end.
struct Netns {
    // The process id keeps test processes running at the same time apart: process 4242 gets
    // "xm4242". Two of these alive in one process would ask for the same name, so a lab must be
    // gone before the next one is made.
    std::string name = "xm" + std::to_string(getpid());
    bool made = false;
    Netns()
    {
        made = getuid() == 0 && sh("ip netns add " + name) == 0 &&
               sh("ip -n " + name + " link set lo up") == 0;
    }
    ~Netns()
    {
        if (made)
            sh("ip netns del " + name);
    }
};

// A prosody of the test's own: its configuration, data, certificate and log
// in a directory of the test, listening on 127.0.0.1:5222 of the namespace.
struct Prosody {
    TempDir dir;
    std::string cfg, log;
    // -1 means no server is running. start() fills it and stop() resets it, so one object can be
    // started again with the same configuration and accounts.
    pid_t pid = -1;

    // tls: "good" (a certificate for the domain), "wrong" (for another
    // name), "none" (no STARTTLS offered).
    bool configure(const std::string &tls)
    {
        // File names are appended directly to dir.path(), here and below, so the path has to end
        // in a slash for the files to land inside the directory.
        cfg = dir.path() + "prosody.cfg.lua";
        log = dir.path() + "prosody.log";
        std::string ssl;
        if (tls != "none") {
            // The certificate is self-signed, and start_agent() hands the same file to the agent
            // as its CA certificate. With "wrong" the issuer is therefore accepted and the name
            // other.test is what is left to fail the check.
            std::string cn = tls == "good" ? DOMAIN : "other.test";
            if (sh("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 "
                   "-keyout '" +
                   dir.path() + "srv.key' -out '" + dir.path() + "srv.crt' -subj /CN=" + cn +
                   " -addext subjectAltName=DNS:" + cn) != 0)
                return false;
            ssl = "  ssl = { key = \"" + dir.path() + "srv.key\", certificate = \"" + dir.path() +
                  "srv.crt\" }\n";
        }
        // Written before the accounts are registered, because prosodyctl reads it through
        // --config. For "none" the tls module is named in the disabled list as well as left out of
        // the enabled one. The ssl text comes last so that it belongs to the VirtualHost section.
        write_file(cfg, "pidfile = \"" + dir.path() +
                            "prosody.pid\"\n"
                            "data_path = \"" +
                            dir.path() +
                            "data\"\n"
                            "run_as_root = true\n"
                            "log = { { levels = { min = \"debug\" }, to = \"file\", filename = \"" +
                            log +
                            "\" } }\n"
                            "modules_enabled = { \"roster\", \"saslauth\", \"ping\", \"disco\"" +
                            std::string(tls != "none" ? ", \"tls\"" : "") + " }\n" +
                            "modules_disabled = { \"s2s\", \"offline\"" +
                            std::string(tls == "none" ? ", \"tls\"" : "") + " }\n" +
                            "c2s_ports = { 5222 }\n"
                            "c2s_interfaces = { \"127.0.0.1\" }\n"
                            "s2s_ports = { }\nhttp_ports = { }\nhttps_ports = { }\n"
                            "certificates = \"" +
                            dir.path() +
                            "\"\n"
                            "authentication = \"internal_hashed\"\n"
                            "storage = \"internal\"\n"
                            // The ACS-side client of the test logs in with PLAIN on
                            // the namespace's loopback; the agent never does without TLS.
                            "c2s_require_encryption = false\n"
                            "allow_unencrypted_plain_auth = true\n"
                            "VirtualHost \"" +
                            std::string(DOMAIN) + "\"\n" + ssl);
        mkdir((dir.path() + "data").c_str(), 0700);
        // The intruder has a valid account, so its login succeeds and a refusal of its request
        // comes from the agent's list of allowed senders. The first entry spells out the pair type
        // because the list's element type is deduced from it.
        for (auto &acct : {std::pair<const char *, const char *>{"cpe", "cpe-secret"},
                           {"acs", "acs-secret"},
                           {"intruder", "intruder-secret"}})
            if (sh("prosodyctl --config '" + cfg + "' register " + acct.first + " " + DOMAIN + " " +
                   acct.second) != 0)
                return false;
        return true;
    }
    bool start(const std::string &ns)
    {
        // The fork happens inside the namespace so that the child inherits it. The lambda writes
        // the member pid, which the parent needs later in stop().
        bool ok = in_netns(ns, [&] {
            pid = fork();
            if (pid == 0) {
                int fd = open("/dev/null", O_RDWR);
                dup2(fd, 0);
                dup2(fd, 1);
                dup2(fd, 2);
                // -F keeps prosody in the foreground, so pid stays that of the server itself and
                // the signals of stop() reach it. If the exec fails, _exit ends the child at once,
                // without running the rest of the test in a second process.
                execlp("prosody", "prosody", "--config", cfg.c_str(), "-F", nullptr);
                _exit(127);
            }
        });
        if (!ok || pid <= 0)
            return false;
        // listening once its port takes a connection
        for (int i = 0; i < 100; i++) {
            bool up = false;
            in_netns(ns, [&] {
                int fd = socket(AF_INET, SOCK_STREAM, 0);
                sockaddr_in a{};
                a.sin_family = AF_INET;
                a.sin_port = htons(5222);
                a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                up = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0;
                close(fd);
            });
            if (up)
                return true;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }
    void stop()
    {
        if (pid > 0) {
            kill(pid, SIGTERM);
            int st;
            // Fifty polls of 100 ms give the server about five seconds to end after SIGTERM;
            // SIGKILL follows for one that hangs. With pid back at -1, a second call, such as the
            // destructor's after an explicit stop(), does nothing.
            for (int i = 0; i < 50 && waitpid(pid, &st, WNOHANG) == 0; i++)
                std::this_thread::sleep_for(100ms);
            kill(pid, SIGKILL);
            waitpid(pid, &st, 0);
            pid = -1;
        }
    }
    // Runs before the members are destroyed, so the server has ended before dir, which holds its
    // data and log, goes away.
    ~Prosody() { stop(); }
};

// The ACS's side: a plain XMPP client that logs in and sends connection
// requests. It reads the server's answers by their text, which is all a
// test needs.
struct AcsClient {
    int fd = -1;
    // Everything received since the last clear(). Matched text is not removed, so an exchange that
    // waits for a mark seen earlier has to clear this first.
    std::string in;

    // Looks in the buffer before it polls, so a mark that arrived with earlier data is found
    // without waiting. The deadline is fixed once at the start, and data trickling in does not
    // extend it. A timeout, a closed connection and a socket error all give false.
    bool recv_until(const std::string &mark, std::chrono::milliseconds timeout = 5s)
    {
        auto end = std::chrono::steady_clock::now() + timeout;
        while (in.find(mark) == std::string::npos) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return false;
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, int(left.count())) <= 0)
                return false;
            char buf[4096];
            ssize_t n = recv(fd, buf, sizeof(buf), 0);
            if (n <= 0)
                return false;
            in.append(buf, size_t(n));
        }
        return true;
    }
    bool send_text(const std::string &s)
    {
        // MSG_NOSIGNAL turns a write to a connection the server has closed into an error return;
        // without it SIGPIPE would end the whole test process. A partial send counts as a failure.
        return send(fd, s.data(), s.size(), MSG_NOSIGNAL) == ssize_t(s.size());
    }
    bool open_stream()
    {
        // login() opens a stream twice, because XMPP starts a new one after authentication.
        // Without the clear, the features of the first stream would satisfy the second wait at
        // once.
        in.clear();
        return send_text("<?xml version='1.0'?><stream:stream to='" + std::string(DOMAIN) +
                         "' version='1.0' xmlns='jabber:client' "
                         "xmlns:stream='http://etherx.jabber.org/streams'>") &&
               recv_until("</stream:features>");
    }
    bool login(const std::string &ns, const std::string &user, const std::string &pass)
    {
        // A socket belongs to the namespace it was created in, so only the creation and connect
        // need to run there; later sends and receives work from outside.
        in_netns(ns, [&] {
            fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(5222);
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0) {
                close(fd);
                fd = -1;
            }
        });
        if (fd < 0 || !open_stream())
            return false;
        // SASL PLAIN is an empty authorization identity, a NUL, the user, a NUL and the password.
        // For "acs" and "acs-secret" that is 1 + 3 + 1 + 10 = 15 bytes, or 20 base64 characters
        // without padding. The NULs are built by count because a "\0" literal would convert to an
        // empty string.
        std::string plain = std::string(1, '\0') + user + std::string(1, '\0') + pass;
        std::string b64 = base64(plain);
        if (!send_text("<auth xmlns='urn:ietf:params:xml:ns:xmpp-sasl' mechanism='PLAIN'>" + b64 +
                       "</auth>") ||
            !recv_until("<success"))
            return false;
        if (!open_stream())
            return false;
        in.clear();
        return send_text("<iq type='set' id='b1'><bind "
                         "xmlns='urn:ietf:params:xml:ns:xmpp-bind'><resource>acs</resource>"
                         "</bind></iq>") &&
               recv_until("</iq>");
    }
    // Sends a connection request to the agent's JID; the type of the
    // answer ("result", "error") and, for an error, its condition.
    std::string request(const std::string &to, const std::string &user, const std::string &pass,
                        const std::string &id)
    {
        // Drops the answers to earlier requests. Each call should still use an id of its own,
        // since a late answer is told apart by nothing else.
        in.clear();
        // Credentials are escaped so that characters such as & or < in them cannot break the
        // stanza.
        if (!send_text("<iq type='get' id='" + id + "' to='" + to +
                       "'><connectionRequest "
                       "xmlns='urn:broadband-forum-org:cwmp:xmppConnReq-1-0'><username>" +
                       esc(user) + "</username><password>" + esc(pass) +
                       "</password></connectionRequest></iq>"))
            return "send failed";
        std::string mark = "id='" + id + "'";
        auto end = std::chrono::steady_clock::now() + 5s;
        while (std::chrono::steady_clock::now() < end) {
            // The server may write attributes with either kind of quote, so both forms of the id
            // are searched for.
            size_t at = in.find(mark);
            size_t alt = in.find("id=\"" + id + "\"");
            if (at == std::string::npos)
                at = alt;
            if (at != std::string::npos) {
                // The id can stand anywhere among the attributes, so the start of the stanza is
                // found by searching backwards from it.
                size_t start = in.rfind("<iq", at);
                // An empty result may be self-closed, as in <iq id='cr1' type='result'/>, and then
                // has no </iq>. The "/>" test accepts that form, but only after the two-second
                // wait for the closing tag has run out.
                if (!recv_until("</iq>", 2s) && in.find("/>", at) == std::string::npos)
                    return "no answer";
                std::string iq = in.substr(start);
                if (iq.find("type='result'") != std::string::npos ||
                    iq.find("type=\"result\"") != std::string::npos)
                    return "result";
                // The first condition from this list found in the text is returned, for example
                // "error not-authorized". An error with none of them gives plain "error".
                for (const char *c : {"not-authorized", "service-unavailable",
                                      "resource-constraint", "item-not-found"})
                    if (iq.find(c) != std::string::npos)
                        return std::string("error ") + c;
                return "error";
            }
            // recv_until() looks for the single-quoted id alone. The short 500 ms limit brings
            // control back to the top of the loop, where the double-quoted form is noticed too;
            // the outer deadline of five seconds bounds the whole wait.
            if (!recv_until(mark, 500ms) && in.find("id=\"" + id + "\"") == std::string::npos)
                continue;
        }
        return "no answer";
    }
    static std::string base64(const std::string &s)
    {
        static const char t[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        std::string out;
        size_t i = 0;
        // Three bytes become four 6-bit indexes: "abc" is 0x616263, split into 24, 22, 9 and 35,
        // which gives "YWJj". The condition is written as i + 2 < size because size - 2 would wrap
        // around for shorter input. The casts to unsigned char keep bytes of 0x80 and above from
        // being sign-extended.
        for (; i + 2 < s.size(); i += 3) {
            unsigned v = unsigned((unsigned char)s[i]) << 16 |
                         unsigned((unsigned char)s[i + 1]) << 8 | (unsigned char)s[i + 2];
            out += t[v >> 18];
            out += t[(v >> 12) & 63];
            out += t[(v >> 6) & 63];
            out += t[v & 63];
        }
        // One or two bytes are left over; the missing ones count as zero bits and are shown by
        // padding. "a" becomes "YQ==" and "ab" becomes "YWI=".
        if (i < s.size()) {
            unsigned v = unsigned((unsigned char)s[i]) << 16;
            if (i + 1 < s.size())
                v |= unsigned((unsigned char)s[i + 1]) << 8;
            out += t[v >> 18];
            out += t[(v >> 12) & 63];
            out += i + 1 < s.size() ? t[(v >> 6) & 63] : '=';
            out += '=';
        }
        return out;
    }
    ~AcsClient()
    {
        if (fd >= 0)
            close(fd);
    }
};

// The search resumes one character after each match, so overlapping matches count separately: "aa"
// occurs twice in "aaa".
size_t count(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1))
        n++;
    return n;
}

// Bytes the server has received on its client connections so far (the
// kernel's count, as ss reports it).
long server_bytes_received(const std::string &ns)
{
    // Both ends of a loopback connection are visible in the namespace. Filtering on source port
    // 5222 keeps the server's end, so each connection is counted once. Closed connections drop out
    // of the sum, which can therefore shrink between two calls.
    std::string cmd = "ip netns exec " + ns + " ss -tin state established '( sport = :5222 )'";
    FILE *p = popen(cmd.c_str(), "r");
    if (!p)
        return -1;
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
        out.append(buf, n);
    pclose(p);
    long total = 0;
    // 15 is the length of "bytes_received:", so atol() starts at the first digit and stops after
    // the last. The result is 0 without a connection, and -1 above if ss could not be started.
    for (size_t at = out.find("bytes_received:"); at != std::string::npos;
         at = out.find("bytes_received:", at + 1))
        total += atol(out.c_str() + at + 15);
    return total;
}

// Counts matches in the whole log, not just new ones. To wait for a second occurrence a caller
// passes 2, as the reconnect check does.
bool wait_log(AgentWorld &w, const std::string &what, size_t times, std::chrono::seconds limit)
{
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (count(w.log(), what) >= times)
            return true;
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

// Counts sessions rather than events: one that carries the code twice adds one.
int sessions_with(const acs_sim::acs &acs, const std::string &code)
{
    int n = 0;
    for (auto &s : acs.sessions())
        n += s.has_event(code) ? 1 : 0;
    return n;
}

// What the first session sets: the XMPP connection, the server, who may
// send requests and the connection request credentials.
std::string provision(bool use_tls, int keepalive)
{
    // Everything goes in one SetParameterValues, so the connection is never left half configured
    // by a bad value. The short retry intervals, 1 at first and 4 at most, let a reconnect fit in
    // the 30 seconds the test allows. The allowed list names acs alone, which is what gets the
    // intruder refused.
    return spv(
        {{"Device.XMPP.Connection.1.Enable", "xsd:boolean", "true"},
         {"Device.XMPP.Connection.1.Username", "xsd:string", "cpe"},
         {"Device.XMPP.Connection.1.Password", "xsd:string", "cpe-secret"},
         {"Device.XMPP.Connection.1.Domain", "xsd:string", DOMAIN},
         {"Device.XMPP.Connection.1.Resource", "xsd:string", "cwmp"},
         {"Device.XMPP.Connection.1.UseTLS", "xsd:boolean", use_tls ? "true" : "false"},
         {"Device.XMPP.Connection.1.KeepAliveInterval", "xsd:int", std::to_string(keepalive)},
         {"Device.XMPP.Connection.1.ServerConnectAlgorithm", "xsd:string", "ServerTable"},
         {"Device.XMPP.Connection.1.ServerRetryInitialInterval", "xsd:unsignedInt", "1"},
         {"Device.XMPP.Connection.1.ServerRetryIntervalMultiplier", "xsd:unsignedInt", "2000"},
         {"Device.XMPP.Connection.1.ServerRetryMaxInterval", "xsd:unsignedInt", "4"},
         {"Device.XMPP.Connection.1.Server.1.Enable", "xsd:boolean", "true"},
         {"Device.XMPP.Connection.1.Server.1.ServerAddress", "xsd:string", "127.0.0.1"},
         {"Device.XMPP.Connection.1.Server.1.Port", "xsd:unsignedInt", "5222"},
         {"Device.ManagementServer.ConnReqXMPPConnection", "xsd:string",
          "Device.XMPP.Connection.1"},
         {"Device.ManagementServer.ConnReqAllowedJabberIDs", "xsd:string",
          std::string("acs@") + DOMAIN},
         {"Device.ManagementServer.ConnectionRequestUsername", "xsd:string", CR_USER},
         {"Device.ManagementServer.ConnectionRequestPassword", "xsd:string", CR_PASS}},
        "xmpp-1");
}

// The agent, the test ACS and prosody in one namespace.
struct XmppLab {
    // Declared first so that it is destroyed last, after the agent and the ACS that run inside the
    // namespace.
    Netns ns;
    acs_sim::acs acs;
    AgentWorld world;
    // Set when the environment lacks something the lab needs. It stays empty for other failures,
    // and the tests print it with their assertion.
    std::string skip;

    bool start_agent(bool use_tls, int keepalive, Prosody &server)
    {
        if (!ns.made) {
            skip = "network namespaces need root";
            return false;
        }
        if (!exists("/usr/bin/prosody")) {
            skip = "prosody is not installed";
            return false;
        }
        // The script has to be in place before the agent starts, because the agent's first session
        // is the one that delivers the XMPP settings.
        acs.set_script(1, {provision(use_tls, keepalive)});
        bool ok = false;
        in_netns(ns.name, [&] { ok = acs.start(acs_sim::options{}) > 0; });
        if (!ok)
            return false;
        // The URL is read after acs.start() has succeeded, and written to the agent's store before
        // the agent starts.
        world.point_at(acs.url());
        world.periodic(0, 3600);
        world.set_int(0x30000a, 1); // the TR-181 model
        in_netns(ns.name, [&] {
            world.start({"-L", "4", "-M", "1"},
                        {"ORVANE_CA_CERT=" + server.dir.path() + "srv.crt"});
        });
        return acs.wait_sessions(1, 30s, true);
    }
};

// The stages build on one another and their order matters: session counts and log matches
// accumulate over the whole test, so "XMPP connected" is expected once before the server's restart
// and twice after it.
TEST(XmppConnReq, StaysConnectedAndARequestFromTheAcsBringsASession)
{
    Prosody server;
    XmppLab lab;
    if (!lab.ns.made)
        GTEST_SKIP() << "network namespaces need root";
    ASSERT_TRUE(server.configure("good"));
    ASSERT_TRUE(server.start(lab.ns.name)) << read_file(server.log);
    ASSERT_TRUE(lab.start_agent(true, 1, server)) << lab.skip << lab.world.log();
    AgentWorld &world = lab.world;
    ASSERT_TRUE(
        wait_log(world, "XMPP connected to 127.0.0.1 as cpe@xmpp.test/cwmp over TLS", 1, 20s))
        << world.log();

    // The bound JID is a value change of ConnReqJabberID (forced active).
    for (int i = 0; i < 100 && sessions_with(lab.acs, "4 VALUE CHANGE") == 0; i++)
        std::this_thread::sleep_for(100ms);
    // If several value-change sessions carry the parameter, the last one decides.
    bool reported = false;
    for (auto &s : lab.acs.sessions())
        if (s.has_event("4 VALUE CHANGE"))
            if (auto *p = s.find_parameter("Device.ManagementServer.ConnReqJabberID"))
                reported = p->value == "cpe@xmpp.test/cwmp";
    EXPECT_TRUE(reported) << world.log();

    // One white-space keep-alive a second reaches the server and the
    // connection stays the same.
    long before_idle = server_bytes_received(lab.ns.name);
    // With an interval of 1, seven seconds should bring about seven single-byte keep-alives;
    // asking for 5 leaves slack for timing. The test's own client must log in after this
    // measurement, or its traffic would be added to the sum.
    std::this_thread::sleep_for(7s);
    long after_idle = server_bytes_received(lab.ns.name);
    // Rules out both -1, when ss could not run, and 0, when no connection was found; either would
    // make the difference meaningless.
    ASSERT_GT(before_idle, 0);
    EXPECT_GE(after_idle - before_idle, 5) << before_idle << " then " << after_idle;
    EXPECT_EQ(count(world.log(), "XMPP connected"), 1u) << world.log();
    EXPECT_EQ(count(world.log(), "XMPP connection lost"), 0u) << world.log();

    AcsClient acs_side;
    ASSERT_TRUE(acs_side.login(lab.ns.name, "acs", "acs-secret")) << acs_side.in;
    // Scripts are numbered from 1 and sessions() is indexed from 0. With two sessions so far, the
    // script goes to session 3, which is read back as s[2]. It is set before the request so that
    // the new session finds it.
    size_t before = lab.acs.sessions().size();
    lab.acs.set_script(
        int(before) + 1,
        {gpv({"Device.XMPP.Connection.1.Status", "Device.XMPP.Connection.1.JabberID",
              "Device.XMPP.Connection.1.TLSEstablished", "Device.ManagementServer.ConnReqJabberID",
              "Device.ManagementServer.SupportedConnReqMethods",
              "Device.XMPP.SupportedServerConnectAlgorithms"})});
    EXPECT_EQ(acs_side.request("cpe@xmpp.test/cwmp", CR_USER, CR_PASS, "cr1"), "result");
    ASSERT_TRUE(lab.acs.wait_sessions(before + 1, 20s, true)) << world.log();
    auto s = lab.acs.sessions();
    const auto &cr = s[before];
    EXPECT_TRUE(cr.has_event("6 CONNECTION REQUEST"));
    ASSERT_FALSE(cr.rpcs.empty());
    // Looking values up by name makes the order of the answer irrelevant. A name that is missing
    // reads as an empty string and fails its check.
    std::map<std::string, std::string> got;
    for (auto &v : cr.rpcs[0].values)
        got[v.name] = v.value;
    EXPECT_EQ(got["Device.XMPP.Connection.1.Status"], "Up");
    EXPECT_EQ(got["Device.XMPP.Connection.1.JabberID"], "cpe@xmpp.test/cwmp");
    EXPECT_EQ(got["Device.XMPP.Connection.1.TLSEstablished"], "1");
    EXPECT_EQ(got["Device.ManagementServer.ConnReqJabberID"], "cpe@xmpp.test/cwmp");
    EXPECT_NE(got["Device.ManagementServer.SupportedConnReqMethods"].find("XMPP"),
              std::string::npos);
    EXPECT_EQ(got["Device.XMPP.SupportedServerConnectAlgorithms"], "DNS,ServerTable");

    // Wrong credentials, and a sender the list does not allow: refused, no session.
    int cr_sessions = sessions_with(lab.acs, "6 CONNECTION REQUEST");
    // The sender is allowed and the password is wrong; the intruder below has the right
    // credentials and is not allowed. The different error conditions show which of the two checks
    // refused.
    EXPECT_EQ(acs_side.request("cpe@xmpp.test/cwmp", CR_USER, "wrong", "cr2"),
              "error not-authorized");
    AcsClient intruder;
    ASSERT_TRUE(intruder.login(lab.ns.name, "intruder", "intruder-secret")) << intruder.in;
    EXPECT_EQ(intruder.request("cpe@xmpp.test/cwmp", CR_USER, CR_PASS, "cr3"),
              "error service-unavailable");
    // Gives a session started by mistake time to reach the ACS before the count is compared.
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(sessions_with(lab.acs, "6 CONNECTION REQUEST"), cr_sessions);

    // The server restarts: the agent comes back with its back-off and the
    // next request works.
    server.stop();
    // The loss must be logged before the server is started again, so that the second "XMPP
    // connected to" belongs to a new connection.
    ASSERT_TRUE(wait_log(world, "XMPP connection lost", 1, 10s)) << world.log();
    ASSERT_TRUE(server.start(lab.ns.name));
    ASSERT_TRUE(wait_log(world, "XMPP connected to", 2, 30s)) << world.log();
    // A new client is needed because the connection of acs_side ended with the old server process.
    AcsClient again;
    ASSERT_TRUE(again.login(lab.ns.name, "acs", "acs-secret")) << again.in;
    EXPECT_EQ(again.request("cpe@xmpp.test/cwmp", CR_USER, CR_PASS, "cr4"), "result");
    // Polls for up to 20 seconds until the count moves. The exact comparison after it also catches
    // the two refused requests leading to sessions late.
    for (int i = 0; i < 200 && sessions_with(lab.acs, "6 CONNECTION REQUEST") == cr_sessions; i++)
        std::this_thread::sleep_for(100ms);
    EXPECT_EQ(sessions_with(lab.acs, "6 CONNECTION REQUEST"), cr_sessions + 1) << world.log();
    EXPECT_TRUE(world.alive());
}

TEST(XmppConnReq, RefusesAServerWithoutTlsWhenTlsIsRequiredAndAWrongCertificate)
{
    // Each pass builds its own server and lab, and both are destroyed before the next pass, which
    // frees the namespace name for reuse.
    for (const char *tls : {"none", "wrong"}) {
        Prosody server;
        XmppLab lab;
        if (!lab.ns.made)
            GTEST_SKIP() << "network namespaces need root";
        ASSERT_TRUE(server.configure(tls));
        ASSERT_TRUE(server.start(lab.ns.name)) << read_file(server.log);
        // This succeeds although XMPP cannot connect: the first session with the ACS does not
        // depend on prosody.
        ASSERT_TRUE(lab.start_agent(true, -1, server)) << lab.skip << lab.world.log();
        const char *why = std::string(tls) == "none"
                              ? "UseTLS is set and the server offers no STARTTLS"
                              : "TLS handshake or certificate check failed";
        // Two occurrences show that the agent refuses again when it retries, and does not fall
        // back to an unprotected or unverified connection after the first failure.
        EXPECT_TRUE(wait_log(lab.world, why, 2, 20s)) << tls << "\n" << lab.world.log();
        EXPECT_EQ(count(lab.world.log(), "XMPP connected"), 0u) << tls;
        // nothing of the agent's password went out in the clear
        EXPECT_EQ(count(read_file(server.log), "cpe-secret"), 0u);
        EXPECT_TRUE(lab.world.alive());
    }
}

} // namespace
