// Value changes and the local command channel end to end: the real agent,
// the test ACS and orvane-notify on the agent's own command queue.
#include "agent_fixture.h"
#include "command_queue.h"
#include "session_helpers.h"

#include <acs_sim.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cmath>
#include <sys/msg.h>
#include <sys/wait.h>

using namespace std::chrono_literals;

namespace
{

const std::string IGD = "InternetGatewayDevice.";
const std::string DESCRIPTION = IGD + "DeviceInfo.Description";       // passive in these tests
const std::string MODEL_NAME = IGD + "DeviceInfo.ModelName";          // active in these tests
const std::string UPTIME = IGD + "DeviceInfo.UpTime";                 // notification 0
const std::string PROVISIONING = IGD + "DeviceInfo.ProvisioningCode"; // active, fixed entry
const std::string MS = IGD + "ManagementServer.";
const std::string WCD = IGD + "WANDevice.1.WANConnectionDevice.";
const unsigned REC_MODEL_NAME = 0x600001, REC_DESCRIPTION = 0x600002, REC_PROVISIONING = 0x600005;

double wall_now()
{
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

struct ValueChange : ::testing::Test {
    void SetUp() override
    {
        ASSERT_GT(acs.start(opt), 0) << acs.last_error();
        acs_started = wall_now();
        world.point_at(acs.url());
        key = world.conf + "param.xml";
        queue = {key, world.dir.path() + "notify.err"};
        // A queue left behind by an earlier run whose file had the same key.
        remove_queue();
    }
    // Notification defaults of the model, for changes reported before any
    // session: Description passive, ModelName active (ProvisioningCode is
    // active already).
    void model_notifications()
    {
        std::string xml = read_file(key);
        for (auto [func, noti] : {std::pair<std::string, std::string>{"dev_info_description", "1"},
                                  {"dev_info_model_name", "2"}}) {
            std::string attr = "dev_func=\"" + func + "\"";
            size_t p = xml.find(attr);
            ASSERT_NE(p, std::string::npos) << func;
            xml.insert(p + attr.size(), " noti=\"" + noti + "\" noti_rw=\"1\"");
        }
        write_file(key, xml);
    }
    // Lines of the agent's log that say a command was applied.
    size_t commands_applied() const
    {
        std::string log = world.log();
        size_t n = 0;
        for (size_t p = 0; (p = log.find("Invoke process_mq() success", p)) != std::string::npos;
             p++)
            n++;
        return n;
    }
    void TearDown() override
    {
        world.stop();
        remove_queue();
    }

    void start() { world.start({"-L", "4", "-M", "1"}, queue.agent_env()); }
    int queue_id(bool create = false) const { return queue.id(create); }
    void remove_queue() const { queue.remove(); }
    void cli_raw(const std::string &text) const { ASSERT_TRUE(queue.raw(text)); }
    bool queue_ready() const
    {
        return eventually([&] { return queue_id() >= 0; }, 20s);
    }
    int notify(std::vector<std::string> args, std::string *err = nullptr,
               const std::string &key_path = "")
    {
        return queue.notify(std::move(args), err, key_path);
    }
    // Writes attri.conf as the agent keeps it: a count and 332-byte records.
    void write_attri(const std::vector<std::pair<std::string, int>> &records)
    {
        std::string out(4, '\0');
        uint32_t n = htonl(static_cast<uint32_t>(records.size()));
        memcpy(out.data(), &n, 4);
        for (auto &[path, noti] : records) {
            std::string rec(332, '\0');
            memcpy(rec.data(), path.data(), std::min<size_t>(path.size(), 259));
            uint32_t v = htonl(static_cast<uint32_t>(noti));
            memcpy(rec.data() + 260, &v, 4);
            memcpy(rec.data() + 264, "Subscriber", 10);
            out += rec;
        }
        write_file(world.conf + "attri.conf", out);
    }
    static int occurrences(const acs_sim::session_record &s, const std::string &name)
    {
        int n = 0;
        for (auto &p : s.parameters)
            n += p.name == name;
        return n;
    }
    static std::string value_of(const acs_sim::session_record &s, const std::string &name)
    {
        auto *p = s.find_parameter(name);
        return p ? p->value : "<absent>";
    }
    std::string trace()
    {
        std::string out;
        for (auto &s : acs.sessions()) {
            out += "session " + std::to_string(s.number) + (s.completed ? " completed" : " open") +
                   " at " + std::to_string(session_start(s)) + ":";
            for (auto &e : s.events)
                out += " [" + e.code + "]";
            for (auto &p : s.parameters)
                out += " " + p.name;
            out += "\n";
        }
        return out + world.log();
    }
    // The sessions with the given number (1-based) once it has ended.
    acs_sim::session_record session(size_t number, std::chrono::milliseconds limit = 30s)
    {
        EXPECT_TRUE(acs.wait_sessions(number, limit)) << trace();
        auto s = acs.sessions();
        return s.size() >= number ? s[number - 1] : acs_sim::session_record{};
    }

    acs_sim::options opt;
    acs_sim::acs acs;
    double acs_started = 0;
    AgentWorld world;
    std::string key;
    CommandQueue queue;
};

TEST_F(ValueChange, ActivePassiveAndSilentChangesAndTheirRetry)
{
    world.periodic(0, 3600);
    acs.set_misbehaviour(4, acs_sim::misbehaviour::close_early, 1);
    // The ACS asks for the notifications: Description passive, ModelName
    // active.
    acs.set_script(1, {"SetParameterAttributes " + DESCRIPTION + " 1",
                       "SetParameterAttributes " + MODEL_NAME + " 2"});
    start();
    ASSERT_TRUE(acs.wait_sessions(1, 30s, true)) << trace();
    for (auto &rpc : session(1).rpcs)
        ASSERT_EQ(rpc.response_method, "SetParameterAttributesResponse") << rpc.envelope;
    ASSERT_TRUE(queue_ready()) << world.log();
    // The boot Inform carries the fixed parameters only; each change below
    // adds one entry to them.
    const size_t fixed = session(1).parameters.size();

    // Passive and silent changes, the passive one twice: no session.
    world.set_text(REC_DESCRIPTION, "described-2");
    EXPECT_EQ(notify({"changed", DESCRIPTION, UPTIME}), 0);
    EXPECT_EQ(notify({"changed", DESCRIPTION}), 0);
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(acs.session_count(), 1u) << trace();

    // The next periodic Inform carries them: periodic inform on, its
    // reference time two seconds ahead.
    EXPECT_EQ(notify({"periodic-enable", "1"}), 0);
    EXPECT_EQ(notify({"periodic-time", std::to_string(time(nullptr) + 2)}), 0);
    auto periodic = session(2);
    EXPECT_TRUE(periodic.has_event("2 PERIODIC")) << trace();
    EXPECT_TRUE(periodic.has_event("4 VALUE CHANGE")) << trace();
    EXPECT_EQ(occurrences(periodic, DESCRIPTION), 1) << trace();
    EXPECT_EQ(value_of(periodic, DESCRIPTION), "described-2");
    EXPECT_EQ(occurrences(periodic, UPTIME), 0);
    EXPECT_EQ(periodic.parameters.size(), fixed + 1);

    // An active change opens a session at once; the acknowledged passive
    // change is gone; a fixed parameter stays a single fixed entry.
    world.set_text(REC_MODEL_NAME, "model-3");
    world.set_text(REC_PROVISIONING, "code-3");
    double asked = wall_now() - acs_started;
    EXPECT_EQ(notify({"changed", MODEL_NAME, PROVISIONING}), 0);
    auto active = session(3);
    EXPECT_LT(session_start(active) - asked, 5.0) << trace();
    EXPECT_TRUE(active.has_event("4 VALUE CHANGE"));
    EXPECT_FALSE(active.has_event("2 PERIODIC"));
    EXPECT_EQ(value_of(active, MODEL_NAME), "model-3");
    EXPECT_EQ(occurrences(active, PROVISIONING), 1);
    EXPECT_EQ(value_of(active, PROVISIONING), "code-3");
    EXPECT_EQ(occurrences(active, DESCRIPTION), 0);
    EXPECT_EQ(active.parameters.size(), fixed + 1) << trace();

    // The ACS closes the connection on the next Inform: the retry reports
    // the same changes again.
    world.set_text(REC_DESCRIPTION, "described-4");
    EXPECT_EQ(notify({"changed", DESCRIPTION, MODEL_NAME}), 0);
    auto dropped = session(4);
    ASSERT_FALSE(dropped.exchanges.empty());
    EXPECT_NE(dropped.exchanges[0].request.body.find(DESCRIPTION), std::string::npos);
    auto retried = session(5, 40s);
    EXPECT_TRUE(retried.has_event("4 VALUE CHANGE")) << trace();
    EXPECT_EQ(value_of(retried, DESCRIPTION), "described-4");
    EXPECT_EQ(occurrences(retried, MODEL_NAME), 1);
    EXPECT_TRUE(retried.completed);

    // Changed again after its Inform went out but before the ACS answered
    // it: the acknowledgement removes only what that Inform reported, so the
    // next session reports the new value.
    acs.set_inform_hook([&](int n) {
        if (n != 6)
            return;
        size_t before = commands_applied();
        world.set_text(REC_MODEL_NAME, "model-7");
        EXPECT_EQ(notify({"changed", MODEL_NAME}), 0);
        EXPECT_TRUE(eventually([&] { return commands_applied() > before; }, 10s)) << trace();
    });
    world.set_text(REC_MODEL_NAME, "model-6");
    EXPECT_EQ(notify({"changed", MODEL_NAME}), 0);
    auto raced = session(6);
    EXPECT_EQ(value_of(raced, MODEL_NAME), "model-6") << trace();
    auto again = session(7);
    EXPECT_TRUE(again.has_event("4 VALUE CHANGE")) << trace();
    EXPECT_EQ(value_of(again, MODEL_NAME), "model-7") << trace();
    EXPECT_EQ(occurrences(again, MODEL_NAME), 1);
    acs.set_inform_hook(nullptr);
    EXPECT_TRUE(world.alive());
}

TEST_F(ValueChange, InstanceCommandsQueuedCommandsAndRefusals)
{
    world.periodic(0, 3600);
    model_notifications();
    // Sent while the agent is down: processed when it starts.
    ASSERT_GE(queue_id(true), 0);
    world.set_text(REC_MODEL_NAME, "offline-model");
    EXPECT_EQ(notify({"changed", MODEL_NAME}), 0);
    cli_raw("0 not a command");
    start();
    ASSERT_TRUE(eventually(
        [&] {
            for (auto &s : acs.sessions())
                if (s.completed && s.has_event("4 VALUE CHANGE"))
                    return true;
            return false;
        },
        30s))
        << trace();
    ASSERT_TRUE(acs.wait_sessions(acs.session_count(), 10s, true));
    size_t n = acs.session_count();
    EXPECT_EQ(value_of(acs.sessions()[n - 1], MODEL_NAME), "offline-model") << trace();
    EXPECT_NE(world.log().find("Receive wrong MQ string."), std::string::npos);

    // A device-made instance enters the tree only: the device's own table
    // is untouched, the ACS sees the instance.
    const unsigned wcd_list = 0x600000u | (0x2u << 16) | (1u << 12);
    std::string device_table = world.get_text(wcd_list);
    acs.set_script(int(n) + 1, {"GetParameterValues " + WCD});
    acs.set_script(int(n) + 2, {"GetParameterValues " + WCD});
    EXPECT_EQ(notify({"add-instance", WCD, "3", WCD, "2"}), 0);
    EXPECT_EQ(notify({"changed", MODEL_NAME}), 0);
    auto listed = session(n + 1);
    ASSERT_EQ(listed.rpcs.size(), 1u) << trace();
    std::string names;
    for (auto &v : listed.rpcs[0].values)
        names += v.name + "\n";
    EXPECT_NE(names.find(WCD + "3.WANIPConnectionNumberOfEntries"), std::string::npos) << names;
    EXPECT_NE(names.find(WCD + "2.WANIPConnectionNumberOfEntries"), std::string::npos) << names;
    EXPECT_EQ(world.get_text(wcd_list), device_table);

    // Deleting it takes its attri.conf records along, and nothing else.
    write_attri({{WCD + "3.WANIPConnectionNumberOfEntries", 1},
                 {WCD + "2.WANIPConnectionNumberOfEntries", 1}});
    EXPECT_EQ(notify({"delete-instance", WCD + "3."}), 0);
    EXPECT_EQ(notify({"changed", MODEL_NAME}), 0);
    auto deleted = session(n + 2);
    ASSERT_EQ(deleted.rpcs.size(), 1u) << trace();
    names.clear();
    for (auto &v : deleted.rpcs[0].values)
        names += v.name + "\n";
    EXPECT_EQ(names.find(WCD + "3."), std::string::npos) << names;
    EXPECT_NE(names.find(WCD + "2."), std::string::npos) << names;
    std::string attri = read_file(world.conf + "attri.conf");
    EXPECT_EQ(attri.size(), 4u + 332u);
    EXPECT_EQ(attri.find(WCD + "3."), std::string::npos);
    EXPECT_NE(attri.find(WCD + "2."), std::string::npos);

    // The tool refuses what the agent would refuse, before sending.
    struct {
        std::vector<std::string> args;
        int status;
        std::string message;
    } refusals[] = {
        {{"periodic-interval", "0"}, 2, "1 second or more"},
        {{"periodic-enable", "yes"}, 2, "0 or 1"},
        {{"delete-instance", WCD + "2"}, 2, "ending in \".\""},
        {{"frobnicate"}, 2, "unknown command 'frobnicate'"},
        {{"changed"}, 2, "1 to 99"},
    };
    for (auto &r : refusals) {
        std::string err;
        EXPECT_EQ(notify(r.args, &err), r.status) << r.args[0];
        EXPECT_NE(err.find(r.message), std::string::npos) << err;
    }
    std::string err;
    EXPECT_EQ(notify({"bootstrap"}, &err, world.dir.path() + "no-such-file"), 1);
    EXPECT_NE(err.find("no command queue"), std::string::npos) << err;
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(acs.session_count(), n + 2) << trace();
    EXPECT_TRUE(world.alive());
}

TEST_F(ValueChange, ForeignQueueIsReplacedAtStartAndRefusedBySenders)
{
    // Another local user made a queue under the agent's key first, open to
    // everyone, and planted a bootstrap in it.
    auto squat = [&](uid_t uid, int mode, uid_t owner) {
        key_t k = ftok(key.c_str(), 255);
        pid_t pid = fork();
        if (pid == 0) {
            if (uid != geteuid() && setuid(uid) != 0)
                _exit(1);
            int q = msgget(k, IPC_CREAT | IPC_EXCL | mode);
            struct {
                long type;
                char text[256];
            } m = {1, "1"};
            if (q < 0 || msgsnd(q, &m, 2, IPC_NOWAIT) != 0)
                _exit(2);
            if (owner != uid) {
                msqid_ds ds;
                if (msgctl(q, IPC_STAT, &ds) != 0)
                    _exit(3);
                ds.msg_perm.uid = owner;
                if (msgctl(q, IPC_SET, &ds) != 0)
                    _exit(4);
            }
            _exit(0);
        }
        int st = -1;
        waitpid(pid, &st, 0);
        return WIFEXITED(st) && WEXITSTATUS(st) == 0 ? queue_id() : -1;
    };
    const uid_t me = geteuid();
    const uid_t other = me == 0 ? 65534 : me;
    int squatted = squat(other, 0666, other);
    ASSERT_GE(squatted, 0);
    start();
    ASSERT_TRUE(acs.wait_sessions(1, 30s, true)) << world.log();
    ASSERT_TRUE(eventually([&] { return queue_id() >= 0 && queue_id() != squatted; }, 20s))
        << world.log();
    int own = queue_id();
    msqid_ds ds;
    ASSERT_EQ(msgctl(own, IPC_STAT, &ds), 0);
    EXPECT_EQ(ds.msg_perm.mode & 0777, 0600u);
    EXPECT_EQ(ds.msg_perm.uid, me);
    EXPECT_EQ(ds.msg_perm.cuid, me);
    EXPECT_NE(world.log().find("was not the agent's own"), std::string::npos) << world.log();

    // The agent's commands work through its own queue; the planted one never ran.
    size_t n = acs.session_count();
    EXPECT_EQ(notify({"bootstrap"}), 0);
    ASSERT_TRUE(acs.wait_sessions(n + 1, 30s, true)) << trace();
    EXPECT_TRUE(acs.sessions()[n].has_event("0 BOOTSTRAP")) << trace();
    EXPECT_EQ(commands_applied(), 1u) << world.log();
    world.stop();

    // With the agent down, orvane-notify sends nothing to a queue that is
    // not the agent's.
    struct {
        const char *rule;
        uid_t maker;
        int mode;
        uid_t owner;
    } foreign[] = {
        {"open to everyone", me, 0666, me},
        {"given to another user", me, 0600, other},
        {"made by another user", other, 0600, other},
    };
    for (auto &f : foreign) {
        if (me != 0 && (f.maker != me || f.owner != me))
            continue; // only root can play another user
        remove_queue();
        ASSERT_GE(squat(f.maker, f.mode, f.owner), 0) << f.rule;
        std::string err;
        EXPECT_EQ(notify({"bootstrap"}, &err), 1) << f.rule;
        EXPECT_NE(err.find("is not the agent's"), std::string::npos) << f.rule << ": " << err;
        msqid_ds q;
        ASSERT_EQ(msgctl(queue_id(), IPC_STAT, &q), 0);
        EXPECT_EQ(q.msg_qnum, 1u) << f.rule << ": only the planted message";
    }
}

TEST_F(ValueChange, PeriodicSettingsFromTheAcsHoldAtOnce)
{
    world.periodic(1, 3600);
    // A reference time 4 seconds off the default phase of an 8-second
    // interval (2001-01-01T00:00:00Z is a multiple of 8).
    long long ref = time(nullptr) + 40;
    ref += (4 - ref % 8 + 8) % 8;
    char text[32];
    time_t t = static_cast<time_t>(ref);
    strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%S", gmtime(&t));
    acs.set_script(1, {"<cwmp:SetParameterValues><ParameterList "
                       "SOAP-ENC:arrayType=\"cwmp:ParameterValueStruct[3]\">"
                       "<ParameterValueStruct><Name>" +
                       MS +
                       "PeriodicInformInterval</Name><Value xsi:type=\"xsd:unsignedInt\">8"
                       "</Value></ParameterValueStruct><ParameterValueStruct><Name>" +
                       MS + "PeriodicInformTime</Name><Value xsi:type=\"xsd:dateTime\">" + text +
                       "</Value></ParameterValueStruct><ParameterValueStruct><Name>" + MS +
                       "PeriodicInformEnable</Name><Value xsi:type=\"xsd:boolean\">1</Value>"
                       "</ParameterValueStruct></ParameterList><ParameterKey>p</ParameterKey>"
                       "</cwmp:SetParameterValues>"});
    start();
    pid_t pid = world.pid;
    auto first = session(1);
    ASSERT_EQ(first.rpcs.size(), 1u) << trace();
    EXPECT_EQ(first.rpcs[0].response_method, "SetParameterValuesResponse");
    EXPECT_NE(first.rpcs[0].envelope.find("<Status>0</Status>"), std::string::npos)
        << first.rpcs[0].envelope;

    // Two periodic sessions 8 seconds apart in the phase of the new time,
    // without a restart.
    ASSERT_TRUE(acs.wait_sessions(3, 40s, true)) << trace();
    auto s = acs.sessions();
    for (size_t i = 1; i < 3; i++) {
        EXPECT_TRUE(s[i].has_event("2 PERIODIC")) << trace();
        EXPECT_FALSE(s[i].has_event("1 BOOT")) << trace();
        double at = acs_started + session_start(s[i]);
        double phase = std::fmod(at - double(ref) + 8000.0, 8.0);
        EXPECT_TRUE(phase < 2.5 || phase > 7.5) << "phase " << phase << "\n" << trace();
    }
    double gap = session_start(s[2]) - session_start(s[1]);
    EXPECT_GT(gap, 6.0) << trace();
    EXPECT_LT(gap, 10.0) << trace();
    EXPECT_EQ(world.pid, pid);
    EXPECT_TRUE(world.alive());

    // After a restart the schedule keeps the phase of the time the ACS set.
    world.stop();
    size_t before = acs.session_count();
    start();
    const acs_sim::session_record *boot = nullptr, *periodic = nullptr;
    ASSERT_TRUE(eventually(
        [&] {
            s = acs.sessions();
            boot = periodic = nullptr;
            for (size_t i = before; i < s.size(); i++) {
                if (!boot && s[i].has_event("1 BOOT"))
                    boot = &s[i];
                else if (boot && !periodic && s[i].completed && s[i].has_event("2 PERIODIC"))
                    periodic = &s[i];
            }
            return periodic != nullptr;
        },
        40s))
        << trace();
    double at = acs_started + session_start(*periodic);
    double phase = std::fmod(at - double(ref) + 8000.0, 8.0);
    EXPECT_TRUE(phase < 2.5 || phase > 7.5) << "phase " << phase << "\n" << trace();
    EXPECT_TRUE(world.alive());
}

} // namespace
