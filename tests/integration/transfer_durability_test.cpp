// Transfers under power cuts and a full store, with the real agent, the test
// ACS and lighttpd: the store cut (SIGKILL) or full (ENOSPC) at each write of
// a download's life, a cut in the middle of the firmware write, an Upload
// followed by a Reboot, and a TransferComplete the ACS refuses while the
// next transfer ends. Every transfer answered with Status 1 is reported
// exactly once, and the transfer state always reads back whole.
#include "agent_fixture.h"
#include "file_server.h"
#include "transfer_checks.h"
#include "transfer_rpc.h"

#include <acs_sim.h>
#include <dev_image.h>
#include <libdev.h>
#include <tavel.h>

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <sys/stat.h>
#include <tuple>

using namespace std::chrono_literals;

namespace
{

const unsigned STATE_ITEM = 0x300110;
const std::vector<std::string> EXIT_ON_RESTART = {"ORVANE_REBOOT_MODE=exit"};

uint32_t be32(const std::string &s, size_t at)
{
    auto u = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(s[i])); };
    return u(at) << 24 | u(at + 1) << 16 | u(at + 2) << 8 | u(at + 3);
}

std::string put32(uint32_t v)
{
    return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}

// The transfer state record as the store holds it: whole or not, and the
// CommandKeys of its pending downloads and outcomes.
struct state_view {
    bool present = false, whole = false;
    std::vector<std::string> pending, outcomes;
};

// A pending entry of version 1 (phase, attempts) and of version 2 (kind
// and due time too) before its 1656-byte record.
const size_t PENDING_V1_HEAD = 8, PENDING_V2_HEAD = 20, OUTCOME_LEN = 4 + 308;

state_view read_state(AgentWorld &w)
{
    state_view v;
    std::string rec(65536, '\0');
    setenv("TAVEL_DIR", w.store.c_str(), 1);
    int h = open_tavel(0, 0);
    int n = read_tavel(h, STATE_ITEM, rec.data(), static_cast<int>(rec.size()), 0);
    close_tavel(h);
    if (n < 0)
        return v;
    v.present = true;
    rec.resize(static_cast<size_t>(n));
    uint32_t version = rec.size() >= 8 ? be32(rec, 4) : 0;
    if (rec.size() < 24 || rec.substr(0, 4) != "TRST" || (version != 1 && version != 2) ||
        be32(rec, 8) != rec.size() ||
        be32(rec, 12) !=
            dev_crc32(reinterpret_cast<const unsigned char *>(rec.data()) + 16, rec.size() - 16))
        return v;
    size_t at = 16;
    uint32_t np = be32(rec, at);
    at += 4;
    size_t head = version == 1 ? PENDING_V1_HEAD : PENDING_V2_HEAD, entry = head + 1656;
    for (uint32_t i = 0; i < np && at + entry <= rec.size(); i++, at += entry)
        v.pending.push_back(rec.c_str() + at + head);
    if (at + 4 > rec.size())
        return v;
    uint32_t no = be32(rec, at);
    at += 4;
    for (uint32_t i = 0; i < no && at + OUTCOME_LEN <= rec.size(); i++, at += OUTCOME_LEN)
        v.outcomes.push_back(rec.c_str() + at + 4);
    v.whole = at == rec.size();
    return v;
}

// A state record holding one pending download, as earlier agents wrote it
// (version 1): still taken up.
std::string pending_state(uint32_t phase, uint32_t attempts, const std::string &key,
                          const std::string &url, uint32_t size)
{
    std::string d(1656, '\0');
    d.replace(0, key.size(), key);
    d.replace(33, strlen(FW), FW);
    d.replace(98, url.size(), url);
    d.replace(872, 4, put32(size));
    std::string body = put32(1) + put32(phase) + put32(attempts) + d + put32(0);
    std::string rec =
        "TRST" + put32(1) + put32(static_cast<uint32_t>(16 + body.size())) +
        put32(dev_crc32(reinterpret_cast<const unsigned char *>(body.data()), body.size())) + body;
    return rec;
}

// The store writes the agent made, in order, with their record ids.
std::vector<std::pair<unsigned long, unsigned>> write_trace(const std::string &path)
{
    std::vector<std::pair<unsigned long, unsigned>> out;
    std::istringstream in(read_file(path));
    unsigned long n;
    std::string id;
    while (in >> n >> id)
        out.emplace_back(n, static_cast<unsigned>(strtoul(id.c_str(), nullptr, 16)));
    return out;
}

// The writes of a run's trace to cut at: from the first write of the
// transfer state to the last write (of any record, or of the state only).
std::pair<unsigned long, unsigned long> cut_range(const std::string &trace, bool state_only)
{
    unsigned long first = 0, last = 0;
    for (auto &w : write_trace(trace)) {
        if (w.second == STATE_ITEM && first == 0)
            first = w.first;
        if (!state_only || w.second == STATE_ITEM)
            last = w.first;
    }
    return {first, last};
}

struct Durability : ::testing::Test {
    void SetUp() override { ASSERT_TRUE(files.up()) << files.error_log(); }
    TempDir fdir;
    FileServer files{fdir};
};

// One transfer request (a deferred firmware download unless another is
// given) in a world of its own; the first run of the agent with the given
// environment, then runs without it until the state is empty again.
struct Scenario {
    acs_sim::acs acs;
    AgentWorld world;
    std::string flash;
    explicit Scenario(const std::string &rpc)
    {
        acs_sim::options opt;
        started = acs.start(opt) > 0;
        world.point_at(acs.url());
        world.periodic(0, 3600);
        flash = world.dir.path() + "flash/";
        acs.set_script(1, {rpc});
    }
    Scenario(const std::string &fw_url, size_t size, const std::string &key)
        : Scenario(download(key, FW, fw_url, size))
    {
    }
    // The first run: ends with the restart (exit 3) or a kill.
    bool first_run(std::vector<std::string> env)
    {
        env.insert(env.end(), EXIT_ON_RESTART.begin(), EXIT_ON_RESTART.end());
        // No address polls: the writes of a run come in the same order.
        env.push_back("ORVANE_ADDR_WATCH=0");
        world.start({"-L", "4", "-M", "1"}, env);
        bool ended = eventually([&] { return !world.alive(); }, 60s);
        if (!ended) // not restarted: the failure was reported at once
            world.stop();
        return ended;
    }
    // Later runs until nothing is left to report.
    bool settle()
    {
        size_t before = acs.session_count();
        world.start();
        return eventually(
            [&] {
                state_view v = read_state(world);
                return acs.session_count() > before && acs.sessions().back().ended &&
                       v.pending.empty() && v.outcomes.empty();
            },
            90s);
    }
    // The DownloadResponse (UploadResponse) of session 1 carried Status 1
    // to the ACS.
    bool answered_status_1()
    {
        auto ss = acs.sessions();
        if (ss.empty() || ss[0].rpcs.empty())
            return false;
        auto &r = ss[0].rpcs[0];
        return r.answered &&
               (r.response_method == "DownloadResponse" || r.response_method == "UploadResponse") &&
               tag(r.envelope, "Status") == "1";
    }
    bool started = false;
};

// A power cut at every store write from the moment the Download's arguments
// are stored to the restart after the flash: a download answered with
// Status 1 is reported exactly once, and the state never reads back torn.
TEST_F(Durability, CutAtEveryWriteOfADownloadReportsItExactlyOnce)
{
    std::string fw = firmware(150000, "9.1.0");
    files.put("pub/fw.bin", fw);
    // Which writes belong to the download: a run that only counts.
    unsigned long first = 0, last = 0;
    {
        Scenario sc(files.url("pub/fw.bin"), fw.size(), "count");
        ASSERT_TRUE(sc.started);
        std::string trace = sc.world.dir.path() + "writes";
        ASSERT_TRUE(sc.first_run({"TAVEL_KILL_WRITE=0", "TAVEL_WRITE_LOG=" + trace}))
            << sc.world.log();
        EXPECT_EQ(sc.world.status, DEV_REBOOT_EXIT_STATUS);
        std::tie(first, last) = cut_range(trace, false);
        ASSERT_GT(first, 0u) << read_file(trace);
        ASSERT_GE(last, first + 3) << "stored, attempt counted, installing, outcome";
    }
    for (unsigned long k = first; k <= last; k++) {
        SCOPED_TRACE("cut at write " + std::to_string(k) + " of " + std::to_string(first) + "-" +
                     std::to_string(last));
        std::string key = "cut-" + std::to_string(k);
        Scenario sc(files.url("pub/fw.bin"), fw.size(), key);
        ASSERT_TRUE(sc.started);
        ASSERT_TRUE(sc.first_run({"TAVEL_KILL_WRITE=" + std::to_string(k)}));
        state_view v = read_state(sc.world);
        EXPECT_TRUE(!v.present || v.whole) << "torn state";
        bool answered = sc.answered_status_1();
        ASSERT_TRUE(sc.settle()) << summary(sc.acs.sessions()) << sc.world.log();
        auto tcs = transfer_completes(sc.acs.sessions());
        int sent = 0, acked = 0, code = -1;
        for (auto &t : tcs) {
            EXPECT_EQ(t.key, key);
            sent++;
            acked += t.acknowledged;
            code = t.code;
        }
        if (answered) {
            EXPECT_EQ(sent, 1) << summary(sc.acs.sessions());
            EXPECT_EQ(acked, 1);
        } else {
            EXPECT_LE(sent, 1) << summary(sc.acs.sessions());
        }
        // A success is reported only for the image the flash holds.
        if (code == 0) {
            EXPECT_TRUE(running_image(sc.flash) == fw);
        }
        v = read_state(sc.world);
        EXPECT_TRUE(!v.present || v.whole);
    }
}

// The same for an Upload queued with DelaySeconds, from the moment it is
// stored in the queue to the removal of its acknowledged outcome: an Upload
// answered with Status 1 is reported exactly once (the file may go out twice
// when the cut falls between sending it and storing the outcome). The one
// exception no device can avoid: a cut after the ACS acknowledged the
// TransferComplete but before the device wrote that down sends the same
// TransferComplete (same CommandKey) once more after the restart.
TEST_F(Durability, CutAtEveryWriteOfAQueuedUploadReportsItExactlyOnce)
{
    auto request = [&](const std::string &key) {
        return upload(key, "1 Vendor Configuration File", files.url("pub/up.cgi?" + key), "", "",
                      1);
    };
    const std::string quiet = "ORVANE_ADDR_WATCH=0";
    auto done = [](Scenario &sc) {
        state_view v = read_state(sc.world);
        return last_tc_acknowledged(sc.acs) && v.pending.empty() && v.outcomes.empty();
    };
    unsigned long first = 0, last = 0;
    {
        Scenario sc(request("ul-count"));
        ASSERT_TRUE(sc.started);
        std::string trace = sc.world.dir.path() + "writes";
        sc.world.start({"-L", "4", "-M", "1"},
                       {"TAVEL_KILL_WRITE=0", "TAVEL_WRITE_LOG=" + trace, quiet});
        ASSERT_TRUE(eventually([&] { return done(sc); }, 60s))
            << summary(sc.acs.sessions()) << sc.world.log();
        sc.world.stop();
        std::tie(first, last) = cut_range(trace, true);
        ASSERT_GT(first, 0u) << read_file(trace);
        ASSERT_GE(last, first + 2) << "queued, outcome stored, outcome removed";
    }
    for (unsigned long k = first; k <= last; k++) {
        SCOPED_TRACE("cut at write " + std::to_string(k) + " of " + std::to_string(first) + "-" +
                     std::to_string(last));
        std::string key = "ul-cut-" + std::to_string(k);
        Scenario sc(request(key));
        ASSERT_TRUE(sc.started);
        sc.world.start({"-L", "4", "-M", "1"}, {"TAVEL_KILL_WRITE=" + std::to_string(k), quiet});
        ASSERT_TRUE(eventually([&] { return !sc.world.alive() || done(sc); }, 60s))
            << summary(sc.acs.sessions()) << sc.world.log();
        sc.world.stop();
        state_view v = read_state(sc.world);
        EXPECT_TRUE(!v.present || v.whole) << "torn state";
        bool answered = sc.answered_status_1();
        ASSERT_TRUE(sc.settle()) << summary(sc.acs.sessions()) << sc.world.log();
        auto tcs = transfer_completes(sc.acs.sessions());
        int acked = 0;
        for (auto &t : tcs) {
            EXPECT_EQ(t.key, key);
            acked += t.acknowledged;
            if (t.code == 0) {
                EXPECT_TRUE(files.was_uploaded(key));
            }
        }
        size_t reports = k == last ? 2 : 1; // last: the acknowledged outcome's removal
        if (answered) {
            EXPECT_EQ(tcs.size(), reports) << summary(sc.acs.sessions());
            EXPECT_EQ(acked, static_cast<int>(reports));
        } else {
            EXPECT_LE(tcs.size(), 1u) << summary(sc.acs.sessions());
        }
        v = read_state(sc.world);
        EXPECT_TRUE(!v.present || v.whole);
    }
}

// A store that fills up at any write of a queued Upload: one whose place in
// the queue cannot be stored is refused (9002) and never sent; one answered
// with Status 1 has its outcome reported, from memory when the store cannot
// keep it.
TEST_F(Durability, FullStoreRefusesOrReportsAQueuedUpload)
{
    auto request = [&](const std::string &key) {
        return upload(key, "2 Vendor Log File", files.url("pub/up.cgi?" + key), "", "", 1);
    };
    unsigned long first = 0, last = 0;
    {
        Scenario sc(request("ulf-count"));
        ASSERT_TRUE(sc.started);
        std::string trace = sc.world.dir.path() + "writes";
        sc.world.start({"-L", "4", "-M", "1"},
                       {"TAVEL_FAIL_WRITE=0", "TAVEL_WRITE_LOG=" + trace, "ORVANE_ADDR_WATCH=0"});
        ASSERT_TRUE(eventually([&] { return last_tc_acknowledged(sc.acs); }, 60s))
            << summary(sc.acs.sessions()) << sc.world.log();
        sc.world.stop();
        std::tie(first, last) = cut_range(trace, true);
        ASSERT_GT(first, 0u) << read_file(trace);
    }
    for (unsigned long k = first; k <= last; k++) {
        SCOPED_TRACE("store full from write " + std::to_string(k));
        std::string key = "ulf-" + std::to_string(k);
        Scenario sc(request(key));
        ASSERT_TRUE(sc.started);
        sc.world.start({"-L", "4", "-M", "1"},
                       {"TAVEL_FAIL_WRITE=" + std::to_string(k) + "+", "ORVANE_ADDR_WATCH=0"});
        ASSERT_TRUE(eventually(
            [&] {
                return last_tc_acknowledged(sc.acs) ||
                       (sc.acs.session_count() >= 1 && sc.acs.sessions()[0].ended &&
                        !sc.answered_status_1());
            },
            60s))
            << summary(sc.acs.sessions()) << sc.world.log();
        if (sc.answered_status_1()) {
            // A success only for a file that went out; an upload whose
            // start cannot be stored is not sent and is reported 9002.
            auto tcs = transfer_completes(sc.acs.sessions());
            EXPECT_EQ(tcs.back().key, key);
            EXPECT_EQ(files.was_uploaded(key), tcs.back().code == 0) << summary(sc.acs.sessions());
            if (tcs.back().code != 0) {
                EXPECT_EQ(tcs.back().code, 9002);
            }
        } else {
            auto ss = sc.acs.sessions();
            ASSERT_FALSE(ss[0].rpcs.empty()) << summary(ss);
            auto &r = ss[0].rpcs[0];
            EXPECT_EQ(r.response_method, "Fault") << r.envelope;
            EXPECT_EQ(r.fault_code, 9002) << r.envelope;
            // Well past its DelaySeconds, a refused upload has not gone out.
            std::this_thread::sleep_for(2500ms);
            EXPECT_FALSE(files.was_uploaded(key));
            EXPECT_TRUE(transfer_completes(sc.acs.sessions()).empty());
        }
        EXPECT_TRUE(sc.world.alive()) << sc.world.log();
        sc.world.stop();
        state_view v = read_state(sc.world);
        EXPECT_TRUE(!v.present || v.whole);
    }
}

// A store that fills up at any write of the download: a Download whose
// arguments cannot be stored is refused (9002) and never fetched; one
// answered with Status 1 is reported exactly once, and no firmware is
// written unless its "installing" state was stored first.
TEST_F(Durability, FullStoreRefusesOrReportsEveryDownloadOnce)
{
    std::string fw = firmware(120000, "9.2.0");
    files.put("pub/fw.bin", fw);
    unsigned long first = 0, last = 0;
    {
        Scenario sc(files.url("pub/fw.bin"), fw.size(), "count");
        ASSERT_TRUE(sc.started);
        std::string trace = sc.world.dir.path() + "writes";
        ASSERT_TRUE(sc.first_run({"TAVEL_FAIL_WRITE=0", "TAVEL_WRITE_LOG=" + trace}));
        std::tie(first, last) = cut_range(trace, false);
        ASSERT_GT(first, 0u);
    }
    for (unsigned long k = first; k <= last; k++) {
        SCOPED_TRACE("store full from write " + std::to_string(k));
        std::string key = "full-" + std::to_string(k);
        Scenario sc(files.url("pub/fw.bin"), fw.size(), key);
        ASSERT_TRUE(sc.started);
        // From write k on nothing more goes in; the failure is sent from
        // memory in the same run when no restart follows.
        sc.world.start({"-L", "4", "-M", "1"}, {"TAVEL_FAIL_WRITE=" + std::to_string(k) + "+",
                                                EXIT_ON_RESTART[0], "ORVANE_ADDR_WATCH=0"});
        ASSERT_TRUE(eventually(
            [&] {
                auto tcs = transfer_completes(sc.acs.sessions());
                return !sc.world.alive() || (!tcs.empty() && tcs.back().acknowledged) ||
                       (sc.acs.session_count() >= 1 && sc.acs.sessions()[0].ended &&
                        !sc.answered_status_1());
            },
            60s))
            << summary(sc.acs.sessions()) << sc.world.log();
        auto ss = sc.acs.sessions();
        ASSERT_FALSE(ss.empty());
        ASSERT_FALSE(ss[0].rpcs.empty());
        auto &r = ss[0].rpcs[0];
        if (!sc.answered_status_1()) {
            EXPECT_EQ(r.response_method, "Fault") << r.envelope;
            EXPECT_EQ(r.fault_code, 9002) << r.envelope;
            EXPECT_FALSE(firmware_written(sc.flash));
        }
        bool restarted = !sc.world.alive();
        sc.world.stop();
        bool flashed = firmware_written(sc.flash);
        ASSERT_TRUE(sc.settle()) << summary(sc.acs.sessions()) << sc.world.log();
        // A failure the full store kept from being recorded was sent from
        // memory; the download, still pending in the store, may be taken up
        // again once the store has room, and then reported once more.
        auto tcs = transfer_completes(sc.acs.sessions());
        int acked = 0;
        for (auto &t : tcs) {
            EXPECT_EQ(t.key, key);
            acked += t.acknowledged;
            if (t.code == 0) {
                EXPECT_TRUE(running_image(sc.flash) == fw);
            }
        }
        if (sc.answered_status_1()) {
            EXPECT_GE(acked, 1) << summary(sc.acs.sessions());
        } else {
            EXPECT_EQ(acked, 0) << summary(sc.acs.sessions());
        }
        if (flashed) {
            EXPECT_TRUE(restarted) << "a written image is followed by the restart";
        }
        state_view v = read_state(sc.world);
        EXPECT_TRUE(!v.present || v.whole);
    }
}

// A power cut in the middle of the firmware write: the old image stays, the
// cut one is removed at the next start, and the download is reported failed
// instead of the success the earlier agent had stored before writing.
TEST_F(Durability, CutDuringTheFirmwareWriteIsReportedFailed)
{
    std::string old_fw = firmware(100000, "9.3.0"), fw = firmware(160000, "9.3.1");
    files.put("pub/fw.bin", fw);
    Scenario sc(files.url("pub/fw.bin"), fw.size(), "cut-flash");
    ASSERT_TRUE(sc.started);
    mkdir(sc.flash.c_str(), 0755);
    // The running slot holds the old image; the new one goes to the other.
    write_file(sc.flash + "bank0.bin", old_fw);
    ASSERT_TRUE(sc.first_run({"ORVANE_FLASH_KILL=firmware.bin"}));
    EXPECT_EQ(sc.world.status, 128 + SIGKILL);
    EXPECT_TRUE(file_exists(sc.flash + "bank1.bin.new")) << "cut half-way";
    ASSERT_TRUE(sc.settle()) << summary(sc.acs.sessions()) << sc.world.log();
    auto s = sc.acs.sessions();
    auto tcs = transfer_completes(s);
    ASSERT_EQ(tcs.size(), 1u) << summary(s);
    EXPECT_EQ(tcs[0].key, "cut-flash");
    EXPECT_EQ(tcs[0].code, 9002);
    EXPECT_TRUE(tcs[0].acknowledged);
    EXPECT_TRUE(running_image(sc.flash) == old_fw);
    EXPECT_FALSE(file_exists(sc.flash + "bank1.bin.new"));
}

// A firmware image refused by the device's check: the watchdog stopped for
// it runs again, and the download is reported failed without a restart.
TEST_F(Durability, RefusedFirmwareImageUndoesItsPreparation)
{
    std::string bad = firmware(120000, "9.4.0");
    bad[5000] ^= 0x5a;
    files.put("pub/bad.bin", bad);
    Scenario sc(files.url("pub/bad.bin"), bad.size(), "bad-image");
    ASSERT_TRUE(sc.started);
    sc.world.start();
    ASSERT_TRUE(eventually([&] { return last_tc_acknowledged(sc.acs); }, 60s))
        << summary(sc.acs.sessions()) << sc.world.log();
    auto tcs = transfer_completes(sc.acs.sessions());
    EXPECT_EQ(tcs[0].code, 9010);
    EXPECT_TRUE(sc.world.alive()) << "no restart";
    std::string cmds = read_file(sc.world.dir.path() + "syscmd.log");
    size_t stop = cmds.find("rmmod -f kestan_wdt");
    size_t start = cmds.find("insmod kestan_wdt; watchdog-touch &");
    ASSERT_NE(stop, std::string::npos) << cmds;
    ASSERT_NE(start, std::string::npos) << cmds;
    EXPECT_LT(stop, start);
    EXPECT_FALSE(firmware_written(sc.flash));
}

// A download that killed the device at each of its attempts is reported
// failed at the next start instead of being fetched again for ever.
TEST_F(Durability, DownloadIsGivenUpAfterThreeAttempts)
{
    std::string fw = firmware(100000, "9.5.0");
    files.put("pub/fw.bin", fw);
    acs_sim::acs acs;
    ASSERT_GT(acs.start(acs_sim::options()), 0);
    AgentWorld world;
    world.point_at(acs.url());
    world.periodic(0, 3600);
    setenv("TAVEL_DIR", world.store.c_str(), 1);
    std::string rec = pending_state(1, 3, "tried-3", files.url("pub/fw.bin"), 100000);
    int h = open_tavel(0, 0);
    ASSERT_EQ(write_tavel(h, STATE_ITEM, rec.data(), static_cast<int>(rec.size()), 0), 0);
    close_tavel(h);
    world.start();
    ASSERT_TRUE(eventually([&] { return last_tc_acknowledged(acs); }, 60s))
        << summary(acs.sessions()) << world.log();
    auto tcs = transfer_completes(acs.sessions());
    ASSERT_EQ(tcs.size(), 1u);
    EXPECT_EQ(tcs[0].key, "tried-3");
    EXPECT_EQ(tcs[0].code, 9002);
    EXPECT_FALSE(firmware_written(world.dir.path() + "flash/")) << "not fetched again";
    EXPECT_TRUE(world.alive());
}

// An Upload and a Reboot in one session: the upload's outcome survives the
// restart and is reported after it, once.
TEST_F(Durability, UploadOutcomeSurvivesTheRebootBehindIt)
{
    acs_sim::acs acs;
    ASSERT_GT(acs.start(acs_sim::options()), 0);
    AgentWorld world;
    world.point_at(acs.url());
    world.periodic(0, 3600);
    acs.set_script(1, {upload("ul-then-reboot", "1 Vendor Configuration File",
                              files.url("pub/up.cgi?then-reboot")),
                       "<cwmp:Reboot><CommandKey>rb</CommandKey></cwmp:Reboot>"});
    world.start();
    ASSERT_TRUE(eventually([&] { return last_tc_acknowledged(acs); }, 60s))
        << summary(acs.sessions()) << world.log();
    std::this_thread::sleep_for(500ms);
    auto s = acs.sessions();
    EXPECT_TRUE(files.was_uploaded("then-reboot"));
    auto tcs = transfer_completes(s);
    ASSERT_EQ(tcs.size(), 1u) << summary(s);
    EXPECT_EQ(tcs[0].key, "ul-then-reboot");
    EXPECT_EQ(tcs[0].code, 0);
    EXPECT_TRUE(tcs[0].acknowledged);
    // The restart came first (the upload is sent beside the sessions and
    // taken up again after it), the report after it.
    ASSERT_GE(s.size(), 2u) << summary(s);
    EXPECT_TRUE(s[1].has_event("1 BOOT")) << summary(s);
    EXPECT_TRUE(s[1].has_event("M Reboot")) << summary(s);
    ASSERT_GE(tcs[0].session, 2) << summary(s);
    auto &after = s[static_cast<size_t>(tcs[0].session) - 1];
    bool m_upload = false;
    for (auto &e : after.events)
        m_upload = m_upload || (e.code == "M Upload" && e.command_key == "ul-then-reboot");
    EXPECT_TRUE(m_upload) << summary(s);
    state_view v = read_state(world);
    EXPECT_TRUE(v.outcomes.empty());
}

// A deferred Download that fails and a Reboot in one session: the failed
// transfer must not take the Reboot behind it out of the run. The restart
// comes first, the failure is reported in the session after it, and no
// session is held in between.
TEST_F(Durability, FailedDeferredDownloadStillRunsTheRebootBehindIt)
{
    acs_sim::acs acs;
    ASSERT_GT(acs.start(acs_sim::options()), 0);
    AgentWorld world;
    world.point_at(acs.url());
    world.periodic(0, 3600);
    acs.set_script(1, {download("dl-fails", FW, files.url("pub/none-reboot.bin"), 5000),
                       "<cwmp:Reboot><CommandKey>rb-after</CommandKey></cwmp:Reboot>"});
    world.start();
    ASSERT_TRUE(eventually([&] { return last_tc_acknowledged(acs); }, 60s))
        << summary(acs.sessions()) << world.log();
    auto s = acs.sessions();
    auto tcs = transfer_completes(s);
    ASSERT_EQ(tcs.size(), 1u) << summary(s);
    EXPECT_EQ(tcs[0].key, "dl-fails");
    EXPECT_EQ(tcs[0].code, 9010);
    ASSERT_GE(tcs[0].session, 2) << summary(s);
    EXPECT_TRUE(s[1].has_event("1 BOOT")) << summary(s);
    EXPECT_TRUE(s[1].has_event("M Reboot")) << summary(s);
    EXPECT_TRUE(world.alive());
}

// The ACS refuses a TransferComplete; the next transfer ends before it is
// sent again. Both are reported, the refused one first, neither replaced.
TEST_F(Durability, RefusedTransferCompleteIsNotReplacedByTheNext)
{
    acs_sim::acs acs;
    ASSERT_GT(acs.start(acs_sim::options()), 0);
    AgentWorld world;
    world.point_at(acs.url());
    world.periodic(0, 3600);
    // Session 1: a download that fails (404): reported in session 2, which
    // refuses the report and asks for a second download failing too.
    acs.set_script(1, {download("first", FW, files.url("pub/none-1.bin"), 5000)});
    acs.add_cpe_fault({2, "TransferComplete", 8005, "Retry request", 1});
    acs.set_script(2, {download("second", FW, files.url("pub/none-2.bin"), 5000)});
    world.start();
    ASSERT_TRUE(eventually(
        [&] {
            int acked = 0;
            for (auto &t : transfer_completes(acs.sessions()))
                acked += t.acknowledged;
            return acked >= 2;
        },
        60s))
        << summary(acs.sessions()) << world.log();
    std::this_thread::sleep_for(500ms);
    auto s = acs.sessions();
    auto tcs = transfer_completes(s);
    std::vector<std::string> acked;
    for (auto &t : tcs) {
        EXPECT_EQ(t.code, 9010) << t.key;
        if (t.acknowledged)
            acked.push_back(t.key);
    }
    ASSERT_EQ(acked.size(), 2u) << summary(s);
    EXPECT_EQ(acked[0], "first");
    EXPECT_EQ(acked[1], "second");
    EXPECT_EQ(tcs[0].key, "first");
    EXPECT_FALSE(tcs[0].acknowledged) << "the refused one";
    state_view v = read_state(world);
    EXPECT_TRUE(v.outcomes.empty());
    EXPECT_TRUE(v.pending.empty());
}

} // namespace
