// The shipped models generated from the Broadband Forum's XML, with the real
// agent and the host device library: whole trees answered in full, VoiceService
// values checked against the XML's syntax and kept across a restart, and
// instances of generated tables added, used and deleted.
#include "agent_fixture.h"
#include "cwmp_rpc.h"

#include <acs_sim.h>

#include <gtest/gtest.h>

#include <map>
#include <set>

using namespace std::chrono_literals;

namespace
{

// Both prefixes end in a dot, because full names are built by plain concatenation: LINES +
// "1.Enable" gives "...VoiceProfile.1.Line.1.Enable". LINES alone is also used as the table's path
// in AddObject.
const std::string PROFILE = "InternetGatewayDevice.Services.VoiceService.1.VoiceProfile.1.";
const std::string LINES = PROFILE + "Line.";

// NextLevel false asks for everything below the path, not just its direct children, and an empty
// path asks for the whole tree from its root. The path is pasted in unescaped, so it must hold no
// XML special characters.
std::string names_request(const std::string &path)
{
    return "<cwmp:GetParameterNames><ParameterPath>" + path +
           "</ParameterPath><NextLevel>false</NextLevel></cwmp:GetParameterNames>";
}

bool well_formed(const TempDir &dir, const std::string &body)
{
    // Each call overwrites the same answer.xml, so only the last body checked is left in the
    // directory.
    std::string file = dir.path() + "answer.xml";
    write_file(file, body);
    // --huge lifts libxml2's built-in size limits, which the answer for a whole tree could reach.
    // Only exit status 0 counts as well formed, so a host without xmllint fails the check instead
    // of skipping it.
    std::string cmd = "xmllint --noout --huge '" + file + "' 2>/dev/null";
    return system(cmd.c_str()) == 0;
}

// Gives each test its own ACS and agent world. SetUp leaves the agent stopped, so a test can set
// its scripts before run() starts the first session.
struct GeneratedModel : ::testing::Test {
    void SetUp() override
    {
        // The ACS has to be started before its URL is given to the world. A fatal failure here
        // keeps the test body from running.
        ASSERT_GT(acs.start(opt), 0) << acs.last_error();
        world.point_at(acs.url());
        world.periodic(0, 3600);
    }
    // Starts the agent and waits until n sessions in all have ended.
    std::vector<acs_sim::session_record> run(size_t n)
    {
        world.start({"-L", "2", "-M", "1"});
        // n counts all sessions the ACS has seen, not those since this call. A timeout is recorded
        // as a failure but doesn't stop the test, so the returned list may be shorter than n.
        bool ok = acs.wait_sessions(n, 60s);
        auto s = acs.sessions();
        EXPECT_TRUE(ok) << summary(s);
        return s;
    }
    acs_sim::options opt;
    acs_sim::acs acs;
    AgentWorld world;
};

struct whole_tree_case {
    const char *root;
    bool tr181;
    const char *must_hold; /* a generated parameter of the product profile */
};

TEST_F(GeneratedModel, WholeTreesOfBothModelsAreAnsweredInFull)
{
    const whole_tree_case cases[] = {
        {"InternetGatewayDevice.", false,
         "InternetGatewayDevice.Services.VoiceService.1.VoiceProfile.1.Line.2.SIP.AuthUserName"},
        {"Device.", true, "Device.WiFi.AccessPoint.1.Security.ModeEnabled"},
    };
    // Each model gets an ACS and a world of its own, so its session is number 1 and no setting
    // carries over from the other model. The fixture's own agent is never started here.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.root);
        acs_sim::acs own;
        ASSERT_GT(own.start(opt), 0) << own.last_error();
        AgentWorld w;
        w.point_at(own.url());
        w.periodic(0, 3600);
        if (c.tr181)
            w.set_int(0x30000a, 1);
        // The two answers are compared with each other below: the first lists the names of the
        // tree, the second its values.
        own.set_script(1, {names_request(""), gpv({c.root})});
        w.start({"-L", "2", "-M", "1"});
        ASSERT_TRUE(own.wait_sessions(1, 60s)) << summary(own.sessions());
        auto s = own.sessions();
        const auto &r = s[0].rpcs;
        ASSERT_EQ(r.size(), 2u) << summary(s);
        ASSERT_EQ(r[0].response_method, "GetParameterNamesResponse") << r[0].fault_code;
        ASSERT_EQ(r[1].response_method, "GetParameterValuesResponse") << r[1].fault_code;
        std::set<std::string> params, values;
        // Names ending in a dot are objects, which have no value, so only the others are kept. The
        // test for empty comes first because back() on an empty string is undefined.
        for (auto &n : r[0].names)
            if (!n.empty() && n.back() != '.')
                params.insert(n);
        for (auto &v : r[1].values)
            values.insert(v.name);
        // Every parameter of the tree has its value, each once.
        EXPECT_GT(params.size(), 500u);
        // The list is counted before the set comparison because a set hides duplicates. With 600
        // parameters and one answered twice, the list holds 601 entries while both sets still
        // match.
        EXPECT_EQ(r[1].values.size(), params.size());
        EXPECT_EQ(values, params);
        EXPECT_EQ(array_count(r[1].envelope), int(params.size()));
        EXPECT_EQ(params.count(c.must_hold), 1u);
        EXPECT_TRUE(well_formed(w.dir, r[0].envelope));
        EXPECT_TRUE(well_formed(w.dir, r[1].envelope));
    }
}

TEST_F(GeneratedModel, VoiceValuesAreCheckedAndOutliveARestart)
{
    // Four requests in one session, so r[0] to r[3] below follow this order: the first is accepted
    // and the other three are refused.
    acs.set_script(1, {
                          spv({{PROFILE + "SIP.ProxyServer", "xsd:string", "sip.example.net"},
                               {PROFILE + "SIP.ProxyServerPort", "xsd:unsignedInt", "5070"},
                               {LINES + "1.Enable", "xsd:string", "Enabled"},
                               {LINES + "1.SIP.AuthUserName", "xsd:string", "4930123456"}},
                              "voice-1"),
                          // Beyond the XML's range, outside its enumeration: refused
                          // whole, the stored values stay.
                          spv({{PROFILE + "SIP.ProxyServerPort", "xsd:unsignedInt", "70000"},
                               {PROFILE + "SIP.ProxyServer", "xsd:string", "other.example.net"}}),
                          spv({{LINES + "1.Enable", "xsd:string", "Sometimes"}}),
                          spv({{LINES + "1.DirectoryNumber", "xsd:string", std::string(33, '1')}}),
                      });
    acs.set_script(
        2, {gpv({PROFILE + "SIP.ProxyServer", PROFILE + "SIP.ProxyServerPort", LINES + "1.Enable",
                 LINES + "1.SIP.AuthUserName", LINES + "2.Enable", LINES + "1.DirectoryNumber"})});
    auto s = run(1);
    ASSERT_EQ(s.size(), 1u);
    const auto &r = s[0].rpcs;
    ASSERT_EQ(r.size(), 4u) << summary(s);
    EXPECT_EQ(r[0].response_method, "SetParameterValuesResponse") << r[0].envelope;
    EXPECT_EQ(status_of(r[0].envelope), "0");
    ASSERT_EQ(r[1].response_method, "Fault");
    EXPECT_EQ(r[1].fault_code, 9003);
    // Only the port is named as faulty. The valid ProxyServer sent with it must not be stored
    // either, which the second session shows by still reading sip.example.net.
    EXPECT_EQ(param_faults(r[1].envelope),
              (std::vector<param_fault>{{PROFILE + "SIP.ProxyServerPort", 9007}}));
    ASSERT_EQ(r[2].response_method, "Fault");
    EXPECT_EQ(param_faults(r[2].envelope), (std::vector<param_fault>{{LINES + "1.Enable", 9007}}));
    ASSERT_EQ(r[3].response_method, "Fault");
    EXPECT_EQ(param_faults(r[3].envelope),
              (std::vector<param_fault>{{LINES + "1.DirectoryNumber", 9007}}));

    // A power cut, then the values as the first session left them.
    world.stop();
    // The world and the ACS are kept, so the new process starts from what the first one stored,
    // and its session is counted as number 2 and gets the second script.
    world.start({"-L", "2", "-M", "1"});
    ASSERT_TRUE(acs.wait_sessions(2, 60s)) << summary(acs.sessions());
    s = acs.sessions();
    const auto &g = s[1].rpcs;
    ASSERT_EQ(g.size(), 1u) << summary(s);
    ASSERT_EQ(g[0].values.size(), 6u) << g[0].envelope;
    EXPECT_EQ(g[0].values[0].value, "sip.example.net");
    EXPECT_EQ(g[0].values[1].value, "5070");
    EXPECT_EQ(g[0].values[1].type, "xsd:unsignedInt");
    EXPECT_EQ(g[0].values[2].value, "Enabled");
    EXPECT_EQ(g[0].values[3].value, "4930123456");
    EXPECT_EQ(g[0].values[4].value, "Disabled"); /* the XML's default */
    // Still empty, because the number of 33 digits was refused.
    EXPECT_EQ(g[0].values[5].value, "");
}

TEST_F(GeneratedModel, GeneratedTableInstancesAreAddedUsedAndDeleted)
{
    // The order matters: the new line must get instance number 3, after the existing 1 and 2,
    // since the later requests have that number written in. The same parameter is read after the
    // add, after the set and after the delete.
    acs.set_script(1, {
                          acs_sim::rpc_from_line("AddObject " + LINES + " key-add"),
                          gpv({LINES + "3.Enable", LINES + "3.SIP.AuthUserName"}),
                          spv({{LINES + "3.SIP.AuthUserName", "xsd:string", "third-line"}}),
                          gpv({LINES + "3.SIP.AuthUserName"}),
                          acs_sim::rpc_from_line("DeleteObject " + LINES + "3. key-del"),
                          gpv({LINES + "3.SIP.AuthUserName"}),
                          // A table of the device's own making takes no instance.
                          acs_sim::rpc_from_line(
                              "AddObject InternetGatewayDevice.Services.VoiceService. key-x"),
                      });
    // After a restart the deleted line stays gone and the two others remain.
    acs.set_script(2, {names_request(LINES)});
    auto s = run(1);
    const auto &r = s[0].rpcs;
    ASSERT_EQ(r.size(), 7u) << summary(s);
    ASSERT_EQ(r[0].response_method, "AddObjectResponse") << r[0].envelope;
    EXPECT_EQ(between(r[0].envelope, 0, "<InstanceNumber>", "</InstanceNumber>"), "3");
    ASSERT_EQ(r[1].values.size(), 2u) << r[1].envelope;
    // A new instance starts with the defaults: disabled and without a user name.
    EXPECT_EQ(r[1].values[0].value, "Disabled");
    EXPECT_EQ(r[1].values[1].value, "");
    EXPECT_EQ(status_of(r[2].envelope), "0") << r[2].envelope;
    ASSERT_EQ(r[3].values.size(), 1u);
    EXPECT_EQ(r[3].values[0].value, "third-line");
    EXPECT_EQ(r[4].response_method, "DeleteObjectResponse") << r[4].envelope;
    EXPECT_EQ(r[5].response_method, "Fault");
    // Once the instance is deleted its parameters are unknown names, hence 9005 and not an empty
    // value.
    EXPECT_EQ(r[5].fault_code, 9005);
    EXPECT_EQ(r[6].response_method, "Fault");

    world.stop();
    world.start({"-L", "2", "-M", "1"});
    ASSERT_TRUE(acs.wait_sessions(2, 60s)) << summary(acs.sessions());
    s = acs.sessions();
    std::set<std::string> lines;
    // Takes the instance number from each name below the table: "...Line.2.Enable" gives "2", and
    // the set folds a line's many names into one entry. The size check skips the table's own name,
    // which has nothing after the prefix.
    for (auto &n : s[1].rpcs.at(0).names)
        if (n.size() > LINES.size() && n.compare(0, LINES.size(), LINES) == 0)
            lines.insert(n.substr(LINES.size(), n.find('.', LINES.size()) - LINES.size()));
    EXPECT_EQ(lines, (std::set<std::string>{"1", "2"}));
}

// Name -> Writable of a GetParameterNamesResponse.
std::map<std::string, std::string> writable_of(const std::string &envelope)
{
    std::map<std::string, std::string> out;
    // The search resumes one character past the last match, so each struct is visited once, and
    // between() reads its Name and Writable from that position on. Writable stays text, "0" or
    // "1".
    for (size_t p = envelope.find("<ParameterInfoStruct>"); p != std::string::npos;
         p = envelope.find("<ParameterInfoStruct>", p + 1))
        out[between(envelope, p, "<Name>", "</Name>")] =
            between(envelope, p, "<Writable>", "</Writable>");
    return out;
}

// Tables whose instances only the device makes (the hosts it sees, its
// voice services) are reported not writable, with their instances, and
// AddObject and DeleteObject on them are refused with 9001; an ObjectName
// that names no table at all is an invalid name (9005). A table the ACS
// may add to stays writable.
TEST_F(GeneratedModel, TablesOnlyTheDeviceFillsAreNotWritable)
{
    const std::string IGD = "InternetGatewayDevice.";
    const std::string HOSTS = IGD + "LANDevice.1.Hosts.";
    const std::string VS = IGD + "Services.VoiceService.";
    // NextLevel true lists direct children only, so each request names the parent of the entry
    // checked: Hosts. for Host., VoiceService. for its instance 1., and the profile for Line. The
    // six requests after them are all expected to fail.
    acs.set_script(1,
                   {
                       "<cwmp:GetParameterNames><ParameterPath>" + HOSTS +
                           "</ParameterPath><NextLevel>true</NextLevel></cwmp:GetParameterNames>",
                       "<cwmp:GetParameterNames><ParameterPath>" + VS +
                           "</ParameterPath><NextLevel>true</NextLevel></cwmp:GetParameterNames>",
                       "<cwmp:GetParameterNames><ParameterPath>" + PROFILE +
                           "</ParameterPath><NextLevel>true</NextLevel></cwmp:GetParameterNames>",
                       acs_sim::rpc_from_line("AddObject " + HOSTS + "Host. k1"),
                       acs_sim::rpc_from_line("AddObject " + VS + " k2"),
                       acs_sim::rpc_from_line("DeleteObject " + VS + "1. k3"),
                       acs_sim::rpc_from_line("AddObject " + HOSTS + " k4"),
                       acs_sim::rpc_from_line("AddObject " + IGD + "DeviceInfo. k5"),
                       acs_sim::rpc_from_line("DeleteObject " + IGD + "DeviceInfo. k6"),
                   });
    auto s = run(1);
    const auto &r = s[0].rpcs;
    ASSERT_EQ(r.size(), 9u) << summary(s);
    auto hosts = writable_of(r[0].envelope);
    // Presence is checked first because operator[] would insert an empty string for a missing name
    // and hide that it was never reported.
    ASSERT_TRUE(hosts.count(HOSTS + "Host.")) << r[0].envelope;
    EXPECT_EQ(hosts[HOSTS + "Host."], "0") << r[0].envelope;
    auto vs = writable_of(r[1].envelope);
    ASSERT_TRUE(vs.count(VS + "1.")) << r[1].envelope;
    EXPECT_EQ(vs[VS + "1."], "0") << "an instance only the device deletes";
    auto profile = writable_of(r[2].envelope);
    ASSERT_TRUE(profile.count(LINES)) << r[2].envelope;
    EXPECT_EQ(profile[LINES], "1") << "the ACS adds lines";
    // Each i is a position in the script. 3 to 5 act on the two tables the device fills, giving
    // 9001. 6 to 8 name Hosts. and DeviceInfo., which are objects but not tables, giving 9005.
    const struct {
        size_t i;
        int code;
    } faults[] = {{3, 9001}, {4, 9001}, {5, 9001}, {6, 9005}, {7, 9005}, {8, 9005}};
    for (const auto &f : faults) {
        EXPECT_EQ(r[f.i].response_method, "Fault") << f.i << r[f.i].envelope;
        EXPECT_EQ(r[f.i].fault_code, f.code) << f.i << r[f.i].envelope;
    }
    // The agent must still be running after the six refusals.
    EXPECT_TRUE(world.alive());
}

} // namespace
