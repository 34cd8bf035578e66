// Power cuts in the middle of a change of many store records, with the real
// agent, the host device library and the store's write counter and kill
// hook: a cut at any of the writes leaves all of the old records or all of
// the new ones.
#include "agent_fixture.h"
#include "cwmp_rpc.h"

#include <acs_sim.h>

#include <gtest/gtest.h>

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

} // namespace
