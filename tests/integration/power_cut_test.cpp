// Power cuts in the middle of a change of many store records, with the real
// agent, the host device library and the store's write counter and kill
// hook: a cut at any of the writes leaves all of the old records or all of
// the new ones.
#include "agent_fixture.h"
#include "cwmp_rpc.h"

#include <acs_sim.h>

#include <gtest/gtest.h>

#include <dirent.h>
#include <libdev.h>
#include <sys/stat.h>
#include <sstream>

using namespace std::chrono_literals;

namespace
{

const std::string IGD = "InternetGatewayDevice.";
const std::string PKEY = IGD + "ManagementServer.ParameterKey";

// Fifteen values the device keeps in the store.
const std::vector<std::string> STORED = {
    IGD + "DeviceInfo.ProvisioningCode",
    IGD + "DeviceConfig.PersistentData",
    IGD + "Time.NTPServer1",
    IGD + "Time.NTPServer2",
    IGD + "Time.NTPServer3",
    IGD + "Time.LocalTimeZoneName",
    IGD + "UserInterface.ISPName",
    IGD + "UserInterface.ISPHelpDesk",
    IGD + "UserInterface.ISPHomePage",
    IGD + "UserInterface.ISPHelpPage",
    IGD + "UserInterface.ISPMailServer",
    IGD + "UserInterface.ISPNewsServer",
    IGD + "UserInterface.AutoUpdateServer",
    IGD + "UserInterface.UserUpdateServer",
    IGD + "UserInterface.ExampleLogin",
};

std::string spv_all(const std::string &prefix, const std::string &key)
{
    std::vector<pv> list;
    for (size_t i = 0; i < STORED.size(); i++)
        list.push_back({STORED[i], "xsd:string", prefix + std::to_string(i)});
    return spv(list, key);
}

std::vector<std::string> with_key()
{
    std::vector<std::string> names = STORED;
    names.push_back(PKEY);
    return names;
}

// The store writes a run made, in order: (count, record id or "journal").
std::vector<std::pair<unsigned long, std::string>> write_trace(const std::string &path)
{
    std::vector<std::pair<unsigned long, std::string>> out;
    std::istringstream in(read_file(path));
    unsigned long n;
    std::string id;
    while (in >> n >> id)
        out.emplace_back(n, id);
    return out;
}

// "none" (neither request stored), "old", "new", or what was read: the
// values and the key as one text.
std::string verdict(const acs_sim::rpc_result &r)
{
    std::string got, old_s, new_s, none_s;
    auto names = with_key();
    for (size_t i = 0; i < names.size(); i++) {
        std::string v = "?";
        for (auto &p : r.values)
            if (p.name == names[i])
                v = p.value;
        got += v + "|";
        bool key = i == STORED.size();
        old_s += (key ? std::string("key-old") : "old-" + std::to_string(i)) + "|";
        new_s += (key ? std::string("key-new") : "new-" + std::to_string(i)) + "|";
        none_s += "|";
    }
    return got == old_s ? "old" : got == new_s ? "new" : got == none_s ? "none" : got;
}

struct SpvScene {
    SpvScene()
    {
        started = acs.start(opt) > 0;
        world.point_at(acs.url());
        world.periodic(0, 3600);
        acs.set_script(1, {spv_all("old-", "key-old"), spv_all("new-", "key-new")});
        acs.set_script(0, {gpv(with_key())});
    }
    // Runs the agent until it dies or its first session has ended.
    bool first_run(std::vector<std::string> env)
    {
        world.start({"-L", "4", "-M", "1"}, env);
        bool ok = eventually([&] { return !world.alive() || acs.session_count() >= 1; }, 30s) &&
                  eventually([&] { return !world.alive() || acs.wait_sessions(1, 0ms); }, 30s);
        world.stop();
        return ok;
    }
    // The values after a restart without any hook.
    std::string after_restart()
    {
        size_t before = acs.session_count();
        if (before == 0)
            return "start-up"; // cut before any request came
        world.start();
        std::vector<acs_sim::session_record> s;
        if (!eventually(
                [&] {
                    s = acs.sessions();
                    for (size_t i = before; i < s.size(); i++)
                        if (s[i].completed)
                            return true;
                    return false;
                },
                30s))
            return "no session after the restart";
        for (size_t i = before; i < s.size(); i++)
            if (!s[i].rpcs.empty() && s[i].rpcs[0].request_method == "GetParameterValues")
                return verdict(s[i].rpcs[0]);
        return "no GetParameterValues answered";
    }
    acs_sim::options opt;
    acs_sim::acs acs;
    AgentWorld world;
    bool started = false;
};

// Two SetParameterValues of fifteen stored values and a ParameterKey each,
// cut at every store write of the run: after the restart the device holds
// the fifteen values of one request with its own key (or of neither).
TEST(PowerCut, SetParameterValuesCutAtEveryWriteIsAllOldOrAllNew)
{
    unsigned long writes = 0;
    {
        SpvScene r;
        ASSERT_TRUE(r.started);
        std::string trace = r.world.dir.path() + "writes";
        ASSERT_TRUE(r.first_run({"TAVEL_KILL_WRITE=0", "TAVEL_WRITE_LOG=" + trace}));
        auto s = r.acs.sessions();
        ASSERT_FALSE(s.empty());
        ASSERT_EQ(s[0].rpcs.size(), 2u);
        EXPECT_EQ(s[0].rpcs[1].response_method, "SetParameterValuesResponse")
            << s[0].rpcs[1].envelope;
        writes = write_trace(trace).size();
        ASSERT_GE(writes, 32u) << read_file(trace);
        EXPECT_EQ(r.after_restart(), "new");
    }
    int olds = 0, news = 0;
    for (unsigned long k = 1; k <= writes; k++) {
        SCOPED_TRACE("cut at write " + std::to_string(k) + " of " + std::to_string(writes));
        SpvScene r;
        ASSERT_TRUE(r.started);
        ASSERT_TRUE(r.first_run({"TAVEL_KILL_WRITE=" + std::to_string(k)}));
        std::string v = r.after_restart();
        EXPECT_TRUE(v == "start-up" || v == "none" || v == "old" || v == "new")
            << v << "\n"
            << r.world.log().substr(0, 4000);
        olds += v == "old";
        news += v == "new";
    }
    EXPECT_GT(olds, 0);
    EXPECT_GT(news, 0) << "a cut after the commit point comes back new";
}

// A write cut on an earlier boot left temporaries of the ProvisioningCode
// record named with the process id the agent has now (a gateway starts
// the same way every boot): they are swept, and neither a
// SetParameterValues of the record nor any later write of it fails.
TEST(PowerCut, TemporariesOfAnEarlierAgentWithTheSameProcessIdBlockNoWrite)
{
    acs_sim::options opt;
    acs_sim::acs acs;
    ASSERT_GT(acs.start(opt), 0);
    AgentWorld world;
    world.point_at(acs.url());
    world.periodic(0, 3600);
    const std::string code = IGD + "DeviceInfo.ProvisioningCode";
    acs.set_script(1, {spv({{code, "xsd:string", "first"}}, "k1"),
                       spv({{code, "xsd:string", "second"}}, "k2"), gpv({code})});
    std::string store = world.store;
    world.in_child = [store] {
        char name[160];
        for (int seq = 0; seq < 1000; seq++) {
            snprintf(name, sizeof(name), "%s.tmp.%08x.%d.%d", store.c_str(), 0x600005u,
                     int(getpid()), seq);
            if (FILE *f = fopen(name, "w")) {
                fputs("half", f);
                fclose(f);
            }
        }
    };
    world.start();
    ASSERT_TRUE(acs.wait_sessions(1, 30s, true)) << world.log();
    auto s = acs.sessions();
    ASSERT_EQ(s[0].rpcs.size(), 3u);
    EXPECT_EQ(s[0].rpcs[0].response_method, "SetParameterValuesResponse") << s[0].rpcs[0].envelope;
    EXPECT_EQ(s[0].rpcs[1].response_method, "SetParameterValuesResponse") << s[0].rpcs[1].envelope;
    ASSERT_EQ(s[0].rpcs[2].values.size(), 1u);
    EXPECT_EQ(s[0].rpcs[2].values[0].value, "second");
    int left = 0;
    if (DIR *d = opendir(world.store.c_str())) {
        while (dirent *e = readdir(d))
            left += strncmp(e->d_name, ".tmp.", 5) == 0;
        closedir(d);
    }
    EXPECT_EQ(left, 0) << "swept at the start";
}

// A device with settings of its own and factory records, asked for a
// FactoryReset; the reboot ends the program (status 3) so that the test
// restarts it, as the power comes back.
struct ResetScene {
    ResetScene()
    {
        started = acs.start(opt) > 0;
        world.point_at(acs.url());
        world.periodic(0, 3600);
        world.set_text(0x600005, "old-setting"); // ProvisioningCode
        world.set_text(0x7a0001, "old-extra");
        std::string factory = world.store + "factory/";
        mkdir(factory.c_str(), 0700);
        auto put = [&](unsigned id, const std::string &bytes) {
            char name[16];
            snprintf(name, sizeof(name), "%08x", id);
            write_file(factory + name, bytes);
        };
        put(0x300005, acs.url() + std::string(1, '\0'));
        put(0x300020, std::string(2, '\0'));
        int32_t iv = 3600;
        put(0x300021, std::string(reinterpret_cast<const char *>(&iv), 4));
        put(0x7a0002, std::string("factory-extra") + '\0');
        acs.set_script(1, {"<cwmp:FactoryReset/>"});
        acs.set_script(0, {gpv({IGD + "DeviceInfo.ProvisioningCode"})});
    }
    bool first_run(std::vector<std::string> env)
    {
        env.push_back("ORVANE_REBOOT_MODE=exit");
        world.start({"-L", "4", "-M", "1"}, env);
        return eventually([&] { return !world.alive(); }, 30s);
    }
    bool answered()
    {
        auto s = acs.sessions();
        return !s.empty() && !s[0].rpcs.empty() && s[0].rpcs[0].answered &&
               s[0].rpcs[0].response_method == "FactoryResetResponse";
    }
    // Restarts (again after each restart the device asks for) until a
    // session has been completed; whether one carried "0 BOOTSTRAP".
    bool settle(bool *bootstrap)
    {
        size_t before = acs.session_count();
        for (int boot = 0; boot < 3; boot++) {
            world.start({"-L", "4", "-M", "1"}, {"ORVANE_REBOOT_MODE=exit"});
            bool done = false;
            eventually(
                [&] {
                    auto s = acs.sessions();
                    for (size_t i = before; i < s.size(); i++)
                        done = done || s[i].completed;
                    return done || !world.alive();
                },
                30s);
            if (done) {
                auto s = acs.sessions();
                *bootstrap = false;
                for (size_t i = before; i < s.size(); i++)
                    *bootstrap = *bootstrap || s[i].has_event("0 BOOTSTRAP");
                world.stop();
                return true;
            }
            if (world.alive())
                return false;
        }
        return false;
    }
    // "old", "factory" or what the store holds.
    std::string state()
    {
        std::string url = world.get_text(0x300005), code = world.get_text(0x600005),
                    mine = world.get_text(0x7a0001), fac = world.get_text(0x7a0002);
        if (url == acs.url() && code == "old-setting" && mine == "old-extra" && fac.empty())
            return "old";
        if (url == acs.url() && code.empty() && mine.empty() && fac == "factory-extra")
            return "factory";
        return "url=" + url + " code=" + code + " own=" + mine + " factory=" + fac;
    }
    acs_sim::options opt;
    acs_sim::acs acs;
    AgentWorld world;
    bool started = false;
};

// FactoryReset cut at every store write from the start to the restart it
// causes: the device always comes back and informs; once the reset has
// been answered it comes back with its factory settings and "0 BOOTSTRAP",
// and the store is never left half reset.
TEST(PowerCut, FactoryResetCutAtEveryWriteComesBackWholeAndInforms)
{
    unsigned long writes = 0;
    {
        ResetScene r;
        ASSERT_TRUE(r.started);
        std::string trace = r.world.dir.path() + "writes";
        ASSERT_TRUE(r.first_run({"TAVEL_KILL_WRITE=0", "TAVEL_WRITE_LOG=" + trace}));
        EXPECT_EQ(r.world.status, DEV_REBOOT_EXIT_STATUS) << r.world.log();
        ASSERT_TRUE(r.answered());
        writes = write_trace(trace).size();
        bool bootstrap = false;
        ASSERT_TRUE(r.settle(&bootstrap)) << r.world.log();
        EXPECT_TRUE(bootstrap);
        EXPECT_EQ(r.state(), "factory");
    }
    ASSERT_GT(writes, 3u);
    int olds = 0, factories = 0;
    for (unsigned long k = 1; k <= writes; k++) {
        SCOPED_TRACE("cut at write " + std::to_string(k) + " of " + std::to_string(writes));
        ResetScene r;
        ASSERT_TRUE(r.started);
        ASSERT_TRUE(r.first_run({"TAVEL_KILL_WRITE=" + std::to_string(k)}));
        bool answered = r.answered();
        bool bootstrap = false;
        ASSERT_TRUE(r.settle(&bootstrap)) << "never informs again\n" << r.world.log();
        std::string st = r.state();
        if (answered)
            EXPECT_EQ(st, "factory") << r.world.log();
        else
            EXPECT_TRUE(st == "old" || st == "factory") << st;
        if (st == "factory") {
            EXPECT_TRUE(bootstrap) << "a reset device says so";
        }
        olds += st == "old";
        factories += st == "factory";
    }
    EXPECT_GT(olds, 0);
    EXPECT_GT(factories, 0);
}

} // namespace
