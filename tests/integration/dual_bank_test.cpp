// Firmware that can always come back, with the real agent on the host's
// dual-bank flash stand-in (two slots and a boot record): a good image is
// committed after its first session and reported 0; one whose start never
// reaches the ACS, or that the start-up image check refuses, gives way to
// the previous slot and is reported 9010; a kill at each store write and
// each flash write of the switch and the trial leaves a device that starts
// from one good slot and reports what runs.
#include "agent_fixture.h"
#include "file_server.h"
#include "transfer_checks.h"
#include "transfer_rpc.h"

#include <acs_sim.h>
#include <dev_image.h>
#include <tavel.h>

#include <gtest/gtest.h>

#include <iostream>
#include <sstream>

using namespace std::chrono_literals;

namespace
{

const std::string SW = "InternetGatewayDevice.DeviceInfo.SoftwareVersion";

// One device running the old image in slot 0, asked for the new one.
struct Device {
    acs_sim::acs acs;
    AgentWorld world;
    std::string flash, old_fw, new_fw;
    bool started = false;
    Device(FileServer &files, const std::string &name)
    {
        started = acs.start(acs_sim::options()) > 0;
        world.point_at(acs.url());
        world.periodic(0, 3600);
        flash = world.dir.path() + "flash/";
        mkdir(flash.c_str(), 0700);
        old_fw = firmware(60000, "5.0.0-old");
        new_fw = firmware(80000, "5.1.0-" + name);
        write_file(flash + "bank0.bin", old_fw);
        files.put("pub/" + name + ".bin", new_fw);
        acs.set_script(
            1, {download("fw-" + name, FW, files.url("pub/" + name + ".bin"), new_fw.size())});
    }
    void run(std::vector<std::string> env = {})
    {
        env.push_back("ORVANE_ADDR_WATCH=0");
        world.start({"-L", "4", "-M", "1"}, env);
    }
    // Runs until it has exited (the restart in exit mode) or was killed.
    bool run_until_exit(std::vector<std::string> env)
    {
        env.push_back("ORVANE_REBOOT_MODE=exit");
        run(env);
        bool ended = eventually([&] { return !world.alive(); }, 60s);
        world.stop();
        return ended;
    }
    std::vector<seen_tc> reports() { return transfer_completes(acs.sessions()); }
    bool reported()
    {
        for (auto &t : reports())
            if (t.acknowledged)
                return true;
        return false;
    }
    // The SoftwareVersion the last session's Inform carried.
    std::string inform_version()
    {
        auto s = acs.sessions();
        for (auto it = s.rbegin(); it != s.rend(); ++it)
            if (auto *p = it->find_parameter(SW))
                return p->value;
        return "<none>";
    }
    std::string boot_record() { return read_file(flash + "boot.rec"); }
};

struct DualBank : ::testing::Test {
    void SetUp() override { ASSERT_TRUE(files.up()) << files.error_log(); }
    TempDir fdir;
    FileServer files{fdir};
};

// A good image: written to slot 1, started on trial, committed once its
// first Inform was acknowledged and reported 0 in that session; the
// SoftwareVersion names it from its first Inform on.
TEST_F(DualBank, GoodImageIsCommittedAfterItsFirstSession)
{
    Device d(files, "good");
    ASSERT_TRUE(d.started);
    ASSERT_TRUE(d.run_until_exit({}));
    EXPECT_EQ(d.boot_record().substr(0, 24), "active=1 previous=0 tria") << d.boot_record();
    EXPECT_NE(d.boot_record().find("trial=1"), std::string::npos) << "on trial before it starts";
    EXPECT_EQ(d.inform_version().substr(0, 5), "5.0.0") << "the old image ran the download";
    d.run();
    ASSERT_TRUE(eventually([&] { return d.reported(); }, 60s))
        << summary(d.acs.sessions()) << d.world.log();
    auto s = d.acs.sessions();
    auto tcs = d.reports();
    ASSERT_EQ(tcs.size(), 1u) << summary(s);
    EXPECT_EQ(tcs[0].code, 0);
    auto &boot = s[static_cast<size_t>(tcs[0].session) - 1];
    EXPECT_TRUE(boot.has_event("1 BOOT")) << summary(s);
    EXPECT_TRUE(has(boot, "7 TRANSFER COMPLETE", "fw-good")) << summary(s);
    EXPECT_EQ(boot.find_parameter(SW) ? boot.find_parameter(SW)->value : "", "5.1.0-good");
    EXPECT_NE(d.boot_record().find("active=1"), std::string::npos) << d.boot_record();
    EXPECT_NE(d.boot_record().find("trial=0"), std::string::npos) << "committed";
    EXPECT_TRUE(running_image(d.flash) == d.new_fw);
    EXPECT_TRUE(read_file(d.flash + "bank0.bin") == d.old_fw) << "the previous slot kept";
    EXPECT_NE(d.world.log().find("The new image is committed"), std::string::npos);
    EXPECT_TRUE(d.world.alive());
}

// An image whose start fails: it never reaches the ACS in its three trial
// starts (the ACS cannot be reached from it), or the image check of the
// start refuses it (its slot damaged). The device starts the previous slot
// and reports 9010, saying it fell back; the SoftwareVersion is the old one.
TEST_F(DualBank, ImageWhoseStartFailsFallsBackAndIsReported9010)
{
    for (const char *how : {"never reaches the ACS", "restarted by its trial watchdog",
                            "refused by the start-up check"}) {
        SCOPED_TRACE(how);
        bool unreachable = how[0] == 'n', watchdog = how[0] == 'r' && how[2] == 's',
             damaged = !unreachable && !watchdog;
        Device d(files, unreachable ? "unreachable" : watchdog ? "watchdog" : "damaged");
        ASSERT_TRUE(d.started);
        ASSERT_TRUE(d.run_until_exit({}));
        if (unreachable) {
            int port = 0;
            close(fs_listen(&port));
            d.world.set_text(0x300005, "http://127.0.0.1:" + std::to_string(port) + "/acs");
            for (int start = 1; start <= 3; start++) {
                d.run();
                ASSERT_TRUE(eventually(
                    [&] {
                        return d.world.log().find("Initialize comm failed") != std::string::npos;
                    },
                    30s))
                    << d.world.log();
                d.world.stop();
                EXPECT_NE(d.boot_record().find("starts=" + std::to_string(start)),
                          std::string::npos)
                    << d.boot_record();
                // Each start's log on its own.
                unlink((d.world.conf + "cpe.log").c_str());
            }
            d.world.point_at(d.acs.url());
        } else if (watchdog) {
            // Left alone, the trial image restarts itself until the boot
            // loader gives up on it.
            int port = 0;
            close(fs_listen(&port));
            d.world.set_text(0x300005, "http://127.0.0.1:" + std::to_string(port) + "/acs");
            d.run({"ORVANE_FIRMWARE_TRIAL_S=1"});
            ASSERT_TRUE(eventually(
                [&] {
                    std::string b = d.boot_record();
                    return b.find("active=0") != std::string::npos &&
                           b.find("trial=0") != std::string::npos;
                },
                60s))
                << d.boot_record() << d.world.log();
            std::string logs =
                d.world.output() + d.world.log() + read_file(d.world.conf + "cpe.log.bak");
            EXPECT_NE(logs.find("has not reached its ACS"), std::string::npos);
            d.world.stop();
            d.world.point_at(d.acs.url());
        } else if (damaged) {
            std::string slot = read_file(d.flash + "bank1.bin");
            slot[slot.size() / 2] ^= 0x40;
            write_file(d.flash + "bank1.bin", slot);
        }
        d.run();
        ASSERT_TRUE(eventually([&] { return d.reported(); }, 60s))
            << summary(d.acs.sessions()) << d.world.log();
        auto tcs = d.reports();
        ASSERT_EQ(tcs.size(), 1u) << summary(d.acs.sessions());
        EXPECT_EQ(tcs[0].code, 9010);
        EXPECT_NE(tag(tcs[0].body, "FaultString").find("fell back"), std::string::npos)
            << tcs[0].body;
        EXPECT_EQ(d.inform_version(), "5.0.0-old");
        EXPECT_NE(d.boot_record().find("active=0"), std::string::npos) << d.boot_record();
        EXPECT_NE(d.boot_record().find("trial=0"), std::string::npos) << d.boot_record();
        EXPECT_TRUE(running_image(d.flash) == d.old_fw);
        d.world.stop();
    }
}

// The writes of a run, in order.
std::vector<std::pair<unsigned long, std::string>> write_trace(const std::string &path)
{
    std::vector<std::pair<unsigned long, std::string>> out;
    std::istringstream in(read_file(path));
    unsigned long n;
    std::string what;
    while (in >> n >> what)
        out.emplace_back(n, what);
    return out;
}

// A kill (power cut) at each store write of the download's run and of the
// trial start, and in the middle of each flash write (the slot, the boot
// record switched, the trial start counted, the commit): the device starts
// again from one whole image, and the report says which one runs.
TEST_F(DualBank, KillAtEachWriteOfTheSwitchLeavesAStartingDevice)
{
    // Where the writes are: the download's run and the trial start's.
    unsigned long run1_writes = 0, run2_writes = 0;
    {
        Device d(files, "count");
        ASSERT_TRUE(d.started);
        std::string t1 = d.world.dir.path() + "w1.log", t2 = d.world.dir.path() + "w2.log";
        ASSERT_TRUE(d.run_until_exit({"TAVEL_KILL_WRITE=0", "TAVEL_WRITE_LOG=" + t1}));
        d.run({"TAVEL_KILL_WRITE=0", "TAVEL_WRITE_LOG=" + t2});
        ASSERT_TRUE(eventually([&] { return d.reported(); }, 60s)) << d.world.log();
        std::this_thread::sleep_for(500ms);
        d.world.stop();
        run1_writes = write_trace(t1).size();
        run2_writes = write_trace(t2).size();
        ASSERT_EQ(d.reports().size(), 1u);
        ASSERT_EQ(d.reports()[0].code, 0);
    }
    ASSERT_GT(run1_writes, 0u);
    ASSERT_GT(run2_writes, 0u);
    struct cut {
        int run; // 1: the download's run, 2: the trial start's
        std::string env;
    };
    std::vector<cut> cuts;
    for (unsigned long k = 1; k <= run1_writes; k++)
        cuts.push_back({1, "TAVEL_KILL_WRITE=" + std::to_string(k)});
    for (unsigned long k = 1; k <= run2_writes; k++)
        cuts.push_back({2, "TAVEL_KILL_WRITE=" + std::to_string(k)});
    cuts.push_back({1, "ORVANE_FLASH_KILL=firmware.bin"});
    cuts.push_back({1, "ORVANE_FLASH_KILL=boot.rec"});
    cuts.push_back({2, "ORVANE_FLASH_KILL=boot.rec:1"}); // the trial start counted
    cuts.push_back({2, "ORVANE_FLASH_KILL=boot.rec:2"}); // the commit
    int new_running = 0, old_running = 0;
    for (size_t i = 0; i < cuts.size(); i++) {
        const cut &c = cuts[i];
        SCOPED_TRACE("run " + std::to_string(c.run) + " " + c.env);
        Device d(files, "cut" + std::to_string(i));
        ASSERT_TRUE(d.started);
        if (c.run == 1) {
            d.run_until_exit({c.env});
        } else {
            ASSERT_TRUE(d.run_until_exit({}));
            d.run({c.env, "ORVANE_REBOOT_MODE=exit"});
            eventually([&] { return !d.world.alive() || d.reported(); }, 60s);
            d.world.stop();
        }
        // Power back: the device starts (re-executing itself at restarts)
        // until the download is reported.
        size_t before = d.acs.sessions().size();
        d.run();
        ASSERT_TRUE(eventually(
            [&] {
                auto now = d.acs.sessions();
                return now.size() > before && now.back().completed;
            },
            60s))
            << summary(d.acs.sessions()) << d.world.log();
        // The Download counts once the ACS has its answer (a cut before the
        // first session leaves it to the session after the restart).
        bool answered = false;
        for (auto &r : d.acs.sessions())
            for (auto &x : r.rpcs)
                answered = answered || x.response_method == "DownloadResponse";
        std::string image = running_image(d.flash);
        bool runs_new = image == d.new_fw, runs_old = image == d.old_fw;
        EXPECT_TRUE(runs_new || runs_old) << "one whole image runs\n" << d.boot_record();
        if (!answered) {
            // Cut before the Download was answered: the ACS asks again.
            EXPECT_TRUE(runs_old);
            std::this_thread::sleep_for(1s);
            EXPECT_TRUE(d.reports().empty()) << summary(d.acs.sessions());
            old_running++;
            continue;
        }
        ASSERT_TRUE(eventually([&] { return d.reported(); }, 60s))
            << summary(d.acs.sessions()) << d.world.log();
        std::this_thread::sleep_for(300ms);
        image = running_image(d.flash);
        runs_new = image == d.new_fw;
        runs_old = image == d.old_fw;
        EXPECT_TRUE(runs_new || runs_old) << "one whole image runs\n" << d.boot_record();
        auto tcs = d.reports();
        ASSERT_FALSE(tcs.empty()) << summary(d.acs.sessions());
        const seen_tc &last = tcs.back();
        EXPECT_EQ(last.key, "fw-cut" + std::to_string(i));
        if (runs_new) {
            EXPECT_EQ(last.code, 0) << d.boot_record() << d.world.log();
            EXPECT_EQ(d.inform_version().substr(0, 5), "5.1.0");
            new_running++;
        } else {
            EXPECT_NE(last.code, 0) << d.boot_record();
            EXPECT_EQ(d.inform_version(), "5.0.0-old");
            old_running++;
        }
        EXPECT_TRUE(d.world.alive());
        d.world.stop();
    }
    std::cout << cuts.size() << " cuts: " << new_running << " run the new image, " << old_running
              << " the old one\n";
    EXPECT_GT(new_running, 0);
    EXPECT_GT(old_running, 0);
}

} // namespace
