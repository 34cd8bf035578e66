// GetParameterValues and SetParameterValues end to end: the real agent, the
// test ACS and the host device library writing into a private store.
#include "agent_fixture.h"
#include "cwmp_rpc.h"

#include <acs_sim.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

using namespace std::chrono_literals;

namespace
{

const std::string IGD = "InternetGatewayDevice.";
const std::string MS = IGD + "ManagementServer.";
const std::string LANHOST = IGD + "LANDevice.1.LANHostConfigManagement.";
const std::string PROVISIONING = IGD + "DeviceInfo.ProvisioningCode";

struct RpcValues : ::testing::Test {
    void SetUp() override
    {
        ASSERT_GT(acs.start(opt), 0) << acs.last_error();
        world.point_at(acs.url());
        world.periodic(0, 3600);
    }
    // Runs the agent until n sessions have ended; their records.
    std::vector<acs_sim::session_record> run(size_t n)
    {
        world.start();
        bool ok = acs.wait_sessions(n, 30s);
        auto s = acs.sessions();
        EXPECT_TRUE(ok) << summary(s);
        return s;
    }
    acs_sim::options opt;
    acs_sim::acs acs;
    AgentWorld world;
};

TEST_F(RpcValues, GetByFullPartialRootAndMixedNames)
{
    acs.set_script(1,
                   {
                       gpv({IGD + "DeviceInfo.Manufacturer"}),
                       gpv({MS}),
                       gpv({""}),
                       gpv({IGD}),
                       gpv({IGD + "DeviceInfo.ModelName", LANHOST, IGD + "DeviceInfo.ModelName"}),
                       "<cwmp:GetParameterValues/>",
                   });
    auto s = run(1);
    ASSERT_FALSE(s.empty());
    const auto &r = s[0].rpcs;
    ASSERT_EQ(r.size(), 6u);
    for (auto &x : r)
        ASSERT_EQ(x.response_method, "GetParameterValuesResponse") << x.envelope;

    ASSERT_EQ(r[0].values.size(), 1u);
    EXPECT_EQ(r[0].values[0].name, IGD + "DeviceInfo.Manufacturer");
    EXPECT_EQ(r[0].values[0].value, "Orvane Networks");
    EXPECT_EQ(r[0].values[0].type, "xsd:string");
    EXPECT_EQ(array_count(r[0].envelope), 1);

    // The partial path lists every parameter of the object under its full name
    // (ManagementServer of TR-098 has 32, its STUN, UDP and XMPP connection
    // request settings included, the settings of absent features not).
    EXPECT_EQ(r[1].values.size(), 32u);
    EXPECT_EQ(array_count(r[1].envelope), 32);
    for (auto &v : r[1].values)
        EXPECT_EQ(v.name.rfind(MS, 0), 0u) << v.name;
    auto *interval = value_of(r[1], MS + "PeriodicInformInterval");
    ASSERT_NE(interval, nullptr);
    EXPECT_EQ(interval->type, "xsd:unsignedInt");
    EXPECT_EQ(interval->value, "3600");
    // The session retry settings read back TR-069's defaults.
    auto *min_wait = value_of(r[1], MS + "CWMPRetryMinimumWaitInterval");
    ASSERT_NE(min_wait, nullptr);
    EXPECT_EQ(min_wait->type, "xsd:unsignedInt");
    EXPECT_EQ(min_wait->value, "5");
    auto *multiplier = value_of(r[1], MS + "CWMPRetryIntervalMultiplier");
    ASSERT_NE(multiplier, nullptr);
    EXPECT_EQ(multiplier->value, "2000");
    auto *enable = value_of(r[1], MS + "PeriodicInformEnable");
    ASSERT_NE(enable, nullptr);
    EXPECT_EQ(enable->type, "xsd:boolean");
    EXPECT_EQ(enable->value, "0");
    // A secret reads back empty.
    auto *password = value_of(r[1], MS + "Password");
    ASSERT_NE(password, nullptr);
    EXPECT_EQ(password->value, "");

    // No name and the root's name give the same whole tree, in walk order:
    // an object's parameters, its later siblings' subtrees, its own subtree.
    std::vector<std::string> all, all2;
    for (auto &v : r[2].values)
        all.push_back(v.name);
    for (auto &v : r[3].values)
        all2.push_back(v.name);
    EXPECT_EQ(all, all2);
    EXPECT_GT(all.size(), 60u);
    EXPECT_EQ(array_count(r[2].envelope), int(all.size()));
    auto at = [&](const std::string &n) {
        return std::find(all.begin(), all.end(), n) - all.begin();
    };
    for (auto &n : all) {
        EXPECT_EQ(n.rfind(IGD, 0), 0u) << n;
        EXPECT_EQ(n.find(".0."), std::string::npos) << n;
    }
    EXPECT_EQ(all[0], IGD + "DeviceSummary");
    EXPECT_LT(at(IGD + "DeviceInfo.Manufacturer"), at(MS + "URL"));
    EXPECT_LT(at(MS + "URL"), at(IGD + "UploadDiagnostics.DSCP"));
    // Everything at the second level comes before anything deeper, and the
    // later sibling's subtree (WANDevice follows LANDevice in the model)
    // before the earlier one's.
    EXPECT_LT(at(IGD + "UploadDiagnostics.DSCP"), at(LANHOST + "MinAddress"));
    EXPECT_LT(at(IGD + "WANDevice.1.WANConnectionNumberOfEntries"), at(LANHOST + "MinAddress"));
    EXPECT_LT(at(LANHOST + "MinAddress"), ptrdiff_t(all.size()));

    // A mix of a name, a partial path and the same name again.
    // (LANHostConfigManagement of TR-098 has 26 parameters.)
    ASSERT_EQ(r[4].values.size(), 28u);
    EXPECT_EQ(r[4].values[0].name, IGD + "DeviceInfo.ModelName");
    EXPECT_EQ(r[4].values[27].name, IGD + "DeviceInfo.ModelName");
    EXPECT_EQ(array_count(r[4].envelope), 28);
    auto *lease = value_of(r[4], LANHOST + "DHCPLeaseTime");
    ASSERT_NE(lease, nullptr);
    EXPECT_EQ(lease->type, "xsd:int");

    // No ParameterNames at all: an empty list counted 0.
    EXPECT_TRUE(r[5].values.empty());
    EXPECT_EQ(array_count(r[5].envelope), 0);
    EXPECT_NE(r[5].envelope.find("SOAP-ENC:Array"), std::string::npos);
}

TEST_F(RpcValues, UnknownNamesAndWriteOnlyParametersFailTheWholeRequest)
{
    // The ACS password becomes write-only in this device's model.
    std::string xml = read_file(world.conf + "param.xml");
    std::string from = "name=\"Password\" type=\"s\" rw=\"2\"";
    size_t p = xml.find(from);
    ASSERT_NE(p, std::string::npos);
    xml.replace(p, from.size(), "name=\"Password\" type=\"s\" rw=\"1\"");
    write_file(world.conf + "param.xml", xml);

    struct {
        std::vector<std::string> names;
        int code;
    } cases[] = {
        {{IGD + "DeviceInfo.NoSuchThing"}, 9005},
        {{IGD + "NoSuchObject."}, 9005},
        {{IGD + "DeviceInfo.Manufacturer", IGD + "DeviceInfo.NoSuchThing"}, 9005},
        {{IGD + "DeviceInfo"}, 9005},
        {{IGD + "WANDevice.0.WANConnectionNumberOfEntries"}, 9005},
        {{MS + "Password"}, 9002},
        {{MS}, 9002},
        {{""}, 9002},
    };
    std::vector<std::string> script;
    for (auto &c : cases)
        script.push_back(gpv(c.names));
    script.push_back(spv({{MS + "Password", "xsd:string", "new-secret"}}));
    acs.set_script(1, script);
    auto s = run(1);
    ASSERT_FALSE(s.empty());
    const auto &r = s[0].rpcs;
    ASSERT_EQ(r.size(), std::size(cases) + 1);
    for (size_t i = 0; i < std::size(cases); i++) {
        EXPECT_EQ(r[i].response_method, "Fault") << i << r[i].envelope;
        EXPECT_EQ(r[i].fault_code, cases[i].code) << i;
        EXPECT_EQ(r[i].envelope.find("ParameterValueStruct"), std::string::npos) << i;
    }
    // Write-only is still writable.
    EXPECT_EQ(r.back().response_method, "SetParameterValuesResponse") << r.back().envelope;
    EXPECT_EQ(world.get_text(0x300007), "new-secret");
}

TEST_F(RpcValues, SetEachTypeValidAndInvalid)
{
    const std::string dscp = IGD + "DownloadDiagnostics.DSCP";
    struct {
        std::string name, type, value;
        int code; // 0: applied; 1: applied, holds from the next start
    } cases[] = {
        {PROVISIONING, "xsd:string", "prov-1", 0},
        {dscp, "xsd:unsignedInt", "17", 0},
        {dscp, "xsd:unsignedInt", "-5", 9007},
        {dscp, "xsd:unsignedInt", "+5", 9007},
        {dscp, "xsd:unsignedInt", "5 ", 9007},
        {dscp, "xsd:unsignedInt", "4294967296", 9007},
        {dscp, "xsd:unsignedInt", "64", 9007}, // the device's range is 0 to 63
        {LANHOST + "DHCPLeaseTime", "xsd:int", "-1", 0},
        {LANHOST + "DHCPLeaseTime", "xsd:int", "7200", 0},
        {LANHOST + "DHCPLeaseTime", "xsd:int", "12a", 9007},
        {LANHOST + "DHCPLeaseTime", "xsd:int", "-", 9007},
        {LANHOST + "DHCPLeaseTime", "xsd:int", "-7", 9007}, // the device refuses it
        {MS + "CWMPRetryMinimumWaitInterval", "xsd:unsignedInt", "30", 0},
        {MS + "CWMPRetryMinimumWaitInterval", "xsd:unsignedInt", "0", 9007},
        {MS + "CWMPRetryMinimumWaitInterval", "xsd:unsignedInt", "65536", 9007},
        {MS + "CWMPRetryIntervalMultiplier", "xsd:unsignedInt", "1500", 0},
        {MS + "CWMPRetryIntervalMultiplier", "xsd:unsignedInt", "999", 9007},
        {MS + "UpgradesManaged", "xsd:boolean", "true", 0},
        {MS + "UpgradesManaged", "xsd:boolean", "0", 0},
        {MS + "UpgradesManaged", "xsd:boolean", "1", 0},
        {MS + "UpgradesManaged", "xsd:boolean", "TRUE", 9007},
        {MS + "UpgradesManaged", "xsd:boolean", "yes", 9007},
        // Instances are addressed by number only: the alias mode is refused,
        // never taken and ignored.
        {MS + "InstanceMode", "xsd:string", "InstanceNumber", 0},
        {MS + "InstanceMode", "xsd:string", "InstanceAlias", 9007},
        {MS + "InstanceMode", "xsd:string", "", 9007},
        // No command channel in these tests: the stored time waits for a start.
        {MS + "PeriodicInformTime", "xsd:dateTime", "0001-01-01T00:00:00Z", 1}, // unknown time
        {MS + "PeriodicInformTime", "xsd:dateTime", "2031-02-03T04:05:06", 1},
        {MS + "PeriodicInformTime", "xsd:dateTime", "yesterday", 9007},
        {LANHOST + "MinAddress", "xsd:string", "192.168.1.20", 0},
        {LANHOST + "MinAddress", "xsd:string", "300.1.1.1", 9007},
        {LANHOST + "SubnetMask", "xsd:string", "255.0.255.0", 9007},
        // Type checks and access happen before anything is written.
        {MS + "PeriodicInformTime", "xsd:string", "2031-02-03T04:05:06", 9006},
        {PROVISIONING, "xsd:float", "1.5", 9006},
        {PROVISIONING, "string", "x", 9006},
        {IGD + "DeviceInfo.ModelName", "xsd:string", "other", 9008},
        {IGD + "DeviceInfo.NoSuch", "xsd:string", "x", 9005},
        {IGD + "DeviceInfo.", "xsd:string", "x", 9005},
    };
    std::vector<std::string> script;
    for (auto &c : cases)
        script.push_back(spv({{c.name, c.type, c.value}}));
    script.push_back(gpv({PROVISIONING, dscp, LANHOST + "DHCPLeaseTime", MS + "UpgradesManaged",
                          MS + "PeriodicInformTime", LANHOST + "MinAddress", MS + "InstanceMode"}));
    acs.set_script(1, script);
    auto s = run(1);
    ASSERT_FALSE(s.empty());
    const auto &r = s[0].rpcs;
    ASSERT_EQ(r.size(), std::size(cases) + 1);
    for (size_t i = 0; i < std::size(cases); i++) {
        const auto &c = cases[i];
        std::string what = c.name + " " + c.type + " '" + c.value + "'";
        if (c.code <= 1) {
            EXPECT_EQ(r[i].response_method, "SetParameterValuesResponse") << what;
            EXPECT_EQ(status_of(r[i].envelope), std::to_string(c.code)) << what;
        } else {
            EXPECT_EQ(r[i].response_method, "Fault") << what;
            EXPECT_EQ(r[i].fault_code, 9003) << what;
            EXPECT_EQ(param_faults(r[i].envelope), (std::vector<param_fault>{{c.name, c.code}}))
                << what << "\n"
                << r[i].envelope;
        }
    }
    // The last valid value of each stands; the refused ones changed nothing.
    const auto &got = r.back();
    ASSERT_EQ(got.values.size(), 7u) << got.envelope;
    EXPECT_EQ(got.values[0].value, "prov-1");
    EXPECT_EQ(got.values[1].value, "17");
    EXPECT_EQ(got.values[2].value, "7200");
    EXPECT_EQ(got.values[3].value, "1");
    EXPECT_EQ(got.values[4].value, "2031-02-03T04:05:06Z");
    EXPECT_EQ(got.values[5].value, "192.168.1.20");
    EXPECT_EQ(got.values[6].value, "InstanceNumber");
}

TEST_F(RpcValues, FaultsPerParameterAndNothingAppliedOnAValidationFault)
{
    acs.set_script(1, {
                          // A valid entry and a read-only one: nothing changes.
                          spv({{PROVISIONING, "xsd:string", "must-not-stick"},
                               {IGD + "DeviceInfo.ModelName", "xsd:string", "x"}},
                              "key-refused"),
                          // Every value the device refuses is reported; the valid entry
                          // in between is put back.
                          spv({{LANHOST + "MinAddress", "xsd:string", "999.1.1.1"},
                               {PROVISIONING, "xsd:string", "put-back"},
                               {LANHOST + "SubnetMask", "xsd:string", "255.0.255.0"}}),
                          // A malformed list is answered 9003 and applies nothing; the
                          // session goes on.
                          gpv({PROVISIONING, MS + "ParameterKey"}),
                          spv({{PROVISIONING, "xsd:string", "a"},
                               {PROVISIONING, "xsd:string", "b"},
                               {PROVISIONING, "xsd:string", "c"}},
                              "", 2),
                          gpv({PROVISIONING}),
                      });
    auto s = run(1);
    ASSERT_FALSE(s.empty());
    const auto &r = s[0].rpcs;
    ASSERT_GE(r.size(), 4u);
    EXPECT_EQ(r[0].fault_code, 9003);
    EXPECT_EQ(param_faults(r[0].envelope),
              (std::vector<param_fault>{{IGD + "DeviceInfo.ModelName", 9008}}));
    EXPECT_EQ(r[1].fault_code, 9003);
    EXPECT_EQ(
        param_faults(r[1].envelope),
        (std::vector<param_fault>{{LANHOST + "MinAddress", 9007}, {LANHOST + "SubnetMask", 9007}}));
    ASSERT_EQ(r[2].values.size(), 2u);
    EXPECT_EQ(r[2].values[0].value, "");
    EXPECT_EQ(r[2].values[1].value, ""); // a refused request stores no ParameterKey
    ASSERT_EQ(r.size(), 5u);
    EXPECT_TRUE(r[3].answered);
    EXPECT_EQ(r[3].response_method, "Fault") << r[3].envelope;
    EXPECT_EQ(r[3].fault_code, 9003) << r[3].envelope;
    ASSERT_EQ(r[4].values.size(), 1u) << r[4].envelope;
    EXPECT_EQ(r[4].values[0].value, "");
    EXPECT_TRUE(s[0].completed);
    EXPECT_TRUE(world.alive());
}

TEST_F(RpcValues, SpecialCharactersAndUtf8RoundTripAndValuesOutliveSessions)
{
    const std::string special = "a&b<c>\"d'e &amp; ]]>";
    const std::string utf8 = "Gr\xC3\xBC\xC3\x9F"
                             "e \xE2\x80\x93 \xE6\x97\xA5\xE6\x9C\xAC";
    acs.set_script(1, {
                          spv({{PROVISIONING, "xsd:string", special}}, "k<&>1"),
                          gpv({PROVISIONING, MS + "ParameterKey"}),
                          spv({{PROVISIONING, "xsd:string", utf8}}, utf8),
                          gpv({PROVISIONING, MS + "ParameterKey"}),
                          "<cwmp:ScheduleInform><DelaySeconds>0</DelaySeconds>"
                          "<CommandKey>again</CommandKey></cwmp:ScheduleInform>",
                      });
    acs.set_script(2, {gpv({PROVISIONING})});
    auto s = run(2);
    ASSERT_GE(s.size(), 2u);
    const auto &r = s[0].rpcs;
    ASSERT_EQ(r.size(), 5u);
    EXPECT_EQ(status_of(r[0].envelope), "0");
    ASSERT_EQ(r[1].values.size(), 2u);
    EXPECT_EQ(r[1].values[0].value, special);
    EXPECT_EQ(r[1].values[1].value, "k<&>1");
    ASSERT_EQ(r[3].values.size(), 2u);
    EXPECT_EQ(r[3].values[0].value, utf8);
    EXPECT_EQ(r[3].values[1].value, utf8);

    // The next session's Inform and RPC see the stored value.
    ASSERT_TRUE(s[1].has_event("M ScheduleInform"));
    auto *inf = s[1].find_parameter(PROVISIONING);
    ASSERT_NE(inf, nullptr);
    EXPECT_EQ(inf->value, utf8);
    auto *key = s[1].find_parameter(MS + "ParameterKey");
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(key->value, utf8);
    ASSERT_EQ(s[1].rpcs.size(), 1u);
    ASSERT_EQ(s[1].rpcs[0].values.size(), 1u);
    EXPECT_EQ(s[1].rpcs[0].values[0].value, utf8);
}

TEST_F(RpcValues, RebootNeededGivesStatusOneAndTheValueSurvivesTheRestart)
{
    // Without a command channel (none in these tests) the device cannot
    // hand a new periodic interval to the running agent: it is stored and
    // the change needs a restart.
    acs.set_script(1, {spv({{PROVISIONING, "xsd:string", "before-restart"},
                            {MS + "PeriodicInformInterval", "xsd:unsignedInt", "4321"}},
                           "restart-key")});
    acs.set_script(2, {gpv({MS + "PeriodicInformInterval", PROVISIONING})});
    pid_t before = 0;
    world.start();
    before = world.pid;
    ASSERT_TRUE(acs.wait_sessions(2, 30s)) << summary(acs.sessions());
    auto s = acs.sessions();
    ASSERT_EQ(s[0].rpcs.size(), 1u);
    EXPECT_EQ(s[0].rpcs[0].response_method, "SetParameterValuesResponse");
    EXPECT_EQ(status_of(s[0].rpcs[0].envelope), "1");
    // The device restarted the agent in the same process: a new boot, but no
    // "M Reboot" (the ACS did not ask for it).
    EXPECT_TRUE(s[1].has_event("1 BOOT"));
    EXPECT_FALSE(s[1].has_event("M Reboot"));
    EXPECT_FALSE(s[1].has_event("0 BOOTSTRAP"));
    EXPECT_EQ(world.pid, before);
    EXPECT_TRUE(world.alive());
    ASSERT_EQ(s[1].rpcs.size(), 1u);
    ASSERT_EQ(s[1].rpcs[0].values.size(), 2u);
    EXPECT_EQ(s[1].rpcs[0].values[0].value, "4321");
    EXPECT_EQ(s[1].rpcs[0].values[1].value, "before-restart");
    auto *key = s[1].find_parameter(MS + "ParameterKey");
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(key->value, "restart-key");
    // agent.conf was rebuilt from the store at the restart.
    EXPECT_NE(read_file(world.conf + "agent.conf").find("\n4321\n"), std::string::npos);
}

} // namespace
