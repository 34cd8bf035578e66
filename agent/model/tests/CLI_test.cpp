// Value change tracking and the commands of the local command channel,
// applied to a small tree: what gets listed, which events and session
// requests follow, what an Inform takes and what its acknowledgement flushes.
#include "connreq/command_channel.h"
#include "model/CLI.h"
#include "model/CLI_queue.h"
#include "model/TRF_param.h"
#include "model/param_attri.h"
#include "runtime/global_res.h"
#include "runtime/logger.h"
#include "session/event.h"
#include "testdir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <semaphore.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace
{

// The noti values drive the tests: 2 lists a change and asks for a session at once, 1 lists it
// without a session, 0 ignores it, and 7 is deliberately outside that range. PeriodicInformTime
// has no noti and behaves as 0. Objects named "0" are the pattern for instances, so no numbered
// instance exists until one is added.
const std::string MODEL = R"(
<obj name="InternetGatewayDevice" rw="0">
  <obj name="ManagementServer" rw="0">
    <param name="PeriodicInformEnable" type="b" rw="2" dev_func="f" noti="1"/>
    <param name="PeriodicInformInterval" type="u" rw="2" dev_func="f" noti="2"/>
    <param name="PeriodicInformTime" type="d" rw="2" dev_func="f"/>
    <param name="ParameterKey" type="s" rw="0" dev_func="f" noti="2"/>
  </obj>
  <obj name="DeviceInfo" rw="0">
    <param name="Active" type="s" rw="2" dev_func="f" noti="2"/>
    <param name="Passive" type="s" rw="2" dev_func="f" noti="1"/>
    <param name="Off" type="s" rw="2" dev_func="f" noti="0"/>
    <param name="Odd" type="s" rw="2" dev_func="f" noti="7"/>
  </obj>
  <obj name="WANDevice" rw="1" max="4" obj_dev_func="o" obj_instance_func="i">
    <obj name="0" rw="0">
      <obj name="WANConnectionDevice" rw="1" max="16" obj_dev_func="o" obj_instance_func="i">
        <obj name="0" rw="0">
          <param name="Name" type="s" rw="2" dev_func="f" noti="1"/>
        </obj>
      </obj>
    </obj>
  </obj>
</obj>)";

const std::string DI = "InternetGatewayDevice.DeviceInfo.";
// Resolves only after SetUp has added instance 1 of WANDevice. Both prefixes end in a dot, so a
// parameter name or an instance number can be appended directly.
const std::string WCD = "InternetGatewayDevice.WANDevice.1.WANConnectionDevice.";

// The tree, the event list, the changed-name list and SEM_INFORM are process-wide, so each test
// rebuilds them in SetUp and empties them in TearDown; otherwise one test's leftovers would be
// counted by the next.
class ChangedParams : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        def_level = 0;
        tr181 = 0;
        handle = nullptr;
        // The tree build and command 7 use the attribute store: keep it here.
        COPY_FIELD(attri_conf_path, (dir_.path() + "attri.conf").c_str());
        // Must be set before the tree is built. The directory is new, so attri.conf is missing at
        // that point and gets created with a count of 0, which leaves the noti values of the model
        // in force.
        setenv("TAVEL_DIR", dir_.sub("store").c_str(), 1);
        free_object_tree();
        std::string path = dir_.path() + "param.xml";
        write_file(path, "<?xml version=\"1.0\"?>\n<!--Param.xml test model-->\n<TR069>\n<model>" +
                             MODEL +
                             "</model>\n<functions><lib name=\"libdev.so\"/></functions>\n"
                             "</TR069>\n");
        COPY_FIELD(param_conf_path, path.c_str());
        ASSERT_EQ(init_object_tree(), 0);
        // The table WCD points into belongs to this instance, so the commands 6 and 7 tests depend
        // on this step.
        ASSERT_EQ(add_object_tree(1, search_object("InternetGatewayDevice.WANDevice.")), 0);
        ASSERT_EQ(init_event_list(), 0);
        ASSERT_EQ(init_changed_param_name_list(), 0);
        ASSERT_EQ(init_try_time(), 0);
        sem_init(&SEM_INFORM, 0, 0);
    }
    void TearDown() override
    {
        clear_lists();
        free_object_tree();
    }
    // Marks everything as acknowledged, as an InformResponse does.
    static void clear_lists()
    {
        // Order matters: an entry has to be taken, and so marked as reported, before the flush
        // will drop it. A flush alone would keep whatever no Inform had carried yet.
        take_events_for_inform(events_, 64);
        modify_event_list();
        take_changed_params_for_inform(nullptr, 0);
        flush_changed_param_list();
    }
    // The names an Inform would take now (marking them reported).
    static std::vector<std::string> inform_names()
    {
        // The arguments nullptr and 0 mean that no names are held back as fixed entries.
        return take_changed_params_for_inform(nullptr, 0);
    }
    // Returns the posts to SEM_INFORM since the last call and uses them up: sem_trywait fails once
    // the count is 0, so a second call without a new request gives 0.
    static int session_requests()
    {
        int n = 0;
        while (sem_trywait(&SEM_INFORM) == 0)
            n++;
        return n;
    }
    // The pointers handed to val_changed point into names, which is taken by value and not altered
    // afterwards, so they stay valid for the whole call.
    static int changed(std::vector<std::string> names)
    {
        std::vector<const char *> p;
        for (auto &n : names)
            p.push_back(n.c_str());
        return val_changed(p.data(), static_cast<int>(p.size()));
    }
    TempDir dir_;
    static event_record events_[64];
};
event_record ChangedParams::events_[64];

// The result is the highest valid notification among the names, or -1 when one is unknown: Active
// (2) with Off (0) gives 2, and Odd (7) with Passive (1) gives 1. In the sixth case Passive is
// already listed when Missing ends the message, yet no event is raised.
TEST_F(ChangedParams, NotificationDecidesListEventAndResult)
{
    struct {
        std::vector<std::string> names;
        int result;
        std::vector<std::string> listed;
        bool event;
    } cases[] = {
        {{DI + "Active", DI + "Off"}, 2, {DI + "Active"}, true},
        {{DI + "Off"}, 0, {}, false},
        {{DI + "Passive"}, 1, {DI + "Passive"}, true},
        {{DI + "Passive", DI + "Active"}, 2, {DI + "Passive", DI + "Active"}, true},
        // An unknown notification value is skipped, the others still count.
        {{DI + "Odd", DI + "Passive"}, 1, {DI + "Passive"}, true},
        // A name the tree lacks ends the message; earlier names stay handled.
        {{DI + "Passive", DI + "Missing", DI + "Active"}, -1, {DI + "Passive"}, false},
        {{DI + "Missing"}, -1, {}, false},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.names.front() + " ... " + std::to_string(c.names.size()));
        EXPECT_EQ(changed(c.names), c.result);
        EXPECT_EQ(has_event("4 VALUE CHANGE"), c.event ? 1 : 0);
        // Comparing whole vectors also checks the order, which is the order of reporting, and that
        // no name appears twice.
        EXPECT_EQ(inform_names(), c.listed);
        clear_lists();
    }
}

TEST_F(ChangedParams, ListedOnceUntilReportedThenAgain)
{
    // Two reports before the Inform: one node.
    EXPECT_EQ(changed({DI + "Passive"}), 1);
    EXPECT_EQ(changed({DI + "Passive"}), 1);
    EXPECT_EQ(count_changed_params(), 1);
    // A name still waiting to be reported counts as success and adds no second node.
    EXPECT_EQ(add_changed_param((DI + "Passive").c_str()), 0);
    EXPECT_EQ(count_changed_params(), 1);

    // Reported in an Inform; changed again before the acknowledgement.
    EXPECT_EQ(inform_names(), std::vector<std::string>{DI + "Passive"});
    EXPECT_EQ(changed({DI + "Passive"}), 1);
    // One node is the reported one and the other is new. A reported node does not absorb a later
    // change, since the acknowledgement would then drop a change the Inform had not carried.
    EXPECT_EQ(count_changed_params(), 2);

    // An Inform that was never acknowledged: the retry lists the name once.
    EXPECT_EQ(inform_names(), std::vector<std::string>{DI + "Passive"});
    // The retry marked both nodes as reported, so this one acknowledgement removes both.
    flush_changed_param_list();
    EXPECT_EQ(count_changed_params(), 0);

    // Reported, not acknowledged, changed again, acknowledged: the new
    // change waits for the next Inform.
    EXPECT_EQ(changed({DI + "Passive", DI + "Active"}), 2);
    EXPECT_EQ(inform_names(), (std::vector<std::string>{DI + "Passive", DI + "Active"}));
    EXPECT_EQ(changed({DI + "Active"}), 2);
    // The list holds Passive (reported), Active (reported) and Active (new); the flush drops the
    // first two and leaves the third.
    flush_changed_param_list();
    EXPECT_EQ(inform_names(), std::vector<std::string>{DI + "Active"});
}

TEST_F(ChangedParams, FixedEntriesAreSkippedAndStay)
{
    const std::string key = "InternetGatewayDevice.ManagementServer.ParameterKey";
    // ParameterKey has noti 2, so it sets the result to 2 and is listed like any other name; only
    // the take below treats it differently.
    EXPECT_EQ(changed({key, DI + "Passive"}), 2);
    const char *fixed[] = {key.c_str()};
    // A name passed as fixed is neither returned nor marked as reported, which is why the flush
    // leaves exactly that one node.
    EXPECT_EQ(take_changed_params_for_inform(fixed, 1), std::vector<std::string>{DI + "Passive"});
    flush_changed_param_list();
    EXPECT_EQ(count_changed_params(), 1);
}

TEST_F(ChangedParams, Commands)
{
    // The two spaces between the names are intended: a run of blanks counts as one separator.
    EXPECT_EQ(process_mq(("2 " + DI + "Active  " + DI + "Off").c_str()), 0);
    EXPECT_EQ(session_requests(), 1);
    EXPECT_EQ(inform_names(), std::vector<std::string>{DI + "Active"});
    clear_lists();

    // Passive notification records the event and the name but must not start a session by itself.
    EXPECT_EQ(process_mq(("2 " + DI + "Passive").c_str()), 0);
    EXPECT_EQ(session_requests(), 0);
    EXPECT_EQ(has_event("4 VALUE CHANGE"), 1);
    clear_lists();

    EXPECT_EQ(process_mq("1"), 0);
    EXPECT_EQ(has_event("0 BOOTSTRAP"), 1);
    EXPECT_EQ(session_requests(), 1);
    clear_lists();

    EXPECT_EQ(process_mq("4 7"), 0);
    EXPECT_EQ(get_max_try_time(), 7);

    // Interval (active), enable (passive), time (notification 0).
    EXPECT_EQ(process_mq("5 600"), 0);
    EXPECT_EQ(get_g_period_iv(), 600);
    EXPECT_EQ(get_flag_periodtime_change(), 1);
    EXPECT_EQ(session_requests(), 1);
    EXPECT_EQ(process_mq("8 0"), 0);
    EXPECT_EQ(get_g_period_enable(), 0);
    EXPECT_EQ(session_requests(), 0);
    // Command 5 has already set this flag; clearing it proves that command 9 sets it on its own.
    set_flag_periodtime_change(0);
    EXPECT_EQ(process_mq("9 1700000000"), 0);
    EXPECT_EQ(get_g_period_time(), 1700000000u);
    EXPECT_EQ(get_flag_periodtime_change(), 1);
    // PeriodicInformTime is absent because its notification is 0, although command 9 did store the
    // new time.
    EXPECT_EQ(inform_names(), (std::vector<std::string>{
                                  "InternetGatewayDevice.ManagementServer.PeriodicInformInterval",
                                  "InternetGatewayDevice.ManagementServer.PeriodicInformEnable"}));
    clear_lists();

    // The first argument ends up in def_level, the third in log_size and the fourth in log_module.
    EXPECT_EQ(process_mq("3 2 1 40 3"), 0);
    EXPECT_EQ(def_level.load(), 2);
    EXPECT_EQ(log_size.load(), 40);
    EXPECT_EQ(log_module.load(), 3);
    EXPECT_EQ(process_mq("3 2 1 64 3"), 0) << "the default limit itself";
    EXPECT_EQ(log_size.load(), 64);
    // The device may set another limit.
    setenv("ORVANE_LOG_SIZE_MAX", "128", 1);
    EXPECT_EQ(process_mq("3 2 1 128 3"), 0);
    EXPECT_EQ(log_size.load(), 128);
    EXPECT_EQ(process_mq("3 2 1 129 3"), -1);
    // The limit is read from the environment again for later commands, so leaving 128 in place
    // would let the size 65 that RefusedCommandsChangeNothing expects to fail go through.
    unsetenv("ORVANE_LOG_SIZE_MAX");
    set_logger(0, 0, 30, 0);
}

TEST_F(ChangedParams, RefusedCommandsChangeNothing)
{
    // Known starting values, so that a refused "5 0" or "8 2" that still wrote something would
    // show up below.
    set_g_period_iv(300);
    set_g_period_enable(1);
    // Each text breaks a different rule: an unknown command number, no command, a surplus or
    // missing argument, a value out of range, instance number 0, an instance path without its
    // final dot, or an object given where a parameter is needed.
    for (const char *text :
         {"0", "", "  ", "10", "x 1", "1 extra", "2", "3 1 2 3", "4 -1", "5 0", "5 abc", "5 -60",
          "6 InternetGatewayDevice.WANDevice.1.WANConnectionDevice.",
          "6 InternetGatewayDevice.WANDevice. 0", "7 InternetGatewayDevice.WANDevice.1", "8 2",
          "9 -5", "2 InternetGatewayDevice.DeviceInfo.",
          // A log that could fill its partition: beyond the device's limit.
          "3 4 1 1000000 0", "3 4 1 65 0", "3 4 1 -1 0"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(process_mq(text), -1);
    }
    EXPECT_EQ(get_g_period_iv(), 300);
    EXPECT_EQ(get_g_period_enable(), 1);
    EXPECT_EQ(count_events(), 0);
    EXPECT_EQ(count_changed_params(), 0);
    EXPECT_EQ(session_requests(), 0);

    // More than 99 names.
    std::string many = "2";
    for (int i = 0; i < 100; i++)
        many += " a";
    EXPECT_EQ(process_mq(many.c_str()), -1);
    char why[128];
    // The name "a" is not in the tree, so the -1 above could have come from that alone; the reason
    // text shows that it is the count of 100 that gets refused.
    EXPECT_EQ(cli_check_command(many.c_str(), why, sizeof(why)), -1);
    EXPECT_STREQ(why, "command 2 takes 1 to 99 parameter names");
}

TEST_F(ChangedParams, InstancesChangeTheTreeOnly)
{
    // The message chooses the instance numbers, so they need not be consecutive.
    EXPECT_EQ(process_mq(("6 " + WCD + " 3 " + WCD + " 12").c_str()), 0);
    EXPECT_NE(search_param((WCD + "3.Name").c_str()), nullptr);
    EXPECT_NE(search_param((WCD + "12.Name").c_str()), nullptr);
    // The pair that fails stops the message; the earlier ones stay.
    EXPECT_EQ(process_mq(("6 " + WCD + " 5 " + WCD + " 3 " + WCD + " 6").c_str()), -1);
    EXPECT_NE(search_object((WCD + "5.").c_str()), nullptr);
    EXPECT_EQ(search_object((WCD + "6.").c_str()), nullptr);
    // Not a table.
    EXPECT_EQ(process_mq("6 InternetGatewayDevice.DeviceInfo. 2"), -1);
    EXPECT_EQ(search_object("InternetGatewayDevice.DeviceInfo.2."), nullptr);

    // Attribute records of instances 12, 3 and 5.
    for (std::string path : {WCD + "12.Name", WCD + "3.Name", WCD + "5.Name"}) {
        TR_param_attr rec = {};
        COPY_FIELD(rec.name, path.c_str());
        rec.notification = 2;
        // An add appends and ignores the index, so the records stand in the order 12, 3, 5.
        ASSERT_EQ(edit_attri_conf(ATTR_EDIT_ADD, &rec, 0), 0);
    }
    // Removing an instance also removes the attribute records below it, so of the three records
    // only that of instance 5 remains.
    EXPECT_EQ(process_mq(("7 " + WCD + "12. " + WCD + "3.").c_str()), 0);
    int count = 0;
    TR_param_attr *recs = nullptr;
    ASSERT_EQ(read_attr_conf(ATTR_OP_RECORDS, &count, &recs), 0);
    ASSERT_EQ(count, 1);
    EXPECT_EQ(std::string(recs[0].name), WCD + "5.Name");
    free(recs);
    EXPECT_EQ(search_object((WCD + "12.").c_str()), nullptr);
    EXPECT_EQ(search_object((WCD + "3.").c_str()), nullptr);
    EXPECT_NE(search_object((WCD + "5.").c_str()), nullptr);
    // Unknown instance, a fixed object, and a path that stops at a table.
    EXPECT_EQ(process_mq(("7 " + WCD + "9.").c_str()), -1);
    EXPECT_EQ(process_mq("7 InternetGatewayDevice.DeviceInfo."), -1);
    EXPECT_NE(search_object("InternetGatewayDevice.DeviceInfo."), nullptr);
    EXPECT_EQ(process_mq(("7 " + WCD).c_str()), -1);
    EXPECT_NE(search_object(WCD.c_str()), nullptr);
    EXPECT_EQ(session_requests(), 0);
    EXPECT_EQ(count_events(), 0);
}

// A queue under the agent's key that someone else made first: the agent
// replaces it with its own, a sender refuses it; the agent's own queue is
// kept with the commands waiting in it.
class CommandQueueOwner : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        key = dir.path() + "param.xml";
        // ftok needs an existing file, so the file must be there before the first qkey call; its
        // content plays no part.
        write_file(key, "<x/>");
        setenv("ORVANE_MQ_PATH", key.c_str(), 1);
        // System V queues outlive the process that made them, so one left under the same key would
        // distort the test.
        remove_queue();
    }
    void TearDown() override
    {
        remove_queue();
        unsetenv("ORVANE_MQ_PATH");
    }
    key_t qkey() const { return ftok(key.c_str(), CLI_KEY_PROJECT); }
    void remove_queue() const
    {
        int q = msgget(qkey(), 0);
        if (q >= 0)
            msgctl(q, IPC_RMID, nullptr);
    }
    // Makes the queue as uid would (a child process that becomes uid), with
    // mode, holding one planted command; then gives it to owner. Its id.
    int squat(uid_t uid, int mode, uid_t owner) const
    {
        // Computed before the fork because the child, once it has changed its uid, might be unable
        // to reach the file that ftok looks up.
        key_t k = qkey();
        // The uid is changed in a child because a root process that calls setuid cannot return to
        // root, and the test process still needs its rights.
        pid_t pid = fork();
        if (pid == 0) {
            if (uid != geteuid() && setuid(uid) != 0)
                _exit(1);
            // IPC_EXCL makes the child fail if a queue already exists, so the queue under test is
            // certain to have the maker and mode asked for.
            int q = msgget(k, IPC_CREAT | IPC_EXCL | mode);
            if (q < 0 || cli_queue_send(q, "1") != 0)
                _exit(2);
            if (owner != uid) {
                msqid_ds ds;
                if (msgctl(q, IPC_STAT, &ds) != 0)
                    _exit(3);
                // IPC_SET can change the owner uid but not the creator cuid, so a queue given away
                // still shows who made it.
                ds.msg_perm.uid = owner;
                if (msgctl(q, IPC_SET, &ds) != 0)
                    _exit(4);
            }
            // _exit keeps the child from running the exit handlers and flushing the stdio buffers
            // it inherited from the test process.
            _exit(0);
        }
        int st = -1;
        waitpid(pid, &st, 0);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
        return msgget(k, 0);
    }
    static int waiting(int q)
    {
        msqid_ds ds;
        return msgctl(q, IPC_STAT, &ds) == 0 ? int(ds.msg_qnum) : -1;
    }
    TempDir dir;
    std::string key;
};

TEST_F(CommandQueueOwner, ForeignQueuesAreReplacedOrRefused)
{
    const uid_t me = geteuid(), other = 65534;
    // A queue is the agent's own only if creator, owner and mode all fit. In the last case owner
    // and mode are right, and only the creator gives it away.
    struct {
        const char *rule;
        uid_t maker;
        int mode;
        uid_t owner;
    } cases[] = {
        {"our own, open to everyone", me, 0666, me},
        {"our own, readable by the group", me, 0640, me},
        {"made by us, given to another user", me, 0600, other},
        {"made by another user, open to everyone", other, 0666, other},
        {"made by another user, given to us", other, 0600, me},
    };
    for (auto &c : cases) {
        // Becoming another user takes root, so an ordinary user runs only the two cases that
        // differ in mode.
        if ((c.maker != me || c.owner != me) && me != 0) {
            printf("skipped without root: %s\n", c.rule);
            continue;
        }
        int squatted = squat(c.maker, c.mode, c.owner);
        ASSERT_GE(squatted, 0) << c.rule;
        EXPECT_FALSE(cli_queue_is_own(squatted)) << c.rule;
        // Cleared so that the EPERM checked below can only come from this call.
        errno = 0;
        EXPECT_EQ(cli_queue_open(false), -1) << c.rule << ": a sender refuses it";
        EXPECT_EQ(errno, EPERM) << c.rule;
        EXPECT_EQ(cli_notify("1"), -1) << c.rule;

        int q = cli_queue_open(true);
        ASSERT_GE(q, 0) << c.rule;
        EXPECT_NE(q, squatted) << c.rule << ": made anew";
        EXPECT_TRUE(cli_queue_is_own(q)) << c.rule;
        EXPECT_EQ(waiting(q), 0) << c.rule << ": the planted command is gone";
        msqid_ds ds;
        ASSERT_EQ(msgctl(q, IPC_STAT, &ds), 0);
        EXPECT_EQ(ds.msg_perm.mode & 0777, 0600u) << c.rule;
        EXPECT_EQ(ds.msg_perm.uid, me) << c.rule;
        // Since the creator cannot be altered later, this shows that the agent made the queue
        // itself and did not merely adjust the one it found.
        EXPECT_EQ(ds.msg_perm.cuid, me) << c.rule;
        // The senders take the new queue.
        EXPECT_EQ(cli_queue_open(false), q) << c.rule;
        EXPECT_EQ(cli_notify("1"), 0) << c.rule;
        EXPECT_EQ(waiting(q), 1) << c.rule;
        remove_queue();
    }
}

TEST_F(CommandQueueOwner, OwnQueueKeepsItsWaitingCommands)
{
    int q = cli_queue_open(true);
    ASSERT_GE(q, 0);
    ASSERT_EQ(cli_notify("1"), 0);
    ASSERT_EQ(cli_notify("4 3"), 0);
    // The agent restarts: the same queue, the commands still there.
    EXPECT_EQ(cli_queue_open(true), q);
    EXPECT_EQ(waiting(q), 2);
    errno = 0;
    remove_queue();
    // ENOENT, as opposed to EPERM, lets a sender tell an absent queue from one it refuses, and the
    // call does not create a queue.
    EXPECT_EQ(cli_queue_open(false), -1);
    EXPECT_EQ(errno, ENOENT) << "a missing queue stays a missing queue for a sender";
}

} // namespace
