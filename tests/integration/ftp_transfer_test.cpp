// Download and Upload over FTP against Debian's vsftpd, started by the test
// in a network namespace of its own, where the agent and the test ACS run
// too: anonymous fetches and stores over IPv4 and IPv6 (EPSV), the
// server's refusals (a missing file, a login it does not take) reported
// with its reply, a data connection cut half-way never taken for a whole
// file, and schemes the agent does not speak refused at once.
#include "agent_fixture.h"
#include "cwmp_schema.h"
#include "ftp_server.h"
#include "netns.h"
#include "transfer_checks.h"
#include "transfer_rpc.h"

#include <acs_sim.h>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace
{

struct Ftp : ::testing::Test {
    // The agent and the ACS in the server's namespace.
    void start(FtpServer &ftp, std::vector<std::string> env = {})
    {
        int port = -1;
        ASSERT_TRUE(in_netns(ftp.ns(), [&] { port = acs.start(acs_sim::options()); }));
        ASSERT_GT(port, 0) << acs.last_error();
        world.point_at(acs.url());
        world.periodic(0, 3600);
        ASSERT_TRUE(in_netns(ftp.ns(), [&] { world.start({"-L", "4", "-M", "1"}, env); }));
    }
    bool wait_reports(size_t n, std::chrono::milliseconds limit = 90s)
    {
        return eventually(
            [&] {
                size_t acked = 0;
                for (auto &t : transfer_completes(acs.sessions()))
                    acked += t.acknowledged;
                return acked >= n;
            },
            limit);
    }
    std::string fault_string(const seen_tc &t) { return tag(t.body, "FaultString"); }
    TempDir fdir;
    acs_sim::acs acs;
    AgentWorld world;
};

// Anonymous transfers: web content fetched over IPv4 with its size
// announced and over IPv6 with FileSize 0 (unknown), the log and the
// configuration stored over both; each reported 0 and byte for byte what
// the server holds.
TEST_F(Ftp, AnonymousDownloadsAndUploadsOverIpv4AndIpv6)
{
    FtpServer ftp(fdir);
    if (!ftp.why_not().empty())
        GTEST_SKIP() << ftp.why_not();
    std::string web4 = "QDWB" + std::string(70000, '4');
    std::string web6 = "QDWB" + std::string(50000, '6');
    ftp.put("pub/web4.bin", web4);
    ftp.put("pub/web 6.bin", web6);
    acs.set_script(1,
                   {upload("ul-log4", "2 Vendor Log File", ftp.url("up/log4.txt")),
                    upload("ul-cfg6", "1 Vendor Configuration File", ftp.url("up/cfg6.txt", true)),
                    download("dl-web4", WEB, ftp.url("pub/web4.bin"), web4.size()),
                    download("dl-web6", WEB, ftp.url("pub/web%206.bin", true), 0)});
    start(ftp);
    ASSERT_TRUE(wait_reports(4)) << summary(acs.sessions()) << world.log();
    auto s = acs.sessions();
    auto tcs = transfer_completes(s);
    std::map<std::string, int> codes;
    for (auto &t : tcs)
        codes[t.key] = t.code;
    for (const char *key : {"ul-log4", "ul-cfg6", "dl-web4", "dl-web6"}) {
        ASSERT_TRUE(codes.count(key)) << key << summary(s);
        EXPECT_EQ(codes[key], 0) << key << summary(s);
    }
    EXPECT_TRUE(read_file(world.dir.path() + "flash/web.bin") == web6) << "the last one installed";
    std::string log = ftp.stored("up/log4.txt");
    EXPECT_NE(log.find("ul-log4"), std::string::npos) << "the agent's own log";
    std::string cfg = ftp.stored("up/cfg6.txt");
    EXPECT_NE(cfg.find("END "), std::string::npos) << cfg.substr(0, 200);
    std::string agent_log = world.log();
    EXPECT_NE(agent_log.find("EPSV"), std::string::npos);
    expect_schema_valid(s);
    EXPECT_TRUE(world.alive());
}

// The server says no: a file it does not have (550), a user it does not
// know on an anonymous-only server, and a directory it does not have for
// an upload. Each reported with TR-069's fault and the server's own reply.
TEST_F(Ftp, RefusalsAreReportedWithTheServersReply)
{
    FtpServer ftp(fdir);
    if (!ftp.why_not().empty())
        GTEST_SKIP() << ftp.why_not();
    ftp.put("pub/web.bin", "QDWB" + std::string(400, 'w'));
    acs.set_script(1,
                   {download("dl-missing", WEB, ftp.url("pub/none.bin"), 500),
                    download("dl-user", WEB, ftp.url("pub/web.bin"), 404, 0, "fetch", "f3tch-pw"),
                    upload("ul-denied", "2 Vendor Log File", ftp.url("pub/not-here/x.log"))});
    start(ftp);
    ASSERT_TRUE(wait_reports(3)) << summary(acs.sessions()) << world.log();
    auto tcs = transfer_completes(acs.sessions());
    std::map<std::string, seen_tc> by_key;
    for (auto &t : tcs)
        by_key[t.key] = t;
    ASSERT_EQ(by_key.size(), 3u) << summary(acs.sessions());
    EXPECT_EQ(by_key["dl-missing"].code, 9010);
    EXPECT_NE(fault_string(by_key["dl-missing"]).find("550"), std::string::npos)
        << fault_string(by_key["dl-missing"]);
    EXPECT_EQ(by_key["dl-user"].code, 9012);
    EXPECT_NE(fault_string(by_key["dl-user"]).find("530"), std::string::npos)
        << fault_string(by_key["dl-user"]);
    EXPECT_EQ(by_key["ul-denied"].code, 9011);
    EXPECT_NE(fault_string(by_key["ul-denied"]).find("553"), std::string::npos)
        << fault_string(by_key["ul-denied"]);
    EXPECT_NE(world.log().find("FTP login refused"), std::string::npos);
    EXPECT_FALSE(file_exists(world.dir.path() + "flash/web.bin"));
    EXPECT_FALSE(world.log().find("f3tch-pw") != std::string::npos) << "no password in the log";
    expect_schema_valid(acs.sessions());
}

// A server that takes no login: the anonymous login is refused (9012, with
// its reply). Schemes other than http, https and ftp are refused in the
// session with 9013, for Download and Upload alike.
TEST_F(Ftp, ServerWithoutLoginsAndUnknownSchemes)
{
    FtpOptions opt;
    opt.anonymous = false;
    FtpServer ftp(fdir, opt);
    if (!ftp.why_not().empty())
        GTEST_SKIP() << ftp.why_not();
    acs.set_script(1, {download("dl-tftp", WEB, "tftp://127.0.0.1/web.bin", 500),
                       download("dl-sftp", WEB, "sftp://127.0.0.1/web.bin", 500),
                       upload("ul-file", "2 Vendor Log File", "file:///tmp/x.log"),
                       upload("ul-gopher", "2 Vendor Log File", "gopher://127.0.0.1/x"),
                       download("dl-nologin", WEB, ftp.url("pub/web.bin"), 500)});
    start(ftp);
    ASSERT_TRUE(wait_reports(1)) << summary(acs.sessions()) << world.log();
    auto s = acs.sessions();
    ASSERT_EQ(s[0].rpcs.size(), 5u) << summary(s);
    for (size_t i = 0; i < 4; i++) {
        EXPECT_EQ(s[0].rpcs[i].response_method, "Fault") << s[0].rpcs[i].envelope;
        EXPECT_EQ(s[0].rpcs[i].fault_code, 9013) << s[0].rpcs[i].envelope;
    }
    EXPECT_EQ(s[0].rpcs[4].response_method, "DownloadResponse");
    auto tcs = transfer_completes(s);
    ASSERT_EQ(tcs.size(), 1u) << summary(s);
    EXPECT_EQ(tcs[0].key, "dl-nologin");
    EXPECT_EQ(tcs[0].code, 9012);
    EXPECT_NE(fault_string(tcs[0]).find("530"), std::string::npos) << fault_string(tcs[0]);
    expect_schema_valid(s);
}

// The server's session dies while the file comes (its data connection
// closed half-way, the control connection with it): with the size
// announced and with FileSize 0 alike, a failed download (9010), never a
// file installed.
TEST_F(Ftp, DataConnectionCutHalfWayIsAFailedDownload)
{
    FtpOptions opt;
    opt.max_rate = 40000;
    FtpServer ftp(fdir, opt);
    if (!ftp.why_not().empty())
        GTEST_SKIP() << ftp.why_not();
    std::string web = "QDWB" + std::string(400000, 'c');
    ftp.put("pub/cut.bin", web);
    acs.set_script(1, {download("dl-cut-sized", WEB, ftp.url("pub/cut.bin"), web.size())});
    acs.set_script(2, {download("dl-cut-unknown", WEB, ftp.url("pub/cut.bin", true), 0)});
    start(ftp, {"ORVANE_TRANSFER_MIN_RATE=0"});
    for (int round = 1; round <= 2; round++) {
        SCOPED_TRACE(round);
        // Cut once the data flows: the agent has said so in its log.
        size_t opened = 0;
        ASSERT_TRUE(eventually(
            [&] {
                std::string log = world.log();
                opened = 0;
                for (size_t at = log.find("FTP data connection open"); at != std::string::npos;
                     at = log.find("FTP data connection open", at + 1))
                    opened++;
                return opened >= static_cast<size_t>(round);
            },
            60s))
            << summary(acs.sessions()) << world.log();
        std::this_thread::sleep_for(1s);
        EXPECT_GT(ftp.kill_sessions(), 0);
        ASSERT_TRUE(wait_reports(static_cast<size_t>(round)))
            << summary(acs.sessions()) << world.log();
    }
    auto tcs = transfer_completes(acs.sessions());
    ASSERT_EQ(tcs.size(), 2u) << summary(acs.sessions());
    EXPECT_EQ(tcs[0].key, "dl-cut-sized");
    EXPECT_EQ(tcs[0].code, 9010);
    EXPECT_EQ(tcs[1].key, "dl-cut-unknown");
    EXPECT_EQ(tcs[1].code, 9010);
    EXPECT_FALSE(file_exists(world.dir.path() + "flash/web.bin"));
    expect_schema_valid(acs.sessions());
    EXPECT_TRUE(world.alive());
}

} // namespace
