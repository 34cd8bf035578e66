/*
 * The test ACS driven by real HTTP clients on loopback: a raw-socket client
 * that writes requests byte for byte the way a CPE agent does, and curl.
 *
 * Every test owns its server object; the raw client owns its socket. Waits
 * are bounded (short poll time-outs), so a broken server fails, never hangs.
 */
#include "acs_sim.h"

#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace
{

using namespace std::chrono_literals;

/* ---- a minimal HTTP client, independent of the server's own parser ---- */

struct reply {
    int status = -1; /* -1: nothing came back */
    std::string head;
    std::string body;
    bool closed = false; /* the server closed the connection */
    std::string raw;

    std::string header(const std::string &name) const
    {
        std::istringstream in(head);
        std::string line;
        while (std::getline(in, line)) {
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            if (line.size() > name.size() &&
                strncasecmp(line.c_str(), name.c_str(), name.size()) == 0 &&
                line[name.size()] == ':') {
                size_t v = line.find_first_not_of(' ', name.size() + 1);
                return v == std::string::npos ? "" : line.substr(v);
            }
        }
        return "";
    }
};

struct client {
    int fd = -1;
    std::string left; /* bytes of a following response already read */
    explicit client(int port)
    {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
            close(fd);
            fd = -1;
        }
    }
    ~client()
    {
        if (fd >= 0)
            close(fd);
    }
    bool send_raw(const std::string &s)
    {
        return ::send(fd, s.data(), s.size(), MSG_NOSIGNAL) == (ssize_t)s.size();
    }

    /* Reads one response; wait_ms bounds each wait for bytes. */
    reply read(int wait_ms = 3000)
    {
        reply r;
        std::string buf;
        buf.swap(left);
        size_t head_end = std::string::npos;
        size_t want = std::string::npos;
        for (;;) {
            if (head_end == std::string::npos) {
                head_end = buf.find("\r\n\r\n");
                if (head_end != std::string::npos) {
                    r.head = buf.substr(0, head_end);
                    if (r.head.compare(0, 5, "HTTP/") == 0)
                        r.status = atoi(r.head.c_str() + 9);
                    std::string cl = r.header("Content-Length");
                    want = head_end + 4 + (cl.empty() ? 0 : std::stoul(cl));
                }
            }
            if (want != std::string::npos && buf.size() >= want)
                break;
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, wait_ms) <= 0)
                break;
            char chunk[65536];
            ssize_t n = recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) {
                r.closed = true;
                break;
            }
            buf.append(chunk, static_cast<size_t>(n));
        }
        if (want != std::string::npos && buf.size() >= want) {
            r.body = buf.substr(head_end + 4, want - head_end - 4);
            left = buf.substr(want);
            buf.resize(want);
        }
        r.raw = buf;
        return r;
    }
    /* True when the server closed the connection within wait_ms. */
    bool closed_by_peer(int wait_ms)
    {
        pollfd p{fd, POLLIN, 0};
        char c;
        return poll(&p, 1, wait_ms) == 1 && recv(fd, &c, 1, MSG_PEEK) == 0;
    }
};

/* Requests in the exact form a CPE agent writes them (no blank after most colons). */
std::string soap_post(const std::string &body, const std::string &extra = "")
{
    return "POST /acs HTTP/1.1\r\nHost:127.0.0.1\r\nUser-Agent:TR069_AGENT/1.0\r\nContent-Length:" +
           std::to_string(body.size()) +
           "\r\nConnection:keep-alive\r\nContent-Type:text/xml; charset=utf-8\r\nSOAPAction:\r\n" +
           extra + "\r\n" + body;
}

std::string empty_post(const std::string &extra = "")
{
    return "POST /acs "
           "HTTP/1.1\r\nHost:127.0.0.1\r\nUser-Agent:TR069_AGENT/1.0\r\nContent-Length:0\r\n"
           "Connection:keep-alive\r\nContent-Type: text/plain; charset=utf-8\r\n" +
           extra + "\r\n";
}

std::string env(const std::string &id, const std::string &method)
{
    std::string s = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<SOAP-ENV:Envelope "
                    "xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\" "
                    "xmlns:SOAP-ENC=\"http://schemas.xmlsoap.org/soap/encoding/\" "
                    "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
                    "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" "
                    "xmlns:cwmp=\"urn:dslforum-org:cwmp-1-0\">";
    if (!id.empty())
        s += "<SOAP-ENV:Header><cwmp:ID SOAP-ENV:mustUnderstand=\"1\">" + id +
             "</cwmp:ID></SOAP-ENV:Header>";
    return s +
           "<SOAP-ENV:Body SOAP-ENV:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">" +
           method + "</SOAP-ENV:Body></SOAP-ENV:Envelope>\n";
}

std::string inform(const std::vector<std::pair<std::string, std::string>> &events)
{
    std::string ev;
    for (const auto &e : events)
        ev += "<EventStruct><EventCode>" + e.first + "</EventCode><CommandKey>" + e.second +
              "</CommandKey></EventStruct>";
    return env(
        "inform",
        "<cwmp:Inform><DeviceId><Manufacturer>Orvane</Manufacturer><OUI>00A0C5</OUI>"
        "<ProductClass>GW</ProductClass><SerialNumber>SN42</SerialNumber></DeviceId>"
        "<Event xsi:type=\"SOAP-ENC:Array\" SOAP-ENC:arrayType=\"cwmp:EventStruct[" +
            std::to_string(events.size()) + "]\">" + ev +
            "</Event><MaxEnvelopes>1</MaxEnvelopes><CurrentTime>2026-01-01T00:00:00</CurrentTime>"
            "<RetryCount>2</RetryCount><ParameterList xsi:type=\"SOAP-ENC:Array\" "
            "SOAP-ENC:arrayType=\"cwmp:ParameterValueStruct[1]\"><ParameterValueStruct>"
            "<Name>InternetGatewayDevice.DeviceInfo.SoftwareVersion</Name>"
            "<Value xsi:type=\"xsd:string\">1.0 &amp; more</Value></ParameterValueStruct>"
            "</ParameterList></cwmp:Inform>");
}

std::string id_of(const std::string &body)
{
    size_t a = body.find("<cwmp:ID");
    if (a == std::string::npos)
        return "";
    a = body.find('>', a) + 1;
    return body.substr(a, body.find('<', a) - a);
}

std::string md5_hex(const std::string &s)
{
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    EVP_Digest(s.data(), s.size(), d, &n, EVP_md5(), nullptr);
    char out[40];
    for (unsigned i = 0; i < n; i++)
        snprintf(out + 2 * i, 3, "%02x", d[i]);
    return std::string(out, 2 * n);
}

std::string param(const std::string &challenge, const std::string &name)
{
    size_t a = challenge.find(name + "=\"");
    if (a == std::string::npos)
        return "";
    a += name.size() + 2;
    return challenge.substr(a, challenge.find('"', a) - a);
}

/* The Authorization line a CPE agent writes: qop quoted, every field present. */
std::string agent_digest(const std::string &challenge, const std::string &user,
                         const std::string &pass, const std::string &uri, unsigned nc)
{
    char ncs[9];
    snprintf(ncs, sizeof ncs, "%08x", nc);
    std::string realm = param(challenge, "realm"), nonce = param(challenge, "nonce");
    std::string cnonce = "0a1b2c3d4e5f60718293a4b5c6d7e8f9";
    std::string ha1 = md5_hex(user + ":" + realm + ":" + pass);
    std::string resp =
        md5_hex(ha1 + ":" + nonce + ":" + ncs + ":" + cnonce + ":auth:" + md5_hex("POST:" + uri));
    return "Authorization: Digest username=\"" + user + "\", realm=\"" + realm +
           "\", qop=\"auth\", algorithm=\"MD5\", uri=\"" + uri + "\", nonce=\"" + nonce +
           "\", nc=" + ncs + ", cnonce=\"" + cnonce + "\", response=\"" + resp + "\", opaque=\"" +
           param(challenge, "opaque") + "\"\r\n";
}

/* Runs a command, returns its standard output; status in *rc. */
std::string run(const std::string &cmd, int *rc = nullptr)
{
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p)
        return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    int st = pclose(p);
    if (rc)
        *rc = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
}

struct temp_dir {
    std::filesystem::path path;
    temp_dir()
    {
        char tmpl[] = "/tmp/acs_sim_test.XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~temp_dir() { std::filesystem::remove_all(path); }
    std::string file(const std::string &name, const std::string &content) const
    {
        std::string p = (path / name).string();
        std::ofstream(p, std::ios::binary) << content;
        return p;
    }
};

acs_sim::options opts()
{
    acs_sim::options o;
    o.path = "/acs";
    o.idle_timeout_ms = 5000;
    return o;
}

/* ---- a whole scripted session ---- */

TEST(Session, InformScriptedRpcsAndTheEnd)
{
    acs_sim::acs a;
    a.set_script(0, {"<cwmp:GetRPCMethods/>", "GetParameterValues A.B."}); /* XML or shorthand */
    ASSERT_GT(a.start(opts()), 0) << a.last_error();
    client c(a.port());
    ASSERT_GE(c.fd, 0);

    ASSERT_TRUE(c.send_raw(soap_post(inform({{"0 BOOTSTRAP", ""}, {"1 BOOT", ""}}))));
    reply r = c.read();
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.header("Content-Type").find("text/xml"), std::string::npos);
    EXPECT_NE(r.body.find("<cwmp:InformResponse>"), std::string::npos);
    EXPECT_NE(r.body.find("<MaxEnvelopes>1</MaxEnvelopes>"), std::string::npos);
    EXPECT_NE(r.body.find("xmlns:cwmp=\"urn:dslforum-org:cwmp-1-0\""), std::string::npos);
    EXPECT_NE(r.body.find("xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\""),
              std::string::npos);
    EXPECT_EQ(id_of(r.body), "inform"); /* the CPE's ID is echoed */

    ASSERT_TRUE(c.send_raw(empty_post()));
    r = c.read();
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("<cwmp:GetRPCMethods/>"), std::string::npos);
    std::string id1 = id_of(r.body);
    EXPECT_FALSE(id1.empty());

    ASSERT_TRUE(
        c.send_raw(soap_post(env(id1, "<cwmp:GetRPCMethodsResponse><MethodList "
                                      "SOAP-ENC:arrayType=\"xsd:string[2]\"><string>Inform</string>"
                                      "<string>GetRPCMethods</string></MethodList>"
                                      "</cwmp:GetRPCMethodsResponse>"))));
    r = c.read();
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("<string>A.B.</string>"), std::string::npos);
    std::string id2 = id_of(r.body);
    EXPECT_NE(id2, id1);

    ASSERT_TRUE(c.send_raw(soap_post(env(id2, "<cwmp:GetParameterValuesResponse><ParameterList>"
                                              "<ParameterValueStruct><Name>A.B.C</Name>"
                                              "<Value xsi:type=\"xsd:unsignedInt\">7</Value>"
                                              "</ParameterValueStruct></ParameterList>"
                                              "</cwmp:GetParameterValuesResponse>"))));
    r = c.read();
    EXPECT_EQ(r.status, 204); /* nothing left: empty answer */
    EXPECT_EQ(r.header("Content-Length"), "");
    EXPECT_EQ(r.header("Connection"), "");
    ASSERT_TRUE(a.wait_sessions(1, 2s, true)); /* the 204 ends the session */
    EXPECT_EQ(a.sessions()[0].requests_after_end, 0);

    /* An empty POST after the end is counted against the session. */
    ASSERT_TRUE(c.send_raw(empty_post()));
    r = c.read();
    EXPECT_EQ(r.status, 204);

    auto ss = a.sessions();
    ASSERT_EQ(ss.size(), 1u);
    const auto &s = ss[0];
    EXPECT_TRUE(s.completed);
    EXPECT_EQ(s.end_reason, "completed");
    EXPECT_EQ(s.requests_after_end, 1);
    EXPECT_TRUE(s.has_event("0 BOOTSTRAP"));
    EXPECT_TRUE(s.has_event("1 BOOT"));
    EXPECT_EQ(s.manufacturer, "Orvane");
    EXPECT_EQ(s.oui, "00A0C5");
    EXPECT_EQ(s.serial_number, "SN42");
    EXPECT_EQ(s.max_envelopes, 1);
    EXPECT_EQ(s.retry_count, 2);
    EXPECT_EQ(s.current_time, "2026-01-01T00:00:00");
    EXPECT_EQ(s.cwmp_namespace, "urn:dslforum-org:cwmp-1-0");
    const acs_sim::parameter *sw =
        s.find_parameter("InternetGatewayDevice.DeviceInfo.SoftwareVersion");
    ASSERT_NE(sw, nullptr);
    EXPECT_EQ(sw->value, "1.0 & more");
    EXPECT_EQ(sw->type, "xsd:string");
    ASSERT_EQ(s.exchanges.size(), 5u);
    EXPECT_EQ(s.exchanges[0].cpe_method, "Inform");
    EXPECT_EQ(s.exchanges[0].acs_method, "InformResponse");
    EXPECT_EQ(s.exchanges[1].cpe_method, "");
    EXPECT_EQ(s.exchanges[1].acs_method, "GetRPCMethods");
    EXPECT_EQ(s.exchanges[0].request.start_line, "POST /acs HTTP/1.1");
    /* the exact bytes stay available: this CPE writes no blank after most colons */
    EXPECT_NE(s.exchanges[1].request.raw_head.find("\r\nContent-Length:0\r\n"), std::string::npos);
    EXPECT_EQ(s.exchanges[1].response.raw_head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    ASSERT_NE(s.exchanges[0].request.find("host"), nullptr);
    EXPECT_EQ(*s.exchanges[0].request.find("host"), "127.0.0.1");
    ASSERT_EQ(s.rpcs.size(), 2u);
    EXPECT_EQ(s.rpcs[0].request_method, "GetRPCMethods");
    EXPECT_EQ(s.rpcs[0].response_method, "GetRPCMethodsResponse");
    EXPECT_EQ(s.rpcs[0].names, (std::vector<std::string>{"Inform", "GetRPCMethods"}));
    EXPECT_EQ(s.rpcs[1].response_method, "GetParameterValuesResponse");
    ASSERT_EQ(s.rpcs[1].values.size(), 1u);
    EXPECT_EQ(s.rpcs[1].values[0].name, "A.B.C");
    EXPECT_EQ(s.rpcs[1].values[0].value, "7");
    EXPECT_EQ(s.rpcs[1].values[0].type, "xsd:unsignedInt");
}

TEST(Session, CpeFaultsRequestsAndPerSessionScripts)
{
    acs_sim::acs a;
    a.set_script(0, {"<cwmp:Reboot><CommandKey>k</CommandKey></cwmp:Reboot>"});
    a.set_script(2, {});
    acs_sim::cpe_fault f;
    f.method = "TransferComplete";
    f.code = 8005;
    f.times = 1;
    a.add_cpe_fault(f);
    ASSERT_GT(a.start(opts()), 0);
    {
        client c(a.port());
        c.send_raw(soap_post(inform({{"1 BOOT", ""}, {"7 TRANSFER COMPLETE", ""}})));
        EXPECT_EQ(c.read().status, 200);
        std::string tc =
            "<cwmp:TransferComplete><CommandKey>dl</CommandKey><FaultStruct><FaultCode>0"
            "</FaultCode><FaultString></FaultString></FaultStruct></cwmp:TransferComplete>";
        c.send_raw(soap_post(env("transfercomplete", tc)));
        reply r = c.read();
        EXPECT_EQ(r.status, 200);
        EXPECT_NE(r.body.find("<FaultCode>8005</FaultCode>"), std::string::npos);
        EXPECT_EQ(id_of(r.body), "transfercomplete");
        c.send_raw(soap_post(env("transfercomplete", tc))); /* the retry is accepted */
        r = c.read();
        EXPECT_NE(r.body.find("<cwmp:TransferCompleteResponse/>"), std::string::npos);
        c.send_raw(soap_post(env("x1", "<cwmp:Frobnicate/>"))); /* unknown CPE method */
        r = c.read();
        EXPECT_NE(r.body.find("<FaultCode>8000</FaultCode>"), std::string::npos);
        c.send_raw(empty_post());
        r = c.read();
        EXPECT_NE(r.body.find("<cwmp:Reboot>"), std::string::npos);
        /* The CPE refuses the RPC with a fault. */
        c.send_raw(soap_post(env(id_of(r.body),
                                 "<SOAP-ENV:Fault><faultcode>Client</faultcode><faultstring>"
                                 "CWMP fault</faultstring><detail><cwmp:Fault><FaultCode>9002"
                                 "</FaultCode><FaultString>Internal error</FaultString>"
                                 "</cwmp:Fault></detail></SOAP-ENV:Fault>")));
        EXPECT_EQ(c.read().status, 204); /* nothing left: the end */
    }
    {
        client c(a.port()); /* session 2 has its own, empty script */
        c.send_raw(soap_post(inform({{"2 PERIODIC", ""}})));
        EXPECT_EQ(c.read().status, 200);
        c.send_raw(empty_post());
        EXPECT_EQ(c.read().status, 204);
    }
    ASSERT_TRUE(a.wait_sessions(2, 2s, true));
    auto ss = a.sessions();
    ASSERT_EQ(ss.size(), 2u);
    ASSERT_EQ(ss[0].rpcs.size(), 1u);
    EXPECT_EQ(ss[0].rpcs[0].response_method, "Fault");
    EXPECT_EQ(ss[0].rpcs[0].fault_code, 9002);
    EXPECT_EQ(ss[0].rpcs[0].fault_string, "Internal error");
    EXPECT_EQ(ss[0].cpe_requests, (std::vector<std::string>{"Inform", "TransferComplete",
                                                            "TransferComplete", "Frobnicate"}));
    EXPECT_TRUE(ss[1].rpcs.empty());
    EXPECT_TRUE(ss[1].has_event("2 PERIODIC"));
    EXPECT_FALSE(ss[1].has_event("1 BOOT"));
}

TEST(Session, FramingKeepAliveAndMalformedRequests)
{
    acs_sim::acs a;
    ASSERT_GT(a.start(opts()), 0);
    {
        /* A chunked Inform and a pipelined empty POST in one write. */
        client c(a.port());
        std::string body = inform({{"1 BOOT", ""}});
        std::string req = "POST /acs HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
                          "Content-Type: text/xml\r\n\r\n";
        for (size_t off = 0; off < body.size(); off += 100) {
            std::string part = body.substr(off, 100);
            char size[16];
            snprintf(size, sizeof size, "%zx;ext=1\r\n", part.size());
            req += size + part + "\r\n";
        }
        req += "0\r\n\r\n" + empty_post();
        ASSERT_TRUE(c.send_raw(req));
        EXPECT_EQ(c.read().status, 200);
        EXPECT_EQ(c.read().status, 204);
    }
    ASSERT_TRUE(a.wait_sessions(1, 2s, true));
    {
        /* A client that waits for "100 Continue" before sending its body. */
        client c(a.port());
        std::string body = inform({{"2 PERIODIC", ""}});
        c.send_raw("POST /acs HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: " +
                   std::to_string(body.size()) + "\r\n\r\n");
        EXPECT_EQ(c.read().status, 100);
        c.send_raw(body);
        EXPECT_EQ(c.read().status, 200);
    }
    struct {
        const char *name;
        std::string request;
        int status;
    } bad[] = {
        {"no version", "POST /acs\r\n\r\n", 400},
        {"bad length", "POST /acs HTTP/1.1\r\nContent-Length: 12x\r\n\r\n", 400},
        {"two lengths", "POST /acs HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
         400},
        {"too large", "POST /acs HTTP/1.1\r\nContent-Length: 99999999\r\n\r\n", 413},
        {"not xml", soap_post("<a><b></a>"), 400},
        {"wrong path", "POST /other HTTP/1.1\r\nContent-Length: 0\r\n\r\n", 404},
        {"GET", "GET /acs HTTP/1.1\r\n\r\n", 405},
    };
    for (const auto &b : bad) {
        client c(a.port());
        c.send_raw(b.request);
        EXPECT_EQ(c.read().status, b.status) << b.name;
    }
}

/* ---- authentication ---- */

TEST(Auth, DigestChallengeAcceptAndReject)
{
    acs_sim::acs a;
    acs_sim::options o = opts();
    o.auth = acs_sim::auth_mode::digest;
    o.user = "cpe";
    o.password = "s3cret";
    ASSERT_GT(a.start(o), 0);
    std::string challenge;
    {
        client c(a.port());
        c.send_raw(soap_post(inform({{"1 BOOT", ""}})));
        reply r = c.read();
        ASSERT_EQ(r.status, 401);
        challenge = r.header("WWW-Authenticate");
        EXPECT_EQ(challenge.rfind("Digest ", 0), 0u);
        EXPECT_NE(challenge.find("qop=\"auth\""), std::string::npos);
        EXPECT_EQ(param(challenge, "nonce").size(), 32u);
        EXPECT_FALSE(param(challenge, "opaque").empty());
        EXPECT_EQ(challenge.find(",\""), std::string::npos);

        /* The answer on the same connection, as a CPE writes it. */
        c.send_raw(soap_post(inform({{"1 BOOT", ""}}),
                             agent_digest(challenge, "cpe", "s3cret", "/acs", 1)));
        EXPECT_EQ(c.read().status, 200);
        /* The empty POST carries no credentials: the connection is trusted. */
        c.send_raw(empty_post());
        EXPECT_EQ(c.read().status, 204);
        /* A replayed nonce count on the same connection is refused. */
        c.send_raw(soap_post(env("x", "<cwmp:GetRPCMethods/>"),
                             agent_digest(challenge, "cpe", "s3cret", "/acs", 1)));
        EXPECT_EQ(c.read().status, 401);
    }
    {
        /* A later session reuses the nonce from 00000001: accepted per connection. */
        client c(a.port());
        c.send_raw(soap_post(inform({{"2 PERIODIC", ""}}),
                             agent_digest(challenge, "cpe", "s3cret", "/acs", 1)));
        EXPECT_EQ(c.read().status, 200);
    }
    struct {
        const char *name;
        std::string authorization;
    } refused[] = {
        {"wrong password", agent_digest(challenge, "cpe", "wrong", "/acs", 1)},
        {"wrong user", agent_digest(challenge, "intruder", "s3cret", "/acs", 1)},
        {"wrong uri", agent_digest(challenge, "cpe", "s3cret", "/other", 1)},
        {"unknown nonce",
         agent_digest("nonce=\"00112233445566778899aabbccddeeff\", realm=\"acs_sim\", opaque=\"" +
                          param(challenge, "opaque") + "\"",
                      "cpe", "s3cret", "/acs", 1)},
        {"basic instead", "Authorization: Basic Y3BlOnMzY3JldA==\r\n"},
    };
    for (const auto &f : refused) {
        client c(a.port());
        c.send_raw(soap_post(inform({{"1 BOOT", ""}}), f.authorization));
        reply r = c.read();
        EXPECT_EQ(r.status, 401) << f.name;
        EXPECT_FALSE(r.header("WWW-Authenticate").empty()) << f.name;
    }
    ASSERT_TRUE(a.wait_sessions(2 + std::size(refused), 2s));
    auto ss = a.sessions();
    EXPECT_TRUE(ss[0].authenticated);
    EXPECT_EQ(ss[0].auth_failures, 1); /* the replay */
    EXPECT_TRUE(ss[1].authenticated);
    for (size_t i = 2; i < ss.size(); i++) {
        EXPECT_FALSE(ss[i].authenticated) << i;
        EXPECT_EQ(ss[i].auth_failures, 1) << i;
    }
}

TEST(Auth, StaleNonceIsFlagged)
{
    acs_sim::acs a;
    acs_sim::options o = opts();
    o.auth = acs_sim::auth_mode::digest;
    o.user = "cpe";
    o.password = "pw";
    o.nonce_lifetime_s = 1;
    ASSERT_GT(a.start(o), 0);
    client c(a.port());
    c.send_raw(soap_post(inform({{"1 BOOT", ""}})));
    std::string challenge = c.read().header("WWW-Authenticate");
    std::this_thread::sleep_for(1100ms);
    c.send_raw(
        soap_post(inform({{"1 BOOT", ""}}), agent_digest(challenge, "cpe", "pw", "/acs", 1)));
    reply r = c.read();
    EXPECT_EQ(r.status, 401);
    EXPECT_NE(r.header("WWW-Authenticate").find("stale=true"), std::string::npos);
}

TEST(Auth, CurlDigestAndBasic)
{
    temp_dir t;
    std::string body = t.file("inform.xml", inform({{"1 BOOT", ""}}));
    for (auto mode : {acs_sim::auth_mode::digest, acs_sim::auth_mode::basic}) {
        acs_sim::acs a;
        acs_sim::options o = opts();
        o.auth = mode;
        o.user = "cpe";
        o.password = "pa55";
        ASSERT_GT(a.start(o), 0);
        std::string flag = mode == acs_sim::auth_mode::digest ? "--digest" : "--basic";
        std::string base = std::string(CURL_BIN) +
                           " -s -o /dev/null -w '%{http_code}' --max-time 5 " + flag +
                           " -H 'Content-Type: text/xml' --data-binary @" + body + " " + a.url();
        EXPECT_EQ(run(base + " -u cpe:pa55"), "200") << flag;
        EXPECT_EQ(run(base + " -u cpe:nope"), "401") << flag;
        EXPECT_EQ(run(base), "401") << flag;
        ASSERT_TRUE(a.wait_sessions(3, 3s));
        auto ss = a.sessions();
        ASSERT_EQ(ss.size(), 3u);
        EXPECT_TRUE(ss[0].authenticated);
        EXPECT_TRUE(ss[0].inform_seen);
        EXPECT_FALSE(ss[1].authenticated);
        EXPECT_EQ(ss[1].auth_failures, 1);
        EXPECT_FALSE(ss[2].authenticated);
    }
}

/* ---- cookies ---- */

TEST(Cookies, SetOnFirstAnswerAndCarryASessionAcrossReconnects)
{
    acs_sim::acs a;
    acs_sim::options o = opts();
    o.set_cookie = true;
    o.extra_cookie_headers = {"Set-Cookie2: track=1; Version=1; Path=/acs"};
    a.set_script(0, {"<cwmp:GetRPCMethods/>"});
    ASSERT_GT(a.start(o), 0);
    std::string cookie;
    {
        client c(a.port());
        c.send_raw(soap_post(inform({{"1 BOOT", ""}})));
        reply r = c.read();
        std::string set = r.header("Set-Cookie");
        ASSERT_EQ(set.rfind("ACSSESSIONID=", 0), 0u) << r.head;
        EXPECT_NE(set.find("; Path=/"), std::string::npos);
        EXPECT_EQ(r.header("Set-Cookie2"), "track=1; Version=1; Path=/acs");
        cookie = set.substr(0, set.find(';'));
        c.send_raw(empty_post());
        r = c.read();
        EXPECT_EQ(r.header("Set-Cookie"), ""); /* only on the first answer */
        EXPECT_NE(r.body.find("GetRPCMethods"), std::string::npos);
        /* The connection drops before the CPE answers. */
    }
    ASSERT_TRUE(a.wait_sessions(1, 2s));
    {
        client c(a.port());
        c.send_raw(
            soap_post(env("acs-1-1",
                          "<cwmp:GetRPCMethodsResponse><MethodList/></cwmp:GetRPCMethodsResponse>"),
                      "Cookie: " + cookie + "\r\n"));
        EXPECT_EQ(c.read().status, 204);
        c.send_raw(empty_post());
        EXPECT_EQ(c.read().status, 204);
    }
    ASSERT_TRUE(a.wait_sessions(1, 2s, true));
    {
        client c(a.port()); /* a new Inform opens a new session with a new cookie */
        c.send_raw(soap_post(inform({{"2 PERIODIC", ""}}), "Cookie: " + cookie + "\r\n"));
        reply r = c.read();
        EXPECT_EQ(r.status, 200);
        EXPECT_NE(r.header("Set-Cookie").substr(0, cookie.size()), cookie);
    }
    auto ss = a.sessions();
    ASSERT_EQ(ss.size(), 2u);
    EXPECT_EQ(ss[0].cookie, cookie);
    EXPECT_EQ(ss[0].connections, 2);
    EXPECT_TRUE(ss[0].completed);
    ASSERT_EQ(ss[0].rpcs.size(), 1u);
    EXPECT_TRUE(ss[0].rpcs[0].answered);
    ASSERT_EQ(ss[0].exchanges.size(), 4u);
    EXPECT_EQ(ss[0].exchanges[2].connection, 2);
    ASSERT_NE(ss[0].exchanges[2].request.find("Cookie"), nullptr);
    EXPECT_EQ(*ss[0].exchanges[2].request.find("Cookie"), cookie);
}

TEST(Cookies, CurlReturnsTheCookieWithinOneRun)
{
    temp_dir t;
    std::string body = t.file("inform.xml", inform({{"1 BOOT", ""}}));
    acs_sim::acs a;
    acs_sim::options o = opts();
    o.set_cookie = true;
    ASSERT_GT(a.start(o), 0);
    /* One curl run, two requests on one connection, cookie engine on. */
    std::string cmd = std::string(CURL_BIN) + " -s -o /dev/null -o /dev/null --max-time 5 -b '' " +
                      "-H 'Content-Type: text/xml' --data-binary @" + body + " " + a.url() + " " +
                      a.url();
    int rc = -1;
    run(cmd, &rc);
    EXPECT_EQ(rc, 0);
    ASSERT_TRUE(a.wait_sessions(1, 3s));
    auto ss = a.sessions();
    /* The second Inform opens a second session; it carries the first one's cookie. */
    ASSERT_EQ(ss.size(), 2u);
    ASSERT_EQ(ss[1].exchanges.size(), 1u);
    const std::string *c = ss[1].exchanges[0].request.find("Cookie");
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(*c, ss[0].cookie);
}

/* ---- misbehaviour ---- */

TEST(Misbehaviour, EachModeThenANormalSession)
{
    struct {
        acs_sim::misbehaviour kind;
        const char *reason;
    } cases[] = {
        {acs_sim::misbehaviour::close_early, "closed early on purpose"},
        {acs_sim::misbehaviour::stall, "stalled on purpose"},
        {acs_sim::misbehaviour::garbage, "connection closed by CPE"},
        {acs_sim::misbehaviour::redirect, "connection closed by CPE"},
        {acs_sim::misbehaviour::oversized, "connection closed by CPE"},
        {acs_sim::misbehaviour::unavailable, "connection closed by CPE"},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.reason);
        acs_sim::acs a;
        acs_sim::options o = opts();
        o.oversize_bytes = 262144;
        a.set_misbehaviour(1, k.kind, 1);
        ASSERT_GT(a.start(o), 0);
        {
            client c(a.port());
            c.send_raw(soap_post(inform({{"1 BOOT", ""}})));
            reply r = c.read(k.kind == acs_sim::misbehaviour::stall ? 300 : 3000);
            switch (k.kind) {
            case acs_sim::misbehaviour::close_early:
                EXPECT_TRUE(r.closed);
                EXPECT_TRUE(r.raw.empty());
                break;
            case acs_sim::misbehaviour::stall:
                EXPECT_TRUE(r.raw.empty());
                EXPECT_FALSE(r.closed);
                EXPECT_FALSE(c.closed_by_peer(100));
                break;
            case acs_sim::misbehaviour::garbage:
                EXPECT_FALSE(r.raw.empty());
                EXPECT_NE(r.raw.rfind("HTTP/", 0), 0u);
                break;
            case acs_sim::misbehaviour::redirect:
                EXPECT_EQ(r.status, 307);
                EXPECT_EQ(r.header("Location"), a.url());
                break;
            case acs_sim::misbehaviour::oversized:
                EXPECT_EQ(r.status, 200);
                EXPECT_EQ(r.body.size(), 262144u);
                EXPECT_NE(r.body.find("</SOAP-ENV:Envelope>"), std::string::npos);
                break;
            case acs_sim::misbehaviour::unavailable:
                EXPECT_EQ(r.status, 503);
                EXPECT_EQ(r.header("Retry-After"), "1");
                break;
            case acs_sim::misbehaviour::drip: /* not in the table: it takes minutes */
            case acs_sim::misbehaviour::no_id:
            case acs_sim::misbehaviour::other_id:
            case acs_sim::misbehaviour::none:
                break;
            }
        } /* the CPE gives up and closes */
        {
            client c(a.port());
            c.send_raw(soap_post(inform({{"1 BOOT", ""}})));
            EXPECT_EQ(c.read().status, 200);
            c.send_raw(empty_post());
            EXPECT_EQ(c.read().status, 204);
        }
        ASSERT_TRUE(a.wait_sessions(2, 3s));
        auto ss = a.sessions();
        ASSERT_EQ(ss.size(), 2u);
        EXPECT_EQ(ss[0].end_reason, k.reason);
        EXPECT_FALSE(ss[0].completed);
        EXPECT_EQ(ss[0].exchanges.size(), 1u);
        EXPECT_TRUE(ss[1].completed);
    }
}

/* The habits of a default installation of a widely used ACS: its inform
 * provision first, the 204 that ends the session with "Connection: close",
 * and a request that still comes for the ended session refused and
 * counted. */
TEST(Habits, InformProvisionEndWithCloseAndRefusalAfterTheEnd)
{
    acs_sim::options o = opts();
    o.set_cookie = o.bare_cookie = true;
    o.cookie_name = "session";
    o.inform_provision = true;
    o.close_at_end = true;
    o.refuse_after_end = true;
    o.provision_password = "pw-42";
    acs_sim::acs a;
    ASSERT_GT(a.start(o), 0);
    EXPECT_EQ(a.provision_password(), "pw-42");
    std::string cookie;
    {
        client c(a.port());
        c.send_raw(soap_post(inform({{"0 BOOTSTRAP", ""}})));
        reply r = c.read();
        ASSERT_EQ(r.status, 200);
        cookie = r.header("Set-Cookie");
        ASSERT_EQ(cookie.rfind("session=", 0), 0u) << cookie;
        c.send_raw(empty_post("Cookie: " + cookie + "\r\n"));
        r = c.read();
        ASSERT_EQ(r.status, 200);
        const std::string ms = "InternetGatewayDevice.ManagementServer.";
        for (const std::string &part :
             {std::string("<cwmp:SetParameterValues>"), std::string("cwmp:ParameterValueStruct[5]"),
              "<Name>" + ms +
                  "ConnectionRequestUsername</Name><Value xsi:type=\"xsd:string\">"
                  "00A0C5-GW-SN42</Value>",
              "<Name>" + ms +
                  "ConnectionRequestPassword</Name><Value xsi:type=\"xsd:string\">"
                  "pw-42</Value>",
              "<Name>" + ms +
                  "PeriodicInformEnable</Name><Value xsi:type=\"xsd:boolean\">"
                  "true</Value>",
              "<Name>" + ms +
                  "PeriodicInformInterval</Name><Value "
                  "xsi:type=\"xsd:unsignedInt\">300</Value>",
              "<Name>" + ms +
                  "PeriodicInformTime</Name><Value xsi:type=\"xsd:dateTime\">"
                  "1970-01-01T04:26:45.939Z</Value>"})
            EXPECT_NE(r.body.find(part), std::string::npos) << part << "\n" << r.body;
        c.send_raw(soap_post(env(id_of(r.body), "<cwmp:SetParameterValuesResponse><Status>0"
                                                "</Status></cwmp:SetParameterValuesResponse>"),
                             "Cookie: " + cookie + "\r\n"));
        r = c.read();
        EXPECT_EQ(r.status, 204);
        EXPECT_EQ(r.header("Connection"), "close");
        EXPECT_TRUE(c.closed_by_peer(2000));
    }
    ASSERT_TRUE(a.wait_sessions(1, 2s, true));
    {
        /* A late empty POST on a new connection with the old cookie. */
        client c(a.port());
        c.send_raw(empty_post("Cookie: " + cookie + "\r\n"));
        reply r = c.read();
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(r.body, "Invalid session");
        EXPECT_TRUE(c.closed_by_peer(2000));
    }
    auto ss = a.sessions();
    ASSERT_EQ(ss.size(), 1u);
    EXPECT_TRUE(ss[0].completed);
    EXPECT_EQ(ss[0].requests_after_end, 1);
    EXPECT_EQ(ss[0].connections, 2);
    EXPECT_EQ(a.connection_count(), 2);
    ASSERT_EQ(ss[0].rpcs.size(), 1u);
    EXPECT_EQ(ss[0].rpcs[0].request_method, "SetParameterValues");
    EXPECT_EQ(ss[0].rpcs[0].response_method, "SetParameterValuesResponse");
    {
        /* The provision belongs to the first session only. */
        client c(a.port());
        c.send_raw(soap_post(inform({{"2 PERIODIC", ""}})));
        ASSERT_EQ(c.read().status, 200);
        c.send_raw(empty_post());
        EXPECT_EQ(c.read().status, 204);
    }
    ASSERT_TRUE(a.wait_sessions(2, 2s, true));
    EXPECT_TRUE(a.sessions()[1].rpcs.empty());
}

TEST(Misbehaviour, MidSessionCloseAndEverySession)
{
    acs_sim::acs a;
    a.set_misbehaviour(1, acs_sim::misbehaviour::close_early, 2);
    a.set_misbehaviour(0, acs_sim::misbehaviour::redirect, 3);
    ASSERT_GT(a.start(opts()), 0);
    for (int session = 1; session <= 2; session++) {
        client c(a.port());
        c.send_raw(soap_post(inform({{"1 BOOT", ""}})));
        EXPECT_EQ(c.read().status, 200);
        c.send_raw(empty_post());
        reply r = c.read();
        if (session == 1) {
            EXPECT_TRUE(r.closed);
            continue;
        }
        EXPECT_EQ(r.status, 204);
        c.send_raw(empty_post());
        EXPECT_EQ(c.read().status, 307); /* the every-session plan */
    }
    ASSERT_TRUE(a.wait_sessions(2, 3s));
    auto ss = a.sessions();
    EXPECT_EQ(ss[0].end_reason, "closed early on purpose");
    EXPECT_EQ(ss[0].exchanges.size(), 2u);
    EXPECT_FALSE(ss[0].exchanges[1].answered);
    /* session 2 was completed by its first empty POST; the 307 came after */
    EXPECT_TRUE(ss[1].completed);
}

TEST(Misbehaviour, StopEndsAStall)
{
    acs_sim::acs a;
    a.set_misbehaviour(1, acs_sim::misbehaviour::stall, 1);
    ASSERT_GT(a.start(opts()), 0);
    client c(a.port());
    c.send_raw(soap_post(inform({{"1 BOOT", ""}})));
    EXPECT_FALSE(a.wait_sessions(1, 200ms));
    auto t0 = std::chrono::steady_clock::now();
    a.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    EXPECT_TRUE(c.closed_by_peer(1000));
    EXPECT_EQ(a.sessions()[0].end_reason, "stalled on purpose");
}

/* ---- concurrency: several CPEs at once while a reader polls the records ---- */

TEST(Concurrency, ParallelSessionsAndReaders)
{
    acs_sim::acs a;
    a.set_script(0, {"<cwmp:GetRPCMethods/>"});
    ASSERT_GT(a.start(opts()), 0);
    std::atomic<bool> done{false};
    std::thread reader([&] {
        while (!done) {
            for (const auto &s : a.sessions())
                (void)s.exchanges.size();
            std::this_thread::sleep_for(1ms);
        }
    });
    std::vector<std::thread> cpes;
    for (int i = 0; i < 4; i++)
        cpes.emplace_back([&] {
            for (int n = 0; n < 3; n++) {
                client c(a.port());
                c.send_raw(soap_post(inform({{"2 PERIODIC", ""}})));
                c.read();
                c.send_raw(empty_post());
                reply r = c.read();
                c.send_raw(soap_post(env(id_of(r.body), "<cwmp:GetRPCMethodsResponse/>")));
                c.read();
                c.send_raw(empty_post());
                c.read();
            }
        });
    for (auto &t : cpes)
        t.join();
    EXPECT_TRUE(a.wait_sessions(12, 5s, true));
    done = true;
    reader.join();
    auto ss = a.sessions();
    ASSERT_EQ(ss.size(), 12u);
    for (size_t i = 0; i < ss.size(); i++) {
        EXPECT_EQ(ss[i].number, static_cast<int>(i + 1));
        EXPECT_TRUE(ss[i].completed);
        ASSERT_EQ(ss[i].rpcs.size(), 1u);
        EXPECT_TRUE(ss[i].rpcs[0].answered);
    }
}

/* ---- connection requests ---- */

TEST(ConnectionRequest, AnswersDigestAndBasicChallenges)
{
    /* The ACS itself serves as the challenging peer: a GET that gets past
     * authentication is refused as 405, one that does not stays 401. */
    for (auto mode : {acs_sim::auth_mode::digest, acs_sim::auth_mode::basic}) {
        acs_sim::acs a;
        acs_sim::options o = opts();
        o.auth = mode;
        o.user = "acs";
        o.password = "crpass";
        ASSERT_GT(a.start(o), 0);
        EXPECT_EQ(acs_sim::send_connection_request(a.url(), "acs", "crpass"), 405);
        EXPECT_EQ(acs_sim::send_connection_request(a.url(), "acs", "bad"), 401);
        a.stop();
        EXPECT_EQ(acs_sim::send_connection_request(a.url(), "acs", "crpass", 500ms), -1);
    }
    EXPECT_EQ(acs_sim::send_connection_request("ftp://127.0.0.1/", "a", "b"), -1);
}

/* A real web server as the CPE side: lighttpd with Digest and Basic auth. */
TEST(ConnectionRequest, LighttpdAcceptsOurAnswers)
{
    temp_dir t;
    int probe = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    getsockname(probe, reinterpret_cast<sockaddr *>(&a), &len);
    int port = ntohs(a.sin_port);
    close(probe);
    std::filesystem::create_directory(t.path / "www");
    t.file("www/index.html", "ok\n");
    /* htdigest line: user:realm:MD5(user:realm:password) */
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    std::string a1 = "acs:cr:crpass";
    EVP_Digest(a1.data(), a1.size(), d, &n, EVP_md5(), nullptr);
    char hex[33];
    for (unsigned i = 0; i < n; i++)
        snprintf(hex + 2 * i, 3, "%02x", d[i]);
    std::string users = t.file("htdigest", "acs:cr:" + std::string(hex) + "\n");
    std::string conf = t.file(
        "lighttpd.conf",
        "server.document-root = \"" + (t.path / "www").string() +
            "\"\nserver.bind = \"127.0.0.1\"\n" + "server.port = " + std::to_string(port) +
            "\nserver.errorlog = \"" + (t.path / "err.log").string() +
            "\"\nserver.modules = (\"mod_auth\", \"mod_authn_file\")\nauth.backend = "
            "\"htdigest\"\n" +
            "auth.backend.htdigest.userfile = \"" + users +
            "\"\nauth.require = ( \"/digest/\" => ( "
            "\"method\" => \"digest\", \"realm\" => \"cr\", \"require\" => \"valid-user\" ), "
            "\"/basic/\" => ( \"method\" => \"basic\", \"realm\" => \"cr\", \"require\" => "
            "\"valid-user\" ) )\n");
    std::filesystem::create_directory(t.path / "www/digest");
    std::filesystem::create_directory(t.path / "www/basic");
    t.file("www/digest/index.html", "d\n");
    t.file("www/basic/index.html", "b\n");
    pid_t pid = fork();
    if (pid == 0) {
        execl(LIGHTTPD_BIN, "lighttpd", "-D", "-f", conf.c_str(), (char *)nullptr);
        _exit(127);
    }
    ASSERT_GT(pid, 0);
    bool up = false;
    for (int i = 0; i < 100 && !up; i++) {
        std::this_thread::sleep_for(20ms);
        client c(port);
        up = c.fd >= 0;
    }
    std::string base = "http://127.0.0.1:" + std::to_string(port);
    if (up) {
        EXPECT_EQ(acs_sim::send_connection_request(base + "/digest/index.html", "acs", "crpass"),
                  200);
        EXPECT_EQ(acs_sim::send_connection_request(base + "/digest/index.html", "acs", "wrong"),
                  401);
        EXPECT_EQ(acs_sim::send_connection_request(base + "/basic/index.html", "acs", "crpass"),
                  200);
        EXPECT_EQ(acs_sim::send_connection_request(base + "/basic/index.html", "acs", "wrong"),
                  401);
        EXPECT_EQ(acs_sim::send_connection_request(base + "/index.html", "acs", "crpass"), 200);
    }
    kill(pid, SIGTERM);
    int st = 0;
    waitpid(pid, &st, 0);
    ASSERT_TRUE(up) << "lighttpd did not start";
}

/* ---- the program ---- */

TEST(Program, RunsTheDemoScriptAndWritesTranscripts)
{
    temp_dir t;
    std::string port_file = (t.path / "port").string();
    std::string log_dir = (t.path / "log").string();
    std::string out_file = (t.path / "out").string();
    std::string cmd = std::string("TEST_ACS_PASSWORD=topsecret ") + TEST_ACS_BIN +
                      " --port 0 --auth basic --user cpe --cookie --script " + DEMO_SCRIPT +
                      " --log " + log_dir + " --sessions 1 --port-file " + port_file + " > " +
                      out_file;
    std::thread prog([&] {
        int rc = -1;
        run(cmd, &rc);
        EXPECT_EQ(rc, 0);
    });
    int port = 0;
    for (int i = 0; i < 500 && port == 0; i++) { // slow under the sanitizers
        std::this_thread::sleep_for(20ms);
        std::ifstream(port_file) >> port;
    }
    ASSERT_GT(port, 0);
    client c(port);
    std::string auth = "Authorization: Basic Y3BlOnRvcHNlY3JldA==\r\n"; /* cpe:topsecret */
    c.send_raw(soap_post(inform({{"1 BOOT", ""}}), auth));
    EXPECT_EQ(c.read().status, 200);
    c.send_raw(empty_post());
    for (int i = 0; i < 6; i++) { // the demo script's six requests
        reply r = c.read();
        ASSERT_EQ(r.status, 200);
        c.send_raw(soap_post(
            env(id_of(r.body),
                "<cwmp:GetParameterValuesResponse><ParameterList><ParameterValueStruct>"
                "<Name>InternetGatewayDevice.ManagementServer.PeriodicInformInterval</Name>"
                "<Value "
                "xsi:type=\"xsd:unsignedInt\">60</Value></"
                "ParameterValueStruct><ParameterValueStruct>"
                "<Name>InternetGatewayDevice.ManagementServer.ConnectionRequestPassword</Name>"
                "<Value "
                "xsi:type=\"xsd:string\">crsecret</Value></ParameterValueStruct></ParameterList>"
                "</cwmp:GetParameterValuesResponse>"),
            auth));
    }
    EXPECT_EQ(c.read().status, 204); /* the end of the session */
    prog.join();

    std::ifstream in(out_file);
    std::string out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(out.find("test-acs listening on http://127.0.0.1:" + std::to_string(port) + "/acs"),
              std::string::npos);
    EXPECT_NE(out.find("[session 1] CPE -> ACS: POST /acs Inform [1 BOOT]"), std::string::npos)
        << out;
    EXPECT_NE(out.find("[session 1] ACS -> CPE: 200 OK GetRPCMethods"), std::string::npos) << out;
    EXPECT_NE(out.find("[session 1] CPE -> ACS: POST /acs (empty)"), std::string::npos) << out;
    EXPECT_NE(out.find("[session 1] ACS -> CPE: 200 OK GetParameterValues "
                       "(InternetGatewayDevice.DeviceInfo.)"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("    InternetGatewayDevice.ManagementServer.PeriodicInformInterval = 60\n"),
              std::string::npos)
        << out;
    EXPECT_NE(
        out.find("    InternetGatewayDevice.ManagementServer.ConnectionRequestPassword = ***\n"),
        std::string::npos)
        << out;
    EXPECT_EQ(out.find("crsecret"), std::string::npos);
    EXPECT_NE(out.find("session completed"), std::string::npos) << out;
    EXPECT_NE(out.find("1 session(s), 1 completed"), std::string::npos) << out;

    std::ifstream lf(log_dir + "/session-001.log");
    std::string log((std::istreambuf_iterator<char>(lf)), std::istreambuf_iterator<char>());
    EXPECT_NE(log.find("=== CPE -> ACS"), std::string::npos);
    EXPECT_NE(log.find("<cwmp:GetRPCMethods/>"), std::string::npos);
    EXPECT_NE(log.find("Authorization: Basic ***"), std::string::npos);
    EXPECT_EQ(log.find("Y3BlOnRvcHNlY3JldA"), std::string::npos); /* no credentials in the log */
    EXPECT_EQ(log.find("crsecret"), std::string::npos);
}

TEST(Program, UsageErrors)
{
    for (const char *args : {"--auth digest", "--port 70000", "--auth magic --user u",
                             "--script /nonexistent", "--misbehave 1:explode", "--bogus"}) {
        int rc = -1;
        run(std::string(TEST_ACS_BIN) + " " + args + " 2>/dev/null", &rc);
        EXPECT_EQ(rc, 2) << args;
    }
}

} // namespace

/* The redirect as a balancing proxy gives it: 302 (or 307) to another
 * ACS, with the session cookie; HoldRequests on the first messages of a
 * session; an interim 100 before every answer. */
TEST(Misbehaviour, RedirectElsewhereHoldRequestsAndInterimAnswers)
{
    acs_sim::acs a;
    acs_sim::options o = opts();
    o.set_cookie = true;
    o.redirect_status = 302;
    o.redirect_to = "http://127.0.0.2:7/other";
    a.set_misbehaviour(1, acs_sim::misbehaviour::redirect, 1);
    ASSERT_GT(a.start(o), 0);
    {
        client c(a.port());
        c.send_raw(soap_post(inform({{"1 BOOT", ""}})));
        reply r = c.read();
        EXPECT_EQ(r.status, 302);
        EXPECT_EQ(r.header("Location"), "http://127.0.0.2:7/other");
        EXPECT_EQ(r.header("Set-Cookie").rfind("ACSSESSIONID=", 0), 0u) << r.head;
    }

    acs_sim::acs h;
    o = opts();
    o.hold_requests_messages = 2;
    o.interim_continue = true;
    h.set_script(0, {"GetRPCMethods", "GetRPCMethods"});
    ASSERT_GT(h.start(o), 0);
    client c(h.port());
    c.send_raw(soap_post(inform({{"1 BOOT", ""}})));
    std::vector<std::string> bodies;
    for (int i = 0; i < 3; i++) {
        reply r = c.read();
        EXPECT_EQ(r.status, 100) << i;
        r = c.read();
        ASSERT_EQ(r.status, 200) << i;
        bodies.push_back(r.body);
        if (i < 2)
            c.send_raw(i == 0 ? empty_post()
                              : soap_post(env("r", "<cwmp:GetRPCMethodsResponse><MethodList "
                                                   "SOAP-ENC:arrayType=\"xsd:string[0]\"/>"
                                                   "</cwmp:GetRPCMethodsResponse>")));
    }
    const std::string hold = "<cwmp:HoldRequests SOAP-ENV:mustUnderstand=\"1\">true";
    EXPECT_NE(bodies[0].find(hold), std::string::npos) << bodies[0];
    EXPECT_NE(bodies[1].find(hold), std::string::npos) << bodies[1];
    EXPECT_EQ(bodies[2].find("HoldRequests"), std::string::npos) << bodies[2];
}
