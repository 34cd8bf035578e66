// Reboot, FactoryReset and ScheduleInform end to end: the real agent, the
// test ACS, and the host device library, whose restart re-executes the
// agent in the same process.
#include "agent_fixture.h"

#include <acs_sim.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace std::chrono_literals;

namespace
{

const std::string PROVISIONING = "InternetGatewayDevice.DeviceInfo.ProvisioningCode";

std::string schedule(const std::string &delay, const std::string &key)
{
    return "<cwmp:ScheduleInform><DelaySeconds>" + delay + "</DelaySeconds><CommandKey>" + key +
           "</CommandKey></cwmp:ScheduleInform>";
}

std::string summary(const std::vector<acs_sim::session_record> &s)
{
    std::string out;
    for (auto &r : s) {
        out += "session " + std::to_string(r.number) + ":";
        for (auto &e : r.events)
            out += " [" + e.code + "|" + e.command_key + "]";
        for (auto &x : r.rpcs)
            out += " " + x.request_method + "->" + (x.answered ? x.response_method : "none");
        out += "\n";
    }
    return out;
}

std::vector<std::string> codes(const acs_sim::session_record &r)
{
    std::vector<std::string> c;
    for (auto &e : r.events)
        c.push_back(e.code);
    return c;
}

std::string key_of(const acs_sim::session_record &r, const std::string &code)
{
    for (auto &e : r.events)
        if (e.code == code)
            return e.command_key;
    return "<absent>";
}

struct RpcDevice : ::testing::Test {
    void SetUp() override
    {
        ASSERT_GT(acs.start(opt), 0) << acs.last_error();
        world.point_at(acs.url());
        world.periodic(0, 3600);
    }
    std::vector<acs_sim::session_record> wait(size_t n, std::chrono::milliseconds limit = 30s)
    {
        bool ok = acs.wait_sessions(n, limit);
        auto s = acs.sessions();
        EXPECT_TRUE(ok) << summary(s) << world.log();
        return s;
    }
    acs_sim::options opt;
    acs_sim::acs acs;
    AgentWorld world;
};

TEST_F(RpcDevice, RebootReportsItsCommandKeyOnceAfterTheRestart)
{
    acs.set_script(1, {"<cwmp:Reboot><CommandKey>rk-1 &amp; more</CommandKey></cwmp:Reboot>"});
    acs.set_script(2, {schedule("0", "after-reboot")});
    acs.set_script(3, {"<cwmp:GetRPCMethods/>"});
    world.start();
    pid_t pid = world.pid;
    auto s = wait(3);
    ASSERT_GE(s.size(), 3u);
    ASSERT_EQ(s[0].rpcs.size(), 1u);
    EXPECT_EQ(s[0].rpcs[0].response_method, "RebootResponse") << s[0].rpcs[0].envelope;

    // The agent started again in the same process: boot, and the reboot the ACS asked for.
    EXPECT_EQ(codes(s[1]), (std::vector<std::string>{"M Reboot", "1 BOOT"}));
    EXPECT_EQ(key_of(s[1], "M Reboot"), "rk-1 & more");
    EXPECT_EQ(key_of(s[1], "1 BOOT"), "");
    EXPECT_EQ(world.pid, pid);
    EXPECT_TRUE(world.alive());

    // Acknowledged once, never again.
    EXPECT_EQ(codes(s[2]), (std::vector<std::string>{"M ScheduleInform", "3 SCHEDULED"}));
    EXPECT_EQ(key_of(s[2], "M ScheduleInform"), "after-reboot");
}

TEST_F(RpcDevice, FactoryResetRestoresDefaultsAndBootstrapsAgain)
{
    // The factory defaults know the ACS and that the device was installed,
    // so the bootstrap after the reset comes from the factory-reset flag.
    std::string factory = world.store + "factory/";
    ASSERT_EQ(mkdir(factory.c_str(), 0755), 0);
    for (const char *rec : {"00300005", "00300020", "00300021"}) {
        std::string data = read_file(world.store + rec);
        ASSERT_FALSE(data.empty()) << rec;
        write_file(factory + rec, data);
    }
    int one = 1;
    write_file(factory + "00400010", std::string(reinterpret_cast<char *>(&one), 4));

    acs.set_script(2, {acs_sim::rpc_from_line("FactoryReset")});
    acs.set_script(3, {acs_sim::rpc_from_line("GetParameterValues " + PROVISIONING)});
    // Session 2 comes from a ScheduleInform at the end of session 1.
    acs.set_script(1,
                   {acs_sim::rpc_from_line("SetParameterValues " + PROVISIONING + "=before-reset"),
                    schedule("0", "reset-now")});
    world.start();
    pid_t pid = world.pid;
    auto s = wait(3);
    ASSERT_GE(s.size(), 3u);
    ASSERT_EQ(s[1].rpcs.size(), 1u);
    EXPECT_EQ(s[1].rpcs[0].response_method, "FactoryResetResponse") << s[1].rpcs[0].envelope;

    EXPECT_EQ(codes(s[2]), (std::vector<std::string>{"0 BOOTSTRAP", "1 BOOT"}));
    EXPECT_EQ(world.pid, pid);
    EXPECT_TRUE(world.alive());
    // What was set before the reset is gone.
    ASSERT_EQ(s[2].rpcs.size(), 1u);
    ASSERT_EQ(s[2].rpcs[0].values.size(), 1u);
    EXPECT_EQ(s[2].rpcs[0].values[0].value, "");
    // The flag was consumed: the file holds "0" and three zero bytes, and so
    // does its copy in the store.
    EXPECT_EQ(read_file(world.conf + "fr.conf"), std::string("0\0\0\0", 4));
    EXPECT_EQ(read_file(world.store + "00300002"), std::string("\0\0\0\0", 4));
    // Nothing was waiting: the saved task list is empty.
    EXPECT_EQ(read_file(world.conf + "tasklist_conf.conf"), "");
}

TEST_F(RpcDevice, ScheduleInformDelaysAndRefusedArguments)
{
    struct {
        const char *what;
        std::string body;
    } refused[] = {
        {"negative", schedule("-5", "k")},
        {"unit", schedule("5s", "k")},
        {"empty", schedule("", "k")},
        {"beyond an int", schedule("99999999999", "k")},
        {"no CommandKey",
         "<cwmp:ScheduleInform><DelaySeconds>1</DelaySeconds></cwmp:ScheduleInform>"},
        {"no DelaySeconds",
         "<cwmp:ScheduleInform><CommandKey>k</CommandKey></cwmp:ScheduleInform>"},
        {"no arguments", "<cwmp:ScheduleInform/>"},
    };
    std::vector<std::string> script;
    for (auto &r : refused)
        script.push_back(r.body);
    // A Reboot without CommandKey is refused and restarts nothing.
    script.push_back("<cwmp:Reboot><Key>x</Key></cwmp:Reboot>");
    // Two requests whose delays are out of order.
    script.push_back(schedule("8", "late"));
    script.push_back(schedule("1", "early"));
    acs.set_script(1, script);
    world.start();
    auto s = wait(3, 40s);
    ASSERT_GE(s.size(), 3u);
    const auto &r = s[0].rpcs;
    ASSERT_EQ(r.size(), std::size(refused) + 3);
    for (size_t i = 0; i < std::size(refused); i++) {
        EXPECT_EQ(r[i].response_method, "Fault") << refused[i].what;
        EXPECT_EQ(r[i].fault_code, 9003) << refused[i].what;
    }
    EXPECT_EQ(r[std::size(refused)].response_method, "Fault");
    EXPECT_EQ(r[std::size(refused)].fault_code, 9002);
    EXPECT_EQ(r[std::size(refused) + 1].response_method, "ScheduleInformResponse");
    EXPECT_EQ(r[std::size(refused) + 2].response_method, "ScheduleInformResponse");

    EXPECT_EQ(codes(s[1]), (std::vector<std::string>{"M ScheduleInform", "3 SCHEDULED"}));
    EXPECT_EQ(key_of(s[1], "M ScheduleInform"), "early");
    EXPECT_EQ(codes(s[2]), (std::vector<std::string>{"M ScheduleInform", "3 SCHEDULED"}));
    EXPECT_EQ(key_of(s[2], "M ScheduleInform"), "late");
    double gap = s[2].exchanges.front().request.at_s - s[1].exchanges.front().request.at_s;
    // Each waited its own delay from the same moment (loose: the suite may run loaded).
    EXPECT_GT(gap, 4.5);
    EXPECT_LT(gap, 12.0);
    EXPECT_TRUE(world.alive());
}

} // namespace

namespace
{

TEST_F(RpcDevice, TasksLeftBehindAFactoryResetAreSavedAndTakenUpAtTheNextStart)
{
    std::string factory = world.store + "factory/";
    ASSERT_EQ(mkdir(factory.c_str(), 0755), 0);
    for (const char *rec : {"00300005", "00300020", "00300021"})
        write_file(factory + rec, read_file(world.store + rec));
    // A setting that needs a restart queues one behind the factory reset;
    // the reset saves it and restarts, the next start finds it done.
    acs.set_script(
        1, {acs_sim::rpc_from_line("SetParameterValues "
                                   "InternetGatewayDevice.ManagementServer.PeriodicInformInterval:"
                                   "unsignedInt=900"),
            acs_sim::rpc_from_line("FactoryReset")});
    world.start();
    pid_t pid = world.pid;
    auto s = wait(2);
    ASSERT_GE(s.size(), 2u);
    ASSERT_EQ(s[0].rpcs.size(), 2u);
    EXPECT_EQ(s[0].rpcs[0].response_method, "SetParameterValuesResponse");
    EXPECT_EQ(s[0].rpcs[1].response_method, "FactoryResetResponse");
    EXPECT_TRUE(s[1].has_event("0 BOOTSTRAP"));
    EXPECT_TRUE(s[1].has_event("1 BOOT"));
    EXPECT_EQ(world.pid, pid);
    std::string out = world.log();
    EXPECT_NE(out.find("Replay task dev_reboot"), std::string::npos) << out;
    EXPECT_EQ(read_file(world.conf + "tasklist_conf.conf"), "");
    // Only one restart: no third session follows on its own.
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(acs.session_count(), 2u) << summary(acs.sessions());
    EXPECT_TRUE(world.alive());
}

TEST_F(RpcDevice, RequestedDiagnosticRunsAfterTheSessionAndIsReported)
{
    const std::string dl = "InternetGatewayDevice.DownloadDiagnostics.";
    acs.set_script(1, {"<cwmp:SetParameterValues><ParameterList "
                       "SOAP-ENC:arrayType=\"cwmp:ParameterValueStruct[2]\">"
                       "<ParameterValueStruct><Name>" +
                       dl +
                       "DownloadURL</Name><Value xsi:type=\"xsd:string\">"
                       "http://127.0.0.1:1/nothing</Value></ParameterValueStruct>"
                       "<ParameterValueStruct><Name>" +
                       dl +
                       "DiagnosticsState</Name><Value xsi:type=\"xsd:string\">Requested</Value>"
                       "</ParameterValueStruct></ParameterList>"
                       "<ParameterKey></ParameterKey></cwmp:SetParameterValues>"});
    acs.set_script(2, {acs_sim::rpc_from_line("GetParameterValues " + dl + "DiagnosticsState")});
    world.start();
    auto s = wait(2, 40s);
    ASSERT_GE(s.size(), 2u);
    ASSERT_EQ(s[0].rpcs.size(), 1u);
    EXPECT_EQ(s[0].rpcs[0].response_method, "SetParameterValuesResponse");
    EXPECT_EQ(codes(s[1]), (std::vector<std::string>{"8 DIAGNOSTICS COMPLETE"}));
    ASSERT_EQ(s[1].rpcs.size(), 1u);
    ASSERT_EQ(s[1].rpcs[0].values.size(), 1u);
    EXPECT_NE(s[1].rpcs[0].values[0].value, "Requested");
    EXPECT_NE(s[1].rpcs[0].values[0].value, "");
}

} // namespace
