// Download, Upload and TransferComplete end to end: the real agent, the test
// ACS, lighttpd from Debian as the file server (open, Basic and Digest
// areas) and the host device library writing into the flash directory.
// A deferred download restarts the agent (re-executed in place), so every
// scenario is a chain of sessions scripted ahead.
#include "agent_fixture.h"
#include "cwmp_schema.h"
#include "file_server.h"
#include "transfer_checks.h"
#include "transfer_rpc.h"

#include <acs_sim.h>
#include <dev_image.h>
#include <libdev.h>
#include <tavel.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

using namespace std::chrono_literals;

namespace
{

// Downloads and outcomes still in the transfer state record (its two
// counts), -1 when the record is not whole.
int outcomes_left(AgentWorld &w)
{
    std::string rec(65536, '\0');
    setenv("TAVEL_DIR", w.store.c_str(), 1);
    int h = open_tavel(0, 0);
    int n = read_tavel(h, 0x300110, rec.data(), static_cast<int>(rec.size()), 0);
    close_tavel(h);
    if (n < 0)
        return 0;
    auto be = [&](size_t at) {
        auto u = [&](size_t i) {
            return static_cast<uint32_t>(static_cast<unsigned char>(rec[i]));
        };
        return u(at) << 24 | u(at + 1) << 16 | u(at + 2) << 8 | u(at + 3);
    };
    if (n < 24 || rec.compare(0, 4, "TRST") != 0 || be(8) != static_cast<uint32_t>(n))
        return -1;
    uint32_t pending = be(16);
    size_t at = 20 + pending * (8 + 1656);
    if (at + 4 > static_cast<size_t>(n))
        return -1;
    return static_cast<int>(pending + be(at));
}

struct Transfer : ::testing::Test {
    void SetUp() override
    {
        ASSERT_TRUE(files.up()) << files.error_log();
        ASSERT_GT(acs.start(opt), 0) << acs.last_error();
        world.point_at(acs.url());
        world.periodic(0, 3600);
        flash = world.dir.path() + "flash/";
    }
    std::vector<acs_sim::session_record> wait(size_t n, std::chrono::milliseconds limit = 60s)
    {
        bool ok = acs.wait_sessions(n, limit);
        auto s = acs.sessions();
        EXPECT_TRUE(ok) << summary(s) << world.log();
        return s;
    }
    TempDir fdir;
    FileServer files{fdir};
    acs_sim::options opt;
    acs_sim::acs acs;
    AgentWorld world;
    std::string flash;
};

TEST_F(Transfer, DownloadsAtOnceAndDeferredWithEveryAuthAndSize)
{
    const std::string U = FileServer::USER, P = FileServer::PASSWORD;
    std::string web_small = "QDWB small web page\n";
    std::string fw_big = firmware(3 * 1024 * 1024 + 5, "7.1.0-big");
    std::string fw_below = firmware(20479, "7.2.0-below");
    std::string web_above = "QDWB" + std::string(20481 - 4, 'w');
    // The device's passwords, which a configuration file without them keeps.
    world.set_text(0x300007, "acs-keep-1");
    world.set_text(0x300013, "cr-keep-2");
    std::string cfg = config_from_store(world, {{0x600005, "prov-from-config"}}, 20480);
    ASSERT_EQ(cfg.size(), 20480u);
    std::string bad_fw = firmware(80, "bad");
    bad_fw[60] ^= 0x5a;
    files.put("pub/web-small.bin", web_small);
    // A URL path of more than a hundred characters is as good as a short one.
    const std::string long_name = "pub/" + std::string(110, 'n') + ".bin";
    files.put(long_name, web_small);
    files.put("pub/one.bin", "Q");
    files.put("pub/bad-fw.bin", bad_fw);
    files.put("pub/long.bin", std::string(60, 'x'));
    files.put("digest/fw-big.bin", fw_big);
    files.put("basic/cfg.bin", cfg);
    files.put("digest/cfg.bin", cfg);
    files.put("pub/fw-below.bin", fw_below);
    files.put("digest/web-above.bin", web_above);
    std::string stalled = files.stall_url("QDWB" + std::string(56, 's'), 20);
    std::string gone = "http://127.0.0.1:" + std::to_string([] {
                           int p = 0;
                           close(fs_listen(&p));
                           return p;
                       }()) +
                       "/x.bin";

    // Session 1: faults of the at-once road, then a web page fetched at once.
    acs.set_script(
        1, {
               download("f-404", WEB, files.url("pub/none.bin"), 50),
               download("f-gone", WEB, gone, 50),
               download("f-digest-pw", WEB, files.url("digest/fw-big.bin"), 50, 0, U, "wrong"),
               download("f-basic-pw", WEB, files.url("basic/cfg.bin"), 50, 0, U, "wrong"),
               download("f-long", WEB, files.url("pub/long.bin"), 10),
               download("f-corrupt", FW, files.url("pub/bad-fw.bin"), 80),
               download("f-one", WEB, files.url("pub/one.bin"), 1),
               download("f-stall", WEB, stalled, 60),
               download("f-https", WEB, "https://127.0.0.1:1/x.bin", 50),
               download("f-type", "4 Something", files.url("pub/web-small.bin"), web_small.size()),
               download("web-now", WEB, files.url(long_name), web_small.size()),
           });
    // Sessions 2 to 6: deferred downloads, each reported after the restart.
    acs.set_script(
        2, {download("fw-big", FW, files.url("digest/fw-big.bin"), fw_big.size(), 0, U, P)});
    // (Basic is never answered over plain HTTP: a Basic area is a fault.)
    acs.set_script(3,
                   {download("cfg-digest", CFG, files.url("digest/cfg.bin"), cfg.size(), 0, U, P)});
    acs.set_script(4, {download("fw-below", "1", files.url("pub/fw-below.bin"), 20479, 30)});
    acs.set_script(5, {download("web-above", WEB, files.url("digest/web-above.bin"),
                                web_above.size(), 0, U, P)});
    acs.set_script(6, {download("f-huge", FW, files.url("pub/one.bin"), 0x7fffffff)});
    acs.set_script(7, {"<cwmp:GetParameterValues><ParameterNames><string>"
                       "InternetGatewayDevice.DeviceInfo.SoftwareVersion</string><string>"
                       "InternetGatewayDevice.DeviceInfo.ProvisioningCode</string>"
                       "</ParameterNames></cwmp:GetParameterValues>"});
    world.start();
    auto s = wait(7, 150s);
    ASSERT_GE(s.size(), 7u) << summary(s);

    // At once: faults answered in the session, with the codes of each cause.
    const std::vector<std::pair<std::string, int>> faults = {
        {"f-404", 9010},   {"f-gone", 9002},    {"f-digest-pw", 9012}, {"f-basic-pw", 9012},
        {"f-long", 9002},  {"f-corrupt", 9010}, {"f-one", 9010},       {"f-stall", 9010},
        {"f-https", 9002}, {"f-type", 9003},
    };
    ASSERT_EQ(s[0].rpcs.size(), faults.size() + 1) << summary(s);
    for (size_t i = 0; i < faults.size(); i++) {
        auto *r = rpc(s[0], i);
        ASSERT_TRUE(r && r->answered) << faults[i].first;
        EXPECT_EQ(r->response_method, "Fault") << faults[i].first << r->envelope;
        EXPECT_EQ(r->fault_code, faults[i].second) << faults[i].first << r->envelope;
    }
    // Fetched at once but applied only at the end of the session: Status 1,
    // and its TransferComplete after the restart.
    auto *now = rpc(s[0], faults.size());
    ASSERT_TRUE(now && now->answered);
    EXPECT_EQ(now->response_method, "DownloadResponse") << now->envelope;
    EXPECT_EQ(tag(now->envelope, "Status"), "1") << now->envelope;
    EXPECT_EQ(cwmp_schema_errors(now->envelope), "");

    // Deferred: Status 1 without times, the restart, then the report.
    for (int i = 1; i <= 5; i++) {
        auto *r = rpc(s[static_cast<size_t>(i)], 0);
        ASSERT_TRUE(r && r->answered) << i << summary(s);
        EXPECT_EQ(r->response_method, "DownloadResponse") << r->envelope;
        EXPECT_EQ(tag(r->envelope, "Status"), "1") << r->envelope;
        // Not known yet: TR-069's unknown time, never an empty dateTime.
        EXPECT_EQ(tag(r->envelope, "StartTime"), "0001-01-01T00:00:00Z") << r->envelope;
        EXPECT_EQ(tag(r->envelope, "CompleteTime"), "0001-01-01T00:00:00Z") << r->envelope;
        EXPECT_EQ(cwmp_schema_errors(r->envelope), "");
    }
    auto tcs = transfer_completes(s);
    std::vector<std::pair<std::string, int>> want = {{"web-now", 0},    {"fw-big", 0},
                                                     {"cfg-digest", 0}, {"fw-below", 0},
                                                     {"web-above", 0},  {"f-huge", 9001}};
    ASSERT_EQ(tcs.size(), want.size()) << summary(s);
    for (size_t i = 0; i < want.size(); i++) {
        auto &rs = s[i + 1];
        EXPECT_EQ(tcs[i].session, static_cast<int>(i) + 2);
        EXPECT_EQ(tcs[i].key, want[i].first);
        EXPECT_EQ(tcs[i].code, want[i].second) << want[i].first;
        EXPECT_TRUE(tcs[i].acknowledged);
        EXPECT_EQ(tcs[i].start.substr(0, 2), "20") << tcs[i].start;
        EXPECT_EQ(tcs[i].complete.substr(0, 2), "20") << tcs[i].complete;
        EXPECT_EQ(cwmp_schema_errors(tcs[i].body), "") << want[i].first;
        EXPECT_TRUE(has(rs, "7 TRANSFER COMPLETE", want[i].first)) << summary(s);
        EXPECT_TRUE(has(rs, "M Download", want[i].first)) << summary(s);
        // A restart followed every success; the failed fetch asked for a session at once.
        EXPECT_EQ(rs.has_event("1 BOOT"), want[i].second == 0) << summary(s);
    }

    // What the flash holds is byte for byte what was served: the last firmware,
    // the last web content, and the configuration, which replaced the store.
    EXPECT_TRUE(running_image(flash) == fw_below);
    EXPECT_TRUE(read_file(flash + "web.bin") == web_above);
    EXPECT_TRUE(read_file(flash + "config.bin") == cfg);
    ASSERT_EQ(s[6].rpcs.size(), 1u);
    auto &values = s[6].rpcs[0].values;
    ASSERT_EQ(values.size(), 2u) << s[6].rpcs[0].envelope;
    EXPECT_EQ(values[0].value, "7.2.0-below");
    EXPECT_EQ(values[1].value, "prov-from-config");
    EXPECT_EQ(world.get_text(0x300007), "acs-keep-1");
    EXPECT_EQ(world.get_text(0x300013), "cr-keep-2");

    // The firmware preparation went to the device's command function only.
    std::string cmds = read_file(world.dir.path() + "syscmd.log");
    EXPECT_NE(cmds.find("echo 3 > /proc/sys/vm/drop_caches"), std::string::npos) << cmds;
    EXPECT_NE(cmds.find("sh /tmp/killall-wdt.sh &"), std::string::npos) << cmds;
    EXPECT_EQ(outcomes_left(world), 0) << "every outcome acknowledged";
    EXPECT_TRUE(world.alive());
}

TEST_F(Transfer, UploadsConfigurationAndLogWithBasicAndDigest)
{
    const std::string U = FileServer::USER, P = FileServer::PASSWORD;
    acs.set_script(1, {upload("ul-cfg-basic", "1 Vendor Configuration File",
                              files.url("basic/up.cgi?cfg-basic"), U, P)});
    acs.set_script(2, {upload("ul-log-digest", "2 Vendor Log File",
                              files.url("digest/up.cgi?log-digest"), U, P)});
    acs.set_script(3, {upload("ul-cfg-digest", "1 Vendor Configuration File",
                              files.url("digest/up.cgi?cfg-digest"), U, P)});
    acs.set_script(
        4, {upload("ul-open", "2 Vendor Log File", files.url("pub/up.cgi?log-open")),
            upload("ul-second", "1 Vendor Configuration File", files.url("pub/up.cgi?second"))});
    acs.set_script(5, {upload("ul-wrong-pw", "2 Vendor Log File", files.url("digest/up.cgi?wrong"),
                              U, "nope")});
    acs.set_script(
        6, {upload("ul-type", "3 Vendor Configuration File", files.url("pub/up.cgi?type"))});
    // Stored passwords, which no uploaded file may carry.
    world.set_text(0x300007, "acs-secret-1");
    world.set_text(0x300013, "cr-secret-2");
    world.start();
    auto s = wait(6, 90s);
    ASSERT_GE(s.size(), 6u);
    // A file type the device cannot upload is refused in the answer (a
    // TransferComplete cannot carry 9003); no report follows.
    auto *refused = rpc(s[5], 0);
    ASSERT_TRUE(refused && refused->answered) << summary(s);
    EXPECT_EQ(refused->response_method, "Fault") << refused->envelope;
    EXPECT_EQ(refused->fault_code, 9003);
    for (size_t i = 0; i < 5; i++) {
        auto *r = rpc(s[i], 0);
        ASSERT_TRUE(r && r->answered) << summary(s);
        EXPECT_EQ(r->response_method, "UploadResponse") << r->envelope;
        EXPECT_EQ(tag(r->envelope, "Status"), "1");
        EXPECT_EQ(tag(r->envelope, "StartTime"), "0001-01-01T00:00:00Z") << r->envelope;
        EXPECT_EQ(cwmp_schema_errors(r->envelope), "");
    }
    // The second upload of a session is queued too and carried out right
    // after the one the session's end runs: both stored and both reported,
    // in order, each once.
    ASSERT_EQ(s[3].rpcs.size(), 2u);
    EXPECT_EQ(s[3].rpcs[1].response_method, "UploadResponse") << s[3].rpcs[1].envelope;
    EXPECT_EQ(cwmp_schema_errors(s[3].rpcs[1].envelope), "");
    EXPECT_TRUE(files.was_uploaded("second"));

    auto tcs = transfer_completes(s);
    // Basic over plain HTTP is refused before any password goes out.
    std::vector<std::pair<std::string, int>> want = {{"ul-cfg-basic", 9012}, {"ul-log-digest", 0},
                                                     {"ul-cfg-digest", 0},   {"ul-open", 0},
                                                     {"ul-second", 0},       {"ul-wrong-pw", 9012}};
    ASSERT_EQ(tcs.size(), want.size()) << summary(s);
    for (size_t i = 0; i < want.size(); i++) {
        EXPECT_EQ(tcs[i].key, want[i].first);
        EXPECT_EQ(tcs[i].code, want[i].second) << want[i].first;
        EXPECT_TRUE(tcs[i].acknowledged);
        EXPECT_EQ(cwmp_schema_errors(tcs[i].body), "") << want[i].first;
        // Reported in a session after the one that asked for it.
        EXPECT_GE(tcs[i].session, (i < 4 ? static_cast<int>(i) : static_cast<int>(i) - 1) + 2);
        auto &in = s[static_cast<size_t>(tcs[i].session) - 1];
        EXPECT_TRUE(in.has_event("7 TRANSFER COMPLETE")) << summary(s);
        EXPECT_TRUE(in.has_event("M Upload")) << summary(s);
        // Each upload is named in the Inform of its report, with its key,
        // also when two are reported in one session.
        EXPECT_TRUE(has(in, "M Upload", want[i].first)) << summary(s);
    }

    // The server stored what the device library gave: the store as a
    // configuration file, the newest part of the agent's log.
    std::string expect_cfg = config_from_store(world, {}, 0);
    EXPECT_FALSE(files.was_uploaded("cfg-basic"));
    EXPECT_EQ(files.uploaded("cfg-digest"), expect_cfg);
    auto hex = [](const std::string &t) {
        std::string out;
        char b[3];
        for (unsigned char c : t) {
            snprintf(b, sizeof(b), "%02x", c);
            out += b;
        }
        return out;
    };
    for (const char *up : {"cfg-digest", "log-digest", "log-open"}) {
        std::string body = files.uploaded(up);
        for (const char *secret : {"acs-secret-1", "cr-secret-2"}) {
            EXPECT_EQ(body.find(secret), std::string::npos) << up;
            EXPECT_EQ(body.find(hex(secret)), std::string::npos) << up;
        }
        EXPECT_EQ(body.find("\n00300007 "), std::string::npos) << up;
        EXPECT_EQ(body.find("\n00300013 "), std::string::npos) << up;
    }
    EXPECT_EQ(world.get_text(0x300007), "acs-secret-1");
    for (const char *log : {"log-digest", "log-open"}) {
        std::string body = files.uploaded(log);
        EXPECT_GT(body.size(), 100u) << log;
        EXPECT_NE(world.log().find(body), std::string::npos) << log;
    }
    EXPECT_FALSE(files.was_uploaded("wrong"));
}

// Power cuts (kill -9) at each step of a deferred firmware download: after
// the DownloadResponse, in the middle of the fetch, right after the flash
// write, and before the ACS acknowledged the TransferComplete; then an ACS
// that refuses the report and one that drops the connection. Each transfer
// is acknowledged exactly once, the flash always holds a whole image, and
// the agent goes on working.
TEST_F(Transfer, RecoveryAfterPowerCutsReportsEachTransferOnce)
{
    std::string fw1 = firmware(200000, "8.0.1"), fw2 = firmware(300000, "8.0.2"),
                fw3 = firmware(250000, "8.0.3");
    files.put("pub/fw1.bin", fw1);
    files.put("pub/fw3.bin", fw3);
    std::string stalled = files.stall_url(fw2, 100000);
    const std::vector<std::string> exit_on_restart = {"ORVANE_REBOOT_MODE=exit"};
    auto exchanges_seen = [&](size_t session, size_t n) {
        return eventually(
            [&] {
                auto ss = acs.sessions();
                return ss.size() >= session && ss[session - 1].exchanges.size() >= n;
            },
            60s);
    };
    // Session 1: the ACS never answers the DownloadResponse; cut there.
    acs.set_script(1, {download("cut-after-response", FW, files.url("pub/fw1.bin"), fw1.size())});
    acs.set_misbehaviour(1, acs_sim::misbehaviour::stall, 3);
    // Session 2 is the boot session after the cut (the ACS hears of the
    // device before any resumed transfer); the fetch and its restart follow.
    // Session 3: the ACS never answers the TransferComplete; cut there.
    acs.set_misbehaviour(3, acs_sim::misbehaviour::stall, 2);
    // Session 4: reported again; a download whose fetch is cut.
    acs.set_script(4, {download("cut-in-fetch", FW, stalled, fw2.size())});
    // Session 5 is the boot session before the cut fetch is resumed.
    // Session 6: a download cut right after its flash write (the host's
    // restart exits instead).
    acs.set_script(6, {download("cut-after-flash", FW, files.url("pub/fw3.bin"), fw3.size())});
    // Session 7 refuses the report, 8 drops the connection, 9 acknowledges.
    acs.add_cpe_fault({7, "TransferComplete", 8005, "Retry request", 1});
    acs.set_script(7, {"<cwmp:ScheduleInform><DelaySeconds>0</DelaySeconds><CommandKey>again"
                       "</CommandKey></cwmp:ScheduleInform>"});
    acs.set_misbehaviour(8, acs_sim::misbehaviour::close_early, 2);

    world.start();
    ASSERT_TRUE(exchanges_seen(1, 3)) << summary(acs.sessions());
    world.stop();
    world.start();
    ASSERT_TRUE(exchanges_seen(3, 2)) << summary(acs.sessions()) << world.log();
    EXPECT_TRUE(running_image(flash) == fw1);
    world.stop();
    world.start();
    ASSERT_TRUE(eventually([&] { return files.stall_requests() >= 1; }, 60s))
        << summary(acs.sessions()) << world.log();
    std::this_thread::sleep_for(300ms);
    world.stop();
    EXPECT_TRUE(running_image(flash) == fw1) << "never a torn image";
    // The fetch runs again after the boot session, in full now, and the
    // restart exits.
    world.start({"-L", "4", "-M", "1"}, exit_on_restart);
    ASSERT_TRUE(eventually([&] { return !world.alive(); }, 60s)) << world.log();
    EXPECT_EQ(world.status, DEV_REBOOT_EXIT_STATUS);
    EXPECT_TRUE(running_image(flash) == fw2);
    world.start({"-L", "4", "-M", "1"}, exit_on_restart);
    ASSERT_TRUE(eventually([&] { return !world.alive(); }, 60s)) << world.log();
    EXPECT_EQ(world.status, DEV_REBOOT_EXIT_STATUS);
    EXPECT_TRUE(running_image(flash) == fw3);
    world.start();
    auto s = wait(9, 90s);
    ASSERT_GE(s.size(), 9u);
    // Each start after a cut transfer began with its boot session.
    for (size_t boot : {1u, 4u})
        EXPECT_TRUE(s[boot].has_event("1 BOOT") && transfer_completes({s[boot]}).empty())
            << summary(s);

    auto tcs = transfer_completes(s);
    std::map<std::string, int> acked, sent;
    for (auto &t : tcs) {
        sent[t.key]++;
        acked[t.key] += t.acknowledged ? 1 : 0;
        EXPECT_EQ(t.code, 0) << t.key;
    }
    for (const char *k : {"cut-after-response", "cut-in-fetch", "cut-after-flash"})
        EXPECT_EQ(acked[k], 1) << k << "\n" << summary(s);
    EXPECT_EQ(sent["cut-after-response"], 2) << "sent again after the cut before its answer";
    EXPECT_EQ(sent["cut-in-fetch"], 1);
    EXPECT_EQ(sent["cut-after-flash"], 3) << "refused once, lost once, then acknowledged";
    // The refused report is announced again in the next session's Inform.
    EXPECT_TRUE(has(s[7], "7 TRANSFER COMPLETE", "cut-after-flash")) << summary(s);
    EXPECT_TRUE(running_image(flash) == fw3);
    EXPECT_EQ(outcomes_left(world), 0);
    EXPECT_TRUE(world.alive());
}

} // namespace
