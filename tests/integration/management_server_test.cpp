// ManagementServer in both shipped models, with the real agent: every
// parameter is live, acts when set, is refused beyond what the agent does,
// or is absent. The table below names each; a parameter the models have and
// the table lacks (or the other way round) fails the test. The settings that
// act are shown acting here (EnableCWMP, the notification throttle, the
// periodic settings of the command channel) or in the tests the table names.
#include "agent_fixture.h"
#include "command_queue.h"
#include "cwmp_rpc.h"
#include "listen_port.h"

#include <acs_sim.h>

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <set>

using namespace std::chrono_literals;

namespace
{

enum kind {
    LIVE,     // read-only: the agent's or the device's state; a set is refused with 9008
    FIXED,    // read-only: what the agent can do, said as it is (value checked)
    ACTS,     // a set holds (read back as given, a secret as ""); the effect: shown_by
    LIMITED,  // a set of `value` holds; `refused` is beyond what the agent does: 9007
    ELSEWHERE // writable; its refusals are checked with the AddObject codes
};

struct ms_param {
    const char *name;
    kind k;
    const char *value;    // ACTS, LIMITED, ELSEWHERE: what the ACS sets; FIXED: what reads
    const char *reads;    // ACTS: what reads back after the set
    const char *refused;  // LIMITED
    const char *shown_by; // ACTS: the test that shows the effect
    bool tr098 = true, tr181 = true;
};

const ms_param TABLE[] = {
    {"EnableCWMP", ACTS, "1", "1", "",
     "ManagementServer.EnableCwmpFalseOpensNoSessionAndRefusesConnectionRequests"},
    {"URL", ACTS, "(the ACS)", "(the ACS)", "",
     "GenieacsDefault.InformProvisionHoldsAtOnceWithoutRestart"},
    {"Username", ACTS, "cpe-user", "cpe-user", "", "AuthCookie (the session credentials)"},
    {"Password", ACTS, "cpe-secret", "", "", "AuthCookie (the session credentials)"},
    {"PeriodicInformEnable", ACTS, "0", "0", "",
     "ValueChange.PeriodicSettingsFromTheAcsHoldAtOnce"},
    {"PeriodicInformInterval", ACTS, "3600", "3600", "",
     "ValueChange.PeriodicSettingsFromTheAcsHoldAtOnce"},
    {"PeriodicInformTime", ACTS, "2027-01-01T00:00:00Z", "2027-01-01T00:00:00Z", "",
     "GenieacsDefault.PeriodicInformTimeReadsBackAsSet"},
    {"ParameterKey", LIVE, "", "", "", ""},
    {"ConnectionRequestURL", LIVE, "", "", "", ""},
    {"ConnectionRequestUsername", ACTS, "cr-user", "cr-user", "",
     "GenieacsDefault.InformProvisionHoldsAtOnceWithoutRestart"},
    {"ConnectionRequestPassword", ACTS, "cr-secret", "", "",
     "GenieacsDefault.InformProvisionHoldsAtOnceWithoutRestart"},
    // The device seeks firmware through the ACS alone, whatever the value.
    {"UpgradesManaged", ACTS, "1", "1", "", "(no other source of upgrades)"},
    {"DefaultActiveNotificationThrottle", ACTS, "0", "0", "",
     "ManagementServer.TheThrottleHoldsActiveNotificationsBackNotOtherSessions"},
    {"CWMPRetryMinimumWaitInterval", ACTS, "5", "5", "",
     "RetryLadder.WaitsFollowTheTableAndTheAgentNeverGivesUp"},
    {"CWMPRetryIntervalMultiplier", ACTS, "2000", "2000", "",
     "RetryLadder.WaitsFollowTheTableAndTheAgentNeverGivesUp"},
    {"UDPConnectionRequestAddress", LIVE, "", "", "", ""},
    {"UDPConnectionRequestAddressNotificationLimit", ACTS, "10", "10", "",
     "StunKeepAlive.ANewAddressIsReportedAtMostOncePerNotificationLimit"},
    {"STUNEnable", ACTS, "0", "0", "", "StunNat.SettingsFromTheAcsHoldAtOnce"},
    {"STUNServerAddress", ACTS, "stun.example.net", "stun.example.net", "",
     "StunNat.SettingsFromTheAcsHoldAtOnce"},
    {"STUNServerPort", ACTS, "3478", "3478", "", "StunNat.SettingsFromTheAcsHoldAtOnce"},
    {"STUNUsername", ACTS, "stun-user", "stun-user", "", "StunNat.SettingsFromTheAcsHoldAtOnce"},
    {"STUNPassword", ACTS, "stun-secret", "", "", "StunNat.SettingsFromTheAcsHoldAtOnce"},
    {"STUNMaximumKeepAlivePeriod", ACTS, "60", "60", "",
     "StunKeepAlive.TheMaximumPeriodCapsTheMinimum"},
    {"STUNMinimumKeepAlivePeriod", ACTS, "30", "30", "", "StunNat.SettingsFromTheAcsHoldAtOnce"},
    {"NATDetected", LIVE, "", "", "", ""},
    {"AliasBasedAddressing", FIXED, "0", "", "", ""},
    {"InstanceMode", ELSEWHERE, "InstanceNumber", "", "", ""},
    {"AutoCreateInstances", LIMITED, "0", "", "1", ""},
    {"SupportedConnReqMethods", FIXED, "HTTP,STUN,XMPP", "", "", ""},
    {"ConnReqXMPPConnection", ACTS, "", "", "",
     "XmppConnReq.StaysConnectedAndARequestFromTheAcsBringsASession"},
    {"ConnReqAllowedJabberIDs", ACTS, "acs@example.net", "acs@example.net", "",
     "XmppConnReq.StaysConnectedAndARequestFromTheAcsBringsASession"},
    {"ConnReqJabberID", LIVE, "", "", "", ""},
    {"InstanceWildcardsSupported", FIXED, "0", "", "", "", false, true},
};

// Settings of features the agent does not have: not in the models.
const char *const ABSENT[] = {
    "KickURL",
    "DownloadProgressURL",
    "ManageableDeviceNumberOfEntries",
    "ManageableDeviceNotificationLimit",
    "EmbeddedDeviceNumberOfEntries",
    "VirtualDeviceNumberOfEntries",
    "HTTPCompressionSupported",
    "HTTPCompression",
    "LightweightNotificationProtocolsSupported",
    "LightweightNotificationProtocolsUsed",
    "LightweightNotificationTriggerInterval",
    "LightweightNotificationTriggerTime",
    "UDPLightweightNotificationHost",
    "UDPLightweightNotificationPort",
    "InformParameterNumberOfEntries",
    "ScheduleReboot",
    "DelayReboot",
    "HTTPConnectionRequestEnable",
};

std::string names_request(const std::string &path, bool next_level)
{
    return "<cwmp:GetParameterNames><ParameterPath>" + path + "</ParameterPath><NextLevel>" +
           (next_level ? "true" : "false") + "</NextLevel></cwmp:GetParameterNames>";
}

// Name -> Writable of a GetParameterNamesResponse.
std::map<std::string, std::string> writable_of(const std::string &envelope)
{
    std::map<std::string, std::string> out;
    size_t p = 0;
    while ((p = envelope.find("<ParameterInfoStruct>", p)) != std::string::npos) {
        out[between(envelope, p, "<Name>", "</Name>")] =
            between(envelope, p, "<Writable>", "</Writable>");
        p++;
    }
    return out;
}

struct model_case {
    const char *root;
    bool tr181;
};

TEST(ManagementServer, EveryParameterOfBothModelsIsLiveActsIsRefusedOrAbsent)
{
    for (model_case m :
         {model_case{"InternetGatewayDevice.", false}, model_case{"Device.", true}}) {
        SCOPED_TRACE(m.root);
        const std::string ms = std::string(m.root) + "ManagementServer.";
        acs_sim::acs acs;
        acs_sim::options opt;
        ASSERT_GT(acs.start(opt), 0) << acs.last_error();
        AgentWorld world;
        world.point_at(acs.url());
        world.periodic(0, 3600);
        if (m.tr181)
            world.set_int(0x30000a, 1);

        std::vector<const ms_param *> rows;
        for (auto &p : TABLE)
            if (m.tr181 ? p.tr181 : p.tr098)
                rows.push_back(&p);
        // First every name and value as the agent starts; then one set per
        // parameter; then the values again.
        std::vector<std::string> script = {names_request(ms, true), gpv({ms})};
        script.resize(script.size() + rows.size());
        script.push_back(gpv({ms}));
        for (const char *a : ABSENT)
            script.push_back(gpv({ms + a}));
        // The sets need each parameter's type: a first session reads them.
        acs.set_script(1, {gpv({ms})});
        world.start({"-L", "2", "-M", "1"});
        ASSERT_TRUE(acs.wait_sessions(1, 60s)) << summary(acs.sessions());
        std::map<std::string, std::string> type;
        auto first = acs.sessions();
        for (auto &v : first[0].rpcs.at(0).values)
            type[v.name] = v.type;
        world.stop();

        size_t at = 2;
        for (auto *p : rows) {
            std::string name = ms + p->name;
            std::string value = p->value;
            if (value == "(the ACS)")
                value = acs.url();
            if (p->k == LIVE)
                value = type[name] == "xsd:boolean" ? "0" : type[name] == "xsd:string" ? "x" : "1";
            script[at++] = spv({{name, type[name], value}});
        }
        // Beyond what the agent does: refused, and what was set stays.
        for (auto *p : rows) {
            if (p->k == LIMITED)
                script.insert(script.begin() + static_cast<long>(at++),
                              spv({{ms + p->name, type[ms + p->name], p->refused}}));
        }
        acs.set_script(2, script);
        world.start({"-L", "2", "-M", "1"});
        ASSERT_TRUE(acs.wait_sessions(2, 60s)) << summary(acs.sessions());
        auto s = acs.sessions();
        const auto &r = s[1].rpcs;
        ASSERT_EQ(r.size(), script.size()) << summary(s);

        // The names are exactly the table's.
        auto writable = writable_of(r[0].envelope);
        std::set<std::string> got, want;
        for (auto &w : writable)
            if (w.first != ms)
                got.insert(w.first.substr(ms.size()));
        for (auto *p : rows)
            want.insert(p->name);
        EXPECT_EQ(got, want);
        for (auto *p : rows) {
            SCOPED_TRACE(p->name);
            std::string name = ms + p->name;
            bool ro = p->k == LIVE || p->k == FIXED;
            EXPECT_EQ(writable[name], ro ? "0" : "1");
            if (p->k == FIXED) {
                const auto *v = value_of(r[1], name);
                ASSERT_NE(v, nullptr);
                EXPECT_EQ(v->value, p->value);
            }
        }
        at = 2;
        for (auto *p : rows) {
            SCOPED_TRACE(p->name);
            const auto &set = r[at++];
            if (p->k == LIVE || p->k == FIXED) {
                ASSERT_EQ(set.response_method, "Fault") << set.envelope;
                EXPECT_EQ(param_faults(set.envelope),
                          (std::vector<param_fault>{{ms + p->name, 9008}}));
            } else {
                EXPECT_EQ(set.response_method, "SetParameterValuesResponse") << set.envelope;
            }
        }
        for (auto *p : rows) {
            if (p->k != LIMITED)
                continue;
            SCOPED_TRACE(p->name);
            EXPECT_EQ(param_faults(r[at++].envelope),
                      (std::vector<param_fault>{{ms + p->name, 9007}}));
        }
        const auto &after = r[at++];
        for (auto *p : rows) {
            SCOPED_TRACE(p->name);
            const auto *v = value_of(after, ms + p->name);
            ASSERT_NE(v, nullptr);
            if (p->k == ACTS) {
                EXPECT_EQ(v->value, std::string(p->reads) == "(the ACS)" ? acs.url() : p->reads);
            } else if (p->k == LIMITED || p->k == ELSEWHERE) {
                EXPECT_EQ(v->value, p->value);
            }
        }
        for (const char *a : ABSENT) {
            SCOPED_TRACE(a);
            const auto &g = r[at++];
            EXPECT_EQ(g.response_method, "Fault");
            EXPECT_EQ(g.fault_code, 9005);
        }
    }
}

// An agent with connection request credentials and its command queue,
// against its own test ACS.
struct AcsAndAgent {
    AcsAndAgent()
    {
        started = acs.start(opt) > 0;
        world.point_at(acs.url());
        world.periodic(0, 3600);
        world.set_int(0x300011, port);
        world.set_text(0x300012, CR_USER);
        world.set_text(0x300013, CR_PASS);
        queue = {world.conf + "param.xml", world.dir.path() + "notify.err"};
        queue.remove();
    }
    ~AcsAndAgent()
    {
        world.stop();
        queue.remove();
    }
    void start() { world.start({"-L", "4", "-M", "1"}, queue.agent_env()); }
    std::string cr_url() const { return "http://127.0.0.1:" + std::to_string(port) + "/0"; }
    bool cr_listening()
    {
        return eventually([&] { return acs_sim::send_connection_request(cr_url(), "", "") > 0; },
                          20s);
    }
    int connection_request()
    {
        return acs_sim::send_connection_request(cr_url(), CR_USER, CR_PASS);
    }
    std::string trace() { return summary(acs.sessions()) + world.log(); }

    static constexpr const char *CR_USER = "cr-user";
    static constexpr const char *CR_PASS = "cr-secret";
    acs_sim::options opt;
    acs_sim::acs acs;
    bool started = false;
    AgentWorld world;
    int port = pick_listen_port();
    CommandQueue queue;
};

TEST(ManagementServer, EnableCwmpFalseOpensNoSessionAndRefusesConnectionRequests)
{
    for (model_case m :
         {model_case{"InternetGatewayDevice.", false}, model_case{"Device.", true}}) {
        SCOPED_TRACE(m.root);
        AcsAndAgent a;
        ASSERT_TRUE(a.started) << a.acs.last_error();
        if (m.tr181)
            a.world.set_int(0x30000a, 1);
        // Periodic inform every two seconds: sessions keep coming while
        // CWMP is on.
        a.world.periodic(1, 2);
        std::string name = std::string(m.root) + "ManagementServer.EnableCWMP";
        a.acs.set_script(1, {spv({{name, "xsd:boolean", "false"}})});
        a.start();
        ASSERT_TRUE(a.acs.wait_sessions(1, 30s, true)) << a.trace();
        auto first = a.acs.sessions();
        ASSERT_EQ(first[0].rpcs.size(), 1u);
        EXPECT_EQ(first[0].rpcs[0].response_method, "SetParameterValuesResponse")
            << first[0].rpcs[0].envelope;
        ASSERT_TRUE(a.cr_listening()) << a.trace();

        // Off: right credentials get no session, and neither do three
        // periodic instants.
        EXPECT_EQ(a.connection_request(), 401) << a.trace();
        std::this_thread::sleep_for(6s);
        EXPECT_EQ(a.acs.session_count(), 1u) << a.trace();
        EXPECT_NE(a.world.log().find("EnableCWMP false"), std::string::npos);

        // A LAN-side program switches it on: the next connection request is
        // accepted and its session carries what waited.
        a.world.set_int(0x300026, 1);
        EXPECT_EQ(a.connection_request(), 200) << a.trace();
        ASSERT_TRUE(a.acs.wait_sessions(2, 30s)) << a.trace();
        auto s = a.acs.sessions();
        EXPECT_TRUE(s[1].has_event("6 CONNECTION REQUEST")) << a.trace();
        EXPECT_TRUE(s[1].has_event("2 PERIODIC")) << a.trace();
    }
}

TEST(ManagementServer, TheThrottleHoldsActiveNotificationsBackNotOtherSessions)
{
    AcsAndAgent a;
    ASSERT_TRUE(a.started) << a.acs.last_error();
    const std::string throttle =
        "InternetGatewayDevice.ManagementServer.DefaultActiveNotificationThrottle";
    const std::string code = "InternetGatewayDevice.DeviceInfo.ProvisioningCode"; // active
    a.acs.set_script(1, {spv({{throttle, "xsd:unsignedInt", "60"}})});
    a.acs.set_script(2, {spv({{throttle, "xsd:unsignedInt", "3"}})});
    std::mutex m;
    std::map<int, std::chrono::steady_clock::time_point> informed;
    a.acs.set_inform_hook([&](int n) {
        std::lock_guard<std::mutex> g(m);
        informed[n] = std::chrono::steady_clock::now();
    });
    a.start();
    ASSERT_TRUE(a.acs.wait_sessions(1, 30s, true)) << a.trace();
    ASSERT_TRUE(a.cr_listening()) << a.trace();

    // Three changes of an active parameter within four seconds: no session
    // while the throttle of 60 s runs.
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(a.queue.notify({"changed", code}), 0);
        if (i < 2)
            std::this_thread::sleep_for(2s);
    }
    std::this_thread::sleep_for(4s);
    EXPECT_EQ(a.acs.session_count(), 1u) << a.trace();
    EXPECT_NE(a.world.log().find("held for"), std::string::npos) << a.world.log();

    // A connection request is not held: its session carries the change.
    EXPECT_EQ(a.connection_request(), 200) << a.trace();
    ASSERT_TRUE(a.acs.wait_sessions(2, 30s, true)) << a.trace();
    auto end_of_second = std::chrono::steady_clock::now();
    auto s = a.acs.sessions();
    EXPECT_TRUE(s[1].has_event("6 CONNECTION REQUEST"));
    EXPECT_TRUE(s[1].has_event("4 VALUE CHANGE")) << a.trace();
    EXPECT_NE(s[1].find_parameter(code), nullptr) << a.trace();

    // With a throttle of 3 s the next change goes, no sooner than 3 s after
    // the end of the last session.
    EXPECT_EQ(a.queue.notify({"changed", code}), 0);
    ASSERT_TRUE(a.acs.wait_sessions(3, 30s, true)) << a.trace();
    s = a.acs.sessions();
    EXPECT_TRUE(s[2].has_event("4 VALUE CHANGE")) << a.trace();
    EXPECT_FALSE(s[2].has_event("6 CONNECTION REQUEST"));
    std::lock_guard<std::mutex> g(m);
    ASSERT_EQ(informed.count(3), 1u);
    EXPECT_GE(informed[3] - end_of_second, 3s) << a.trace();
}

TEST(ManagementServer, PeriodicSettingsOfTheCommandChannelReadBackAndOutliveARestart)
{
    AcsAndAgent a;
    ASSERT_TRUE(a.started) << a.acs.last_error();
    const std::string ms = "InternetGatewayDevice.ManagementServer.";
    std::string read = gpv(
        {ms + "PeriodicInformEnable", ms + "PeriodicInformInterval", ms + "PeriodicInformTime"});
    a.acs.set_script(2, {read});
    a.acs.set_script(3, {read});
    a.start();
    ASSERT_TRUE(a.acs.wait_sessions(1, 30s, true)) << a.trace();
    ASSERT_TRUE(a.cr_listening()) << a.trace();
    // While periodic inform is off.
    EXPECT_EQ(a.queue.notify({"periodic-interval", "1000"}), 0);
    EXPECT_EQ(a.queue.notify({"periodic-time", "2027-06-01T08:30:00Z"}), 0);
    ASSERT_TRUE(eventually(
        [&] { return a.world.log().find("Receive MQ string: 9") != std::string::npos; }, 10s));
    EXPECT_EQ(a.connection_request(), 200) << a.trace();
    ASSERT_TRUE(a.acs.wait_sessions(2, 30s, true)) << a.trace();
    a.world.stop();
    a.start();
    ASSERT_TRUE(a.acs.wait_sessions(3, 30s, true)) << a.trace();
    auto s = a.acs.sessions();
    for (size_t i : {1u, 2u}) {
        SCOPED_TRACE(i);
        ASSERT_EQ(s[i].rpcs.size(), 1u) << a.trace();
        const auto &v = s[i].rpcs[0].values;
        ASSERT_EQ(v.size(), 3u) << s[i].rpcs[0].envelope;
        EXPECT_EQ(v[0].value, "0");
        EXPECT_EQ(v[1].value, "1000");
        EXPECT_EQ(v[2].value, "2027-06-01T08:30:00Z");
    }
}

} // namespace
