// The real agent managed by an ACS in its first-install settings (the
// test ACS's GenieACS habits): its inform provision sets the connection
// request credentials and the periodic inform in the first session and
// the device goes on without a restart; table instances are reported
// deletable and are deleted; nothing reaches the ACS after its 204 ends a
// session; a dateTime reads back as it was set.
#include "agent_fixture.h"
#include "listen_port.h"
#include "command_queue.h"
#include "cwmp_rpc.h"
#include "session_helpers.h"

#include <acs_sim.h>

#include <arpa/inet.h>
#include <ctime>
#include <map>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

using namespace std::chrono_literals;

namespace
{

const std::string IGD = "InternetGatewayDevice.";
const std::string MS = IGD + "ManagementServer.";

int free_tcp_port()
{
    return pick_listen_port();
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

// The world's command queue, through which the device library hands the
// periodic settings to the running agent as on the gateway; removed at the
// end (System V queues outlive processes).
struct WorldQueue {
    explicit WorldQueue(const AgentWorld &w) : q{w.conf + "param.xml", w.dir.path() + "notify.err"}
    {
    }
    ~WorldQueue() { q.remove(); }
    std::vector<std::string> env(std::vector<std::string> more = {}) const
    {
        std::vector<std::string> e = q.agent_env();
        e.insert(e.end(), more.begin(), more.end());
        return e;
    }
    CommandQueue q;
};

int sessions_with(const std::vector<acs_sim::session_record> &s, const std::string &code)
{
    int n = 0;
    for (auto &r : s)
        n += r.has_event(code);
    return n;
}

// The inform provision of the first session: five settings in one
// SetParameterValues, Status 0, the device goes on without a restart, and
// a connection request with the new credentials is accepted at once.
TEST(GenieacsDefault, InformProvisionHoldsAtOnceWithoutRestart)
{
    acs_sim::options opt = acs_sim::genieacs_like();
    // A phase that puts no periodic session inside the test: half an hour
    // away, with milliseconds as the provision writes them.
    opt.provision_interval = 3600;
    time_t phase = time(nullptr) + 1800;
    char text[32];
    strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%S.939Z", gmtime(&phase));
    opt.provision_time = text;
    acs_sim::acs acs;
    acs.set_script(2, {gpv({MS + "ConnectionRequestUsername", MS + "PeriodicInformEnable",
                            MS + "PeriodicInformInterval", MS + "PeriodicInformTime"})});
    ASSERT_GT(acs.start(opt), 0) << acs.last_error();
    AgentWorld world;
    world.point_at(acs.url());
    world.periodic(0, 3600);
    int port = free_tcp_port();
    world.set_int(0x300011, port);
    world.set_text(0x300012, "factory-user");
    world.set_text(0x300013, "factory-pass");
    WorldQueue queue(world);
    // A restart would end the process (status 3) instead of re-executing it.
    world.start({"-L", "4", "-M", "1"}, queue.env({"ORVANE_REBOOT_MODE=exit"}));
    pid_t pid = world.pid;

    ASSERT_TRUE(acs.wait_sessions(1, 30s, true)) << world.log();
    auto s = acs.sessions();
    ASSERT_GE(s[0].rpcs.size(), 1u) << summary(s);
    const auto &provision = s[0].rpcs[0];
    EXPECT_EQ(provision.request_method, "SetParameterValues");
    EXPECT_NE(provision.request_body.find("cwmp:ParameterValueStruct[5]"), std::string::npos);
    ASSERT_EQ(provision.response_method, "SetParameterValuesResponse") << provision.envelope;
    EXPECT_EQ(status_of(provision.envelope), "0") << "no restart needed";

    // The new credentials hold as soon as the session is over; the old ones
    // no longer do.
    std::string url = "http://127.0.0.1:" + std::to_string(port) + "/0";
    std::string user = s[0].oui + "-" + s[0].product_class + "-" + s[0].serial_number;
    ASSERT_TRUE(eventually(
        [&] {
            return acs_sim::send_connection_request(url, user, acs.provision_password()) == 200;
        },
        5s))
        << world.log();
    EXPECT_EQ(acs_sim::send_connection_request(url, "factory-user", "factory-pass"), 401);
    ASSERT_TRUE(acs.wait_sessions(2, 30s, true)) << summary(acs.sessions()) << world.log();

    s = acs.sessions();
    EXPECT_TRUE(s[1].has_event("6 CONNECTION REQUEST"));
    EXPECT_EQ(sessions_with(s, "1 BOOT"), 1) << "booted once";
    EXPECT_EQ(sessions_with(s, "M Reboot"), 0);
    EXPECT_EQ(sessions_with(s, "0 BOOTSTRAP"), 1);
    EXPECT_TRUE(world.alive()) << "exit status " << world.status << "\n" << world.log();
    EXPECT_EQ(world.pid, pid);

    // Read back as set, the time to the millisecond: nothing for the ACS to
    // set again.
    ASSERT_EQ(s[1].rpcs.size(), 1u) << summary(s);
    const auto &r = s[1].rpcs[0];
    auto value = [&](const std::string &leaf) {
        const acs_sim::parameter *p = value_of(r, MS + leaf);
        return p ? p->value : std::string("(none)");
    };
    EXPECT_EQ(value("ConnectionRequestUsername"), user);
    EXPECT_EQ(value("PeriodicInformEnable"), "1");
    EXPECT_EQ(value("PeriodicInformInterval"), "3600");
    EXPECT_EQ(value("PeriodicInformTime"), opt.provision_time);

    // agent.conf holds the new credentials too (lines 9 and 10).
    std::string conf = read_file(world.conf + "agent.conf");
    EXPECT_NE(conf.find("\n" + user + "\n" + acs.provision_password() + "\n"), std::string::npos);
}

// dateTimes as ACSs write them read back as the same instant, written the
// same way to the millisecond; the schedule runs to the second.
TEST(GenieacsDefault, PeriodicInformTimeReadsBackAsSet)
{
    struct Case {
        std::string set, read;
    } cases[] = {
        {"1970-01-01T04:26:45.939Z", "1970-01-01T04:26:45.939Z"},
        {"2026-12-16T10:00:00.5Z", "2026-12-16T10:00:00.5Z"},
        {"2026-12-16T10:00:00Z", "2026-12-16T10:00:00Z"},
        // Without a zone the time is UTC, and reads back saying so.
        {"2026-12-16T10:00:00", "2026-12-16T10:00:00Z"},
        {"2026-12-16T11:00:00.250+01:00", "2026-12-16T10:00:00.250Z"},
        {"2026-12-16T10:00:00.123456Z", "2026-12-16T10:00:00.123Z"},
        {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
    };
    std::vector<std::string> script;
    for (auto &c : cases) {
        script.push_back(spv({{MS + "PeriodicInformTime", "xsd:dateTime", c.set}}));
        script.push_back(gpv({MS + "PeriodicInformTime"}));
    }
    acs_sim::options opt = acs_sim::genieacs_like();
    opt.inform_provision = false;
    opt.ms_datetimes = false; // the values above go out exactly as written
    acs_sim::acs acs;
    acs.set_script(1, script);
    ASSERT_GT(acs.start(opt), 0) << acs.last_error();
    AgentWorld world;
    world.point_at(acs.url());
    world.periodic(0, 3600);
    WorldQueue queue(world);
    world.start({"-L", "4", "-M", "1"}, queue.env());
    ASSERT_TRUE(acs.wait_sessions(1, 30s, true)) << world.log();
    auto s = acs.sessions();
    ASSERT_EQ(s[0].rpcs.size(), 2 * std::size(cases)) << summary(s);
    for (size_t i = 0; i < std::size(cases); i++) {
        SCOPED_TRACE(cases[i].set);
        const auto &set = s[0].rpcs[2 * i];
        const auto &get = s[0].rpcs[2 * i + 1];
        EXPECT_EQ(status_of(set.envelope), "0") << set.envelope;
        const acs_sim::parameter *p = value_of(get, MS + "PeriodicInformTime");
        ASSERT_NE(p, nullptr) << get.envelope;
        EXPECT_EQ(p->value, cases[i].read);
        EXPECT_EQ(p->type, "xsd:dateTime");
    }
}

// GetParameterNames reports a table and its instances writable (the ACS may
// add to it and delete them), and DeleteObject of an instance made by
// AddObject removes it.
TEST(GenieacsDefault, InstancesAreReportedWritableAndDeleted)
{
    const std::string table = IGD + "LANDevice.1.LANEthernetInterfaceConfig.";
    acs_sim::options opt = acs_sim::genieacs_like();
    opt.inform_provision = false;
    acs_sim::acs acs;
    acs.set_script(1, {
                          "AddObject " + table + " add-1",
                          "GetParameterNames " + table + " 1",
                          "GetParameterNames " + IGD + "LANDevice. 1",
                          "GetParameterNames " + IGD + " 1",
                          "ScheduleInform 1 next",
                      });
    // Deleted in the next session, as an ACS does once it has seen the
    // instance reported writable.
    acs.set_script(2, {"DeleteObject " + table + "2. del-1", "GetParameterNames " + table + " 1"});
    ASSERT_GT(acs.start(opt), 0) << acs.last_error();
    AgentWorld world;
    world.point_at(acs.url());
    world.periodic(0, 3600);
    world.start();
    ASSERT_TRUE(acs.wait_sessions(2, 30s, true)) << summary(acs.sessions()) << world.log();
    auto s = acs.sessions();
    ASSERT_EQ(s[0].rpcs.size(), 5u) << summary(s);
    ASSERT_EQ(between(s[0].rpcs[0].envelope, 0, "<InstanceNumber>", "</InstanceNumber>"), "2")
        << s[0].rpcs[0].envelope;

    auto names = writable_of(s[0].rpcs[1].envelope);
    EXPECT_EQ(names[table + "1."], "1") << s[0].rpcs[1].envelope;
    EXPECT_EQ(names[table + "2."], "1");
    names = writable_of(s[0].rpcs[2].envelope);
    EXPECT_EQ(names[IGD + "LANDevice.1."], "1") << s[0].rpcs[2].envelope;
    names = writable_of(s[0].rpcs[3].envelope);
    EXPECT_EQ(names[IGD + "LANDevice."], "1") << "a table the ACS can add to";
    EXPECT_EQ(names[IGD + "DeviceInfo."], "0") << "a fixed object";

    EXPECT_TRUE(s[1].has_event("3 SCHEDULED"));
    ASSERT_EQ(s[1].rpcs.size(), 2u) << summary(s);
    EXPECT_EQ(s[1].rpcs[0].response_method, "DeleteObjectResponse") << s[1].rpcs[0].envelope;
    EXPECT_EQ(status_of(s[1].rpcs[0].envelope), "0");
    names = writable_of(s[1].rpcs[1].envelope);
    EXPECT_EQ(names.count(table + "2."), 0u) << s[1].rpcs[1].envelope;
    EXPECT_EQ(names[table + "1."], "1");
}

// The ACS's empty answer ends the session when the agent has nothing more
// to send: no further request, on the same connection or a new one, for
// an ACS that closes with its 204, one that keeps the connection, and a
// proxy that closes after every answer.
TEST(GenieacsDefault, NothingReachesTheAcsAfterItEndedTheSession)
{
    struct Habit {
        const char *label;
        bool close_at_end, close_each;
    } habits[] = {
        {"204 with Connection: close", true, false},
        {"204 on a kept connection", false, false},
        {"proxy closing each answer", false, true},
    };
    for (const Habit &h : habits) {
        SCOPED_TRACE(h.label);
        acs_sim::options opt = acs_sim::genieacs_like();
        opt.inform_provision = false;
        opt.close_at_end = h.close_at_end;
        opt.close_each = h.close_each;
        acs_sim::acs acs;
        acs.set_script(1, {gpv({IGD + "DeviceInfo.SoftwareVersion"})});
        ASSERT_GT(acs.start(opt), 0) << acs.last_error();
        AgentWorld world;
        world.point_at(acs.url());
        world.periodic(0, 3600);
        world.start();
        ASSERT_TRUE(acs.wait_sessions(1, 30s, true)) << world.log();
        // The agent's end of the session: its connection closed, its log
        // line written; whatever it would still send comes before that.
        ASSERT_TRUE(
            eventually([&] { return world.log().find("comm stop") != std::string::npos; }, 15s))
            << world.log();
        std::this_thread::sleep_for(1s);
        auto s = acs.sessions();
        ASSERT_EQ(s.size(), 1u) << summary(s);
        EXPECT_EQ(s[0].requests_after_end, 0) << summary(s);
        EXPECT_EQ(acs.connection_count(), s[0].connections) << "no connection after the end";
        EXPECT_EQ(s[0].exchanges.back().cpe_method, "GetParameterValuesResponse")
            << "the 204 answered the last RPC's response";
        EXPECT_EQ(s[0].resets, 0);
        EXPECT_NE(world.log().find("the ACS has ended the session"), std::string::npos);
    }
}

} // namespace
