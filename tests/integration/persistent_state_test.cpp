// Persistent state against what a gateway meets in the field: damaged files
// at start, a factory reset, a power cut in the middle of DeleteObject, a
// configuration that switches the data model, kills at random moments and a
// full configuration partition. The real agent, the test ACS and the host
// device library; every start must lead to a session.
#include "agent_fixture.h"
#include "command_queue.h"
#include "file_server.h"
#include "transfer_rpc.h"

#include <acs_sim.h>
#include <dev_image.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <random>
#include <sys/mount.h>
#include <sys/stat.h>

using namespace std::chrono_literals;

namespace
{

const std::string IGD = "InternetGatewayDevice.";
const std::string WIPC = IGD + "WANDevice.1.WANConnectionDevice.1.WANIPConnection.";
// Store record listing the instances of WIPC.
const unsigned WIPC_LIST = 0x631100;

std::string be32(uint32_t v)
{
    v = htonl(v);
    return std::string(reinterpret_cast<const char *>(&v), 4);
}

// One attri.conf record: path[260], notification, access list[68].
std::string attri_record(const std::string &path, int noti)
{
    std::string r(332, '\0');
    memcpy(&r[0], path.data(), std::min<size_t>(path.size(), 259));
    uint32_t v = htonl(static_cast<uint32_t>(noti));
    memcpy(&r[260], &v, 4);
    return r;
}

// The paths of a sound attri.conf; fails the test on a damaged one.
std::vector<std::string> attri_paths(const std::string &bytes)
{
    std::vector<std::string> out;
    EXPECT_GE(bytes.size(), 4u);
    if (bytes.size() < 4)
        return out;
    uint32_t n;
    memcpy(&n, bytes.data(), 4);
    n = ntohl(n);
    EXPECT_EQ(bytes.size(), 4 + 332 * size_t(n)) << "attri.conf is whole";
    for (size_t i = 0; i < n && 4 + 332 * (i + 1) <= bytes.size(); i++)
        out.emplace_back(bytes.c_str() + 4 + 332 * i);
    return out;
}

std::string task_record(const std::string &name)
{
    std::string r(268, '\0');
    memcpy(&r[0], name.data(), name.size());
    return r;
}

std::string spa(const std::string &name, int noti)
{
    return "<cwmp:SetParameterAttributes><ParameterList "
           "SOAP-ENC:arrayType=\"cwmp:SetParameterAttributesStruct[1]\">"
           "<SetParameterAttributesStruct><Name>" +
           name + "</Name><NotificationChange>1</NotificationChange><Notification>" +
           std::to_string(noti) +
           "</Notification><AccessListChange>0</AccessListChange><AccessList/>"
           "</SetParameterAttributesStruct></ParameterList></cwmp:SetParameterAttributes>";
}

std::string gpa(const std::string &name)
{
    return "<cwmp:GetParameterAttributes><ParameterNames SOAP-ENC:arrayType=\"xsd:string[1]\">"
           "<string>" +
           name + "</string></ParameterNames></cwmp:GetParameterAttributes>";
}

std::string gpn(const std::string &path)
{
    return "<cwmp:GetParameterNames><ParameterPath>" + path +
           "</ParameterPath><NextLevel>true</NextLevel></cwmp:GetParameterNames>";
}

std::string summary(const std::vector<acs_sim::session_record> &ss)
{
    std::string out;
    for (auto &r : ss) {
        out += "session " + std::to_string(r.number) + " (" + r.end_reason + "):";
        for (auto &e : r.events)
            out += " [" + e.code + "]";
        for (auto &x : r.rpcs)
            out += " " + x.request_method + "->" + x.response_method +
                   (x.fault_code ? " " + std::to_string(x.fault_code) : "");
        out += "\n";
    }
    return out;
}

bool names_contain(const acs_sim::rpc_result &r, const std::string &name)
{
    return std::find(r.names.begin(), r.names.end(), name) != r.names.end() ||
           r.envelope.find("<Name>" + name + "</Name>") != std::string::npos;
}

void set_list(AgentWorld &w, unsigned id, std::vector<int> nums)
{
    setenv("TAVEL_DIR", w.store.c_str(), 1);
    int h = open_tavel(0, 0);
    write_tavel(h, id, nums.data(), int(nums.size() * 4), 0);
    close_tavel(h);
}

std::vector<int> get_list(AgentWorld &w, unsigned id)
{
    setenv("TAVEL_DIR", w.store.c_str(), 1);
    int h = open_tavel(0, 0);
    int nums[64];
    int n = read_tavel(h, id, nums, sizeof(nums), 0);
    close_tavel(h);
    if (n < 0)
        return {1}; // no list: the device's one default instance
    return std::vector<int>(nums, nums + n / 4);
}

// Temporary files of the store left behind by writers.
size_t store_temporaries(const std::string &store)
{
    size_t n = 0;
    if (DIR *d = opendir(store.c_str())) {
        while (dirent *e = readdir(d))
            n += strncmp(e->d_name, ".tmp.", 5) == 0;
        closedir(d);
    }
    return n;
}

struct PersistentState : ::testing::Test {
    void SetUp() override
    {
        ASSERT_GT(acs.start(opt), 0) << acs.last_error();
        world.point_at(acs.url());
        world.periodic(0, 3600);
    }
    std::vector<acs_sim::session_record> wait(size_t n, std::chrono::milliseconds limit = 40s)
    {
        bool ok = acs.wait_sessions(n, limit);
        auto s = acs.sessions();
        EXPECT_TRUE(ok) << summary(s) << world.output() << world.log();
        return s;
    }
    acs_sim::options opt;
    acs_sim::acs acs;
    AgentWorld world;
};

// Each damaged file: the start succeeds, a session follows, and the log says
// what was dropped.
TEST(PersistentStateStart, DamagedFilesAreDroppedAndLoggedAndTheAgentIsManaged)
{
    std::string random;
    for (int i = 0; i < 1500; i++)
        random += static_cast<char>((i * 167 + 13) % 251);
    std::string stun_lines;
    for (int i = 0; i < 20; i++)
        stun_lines += "1\n";
    struct {
        const char *what;
        const char *file;
        std::string content;
        const char *logged;
    } cases[] = {
        {"attri.conf empty", "attri.conf", "", "attri.conf damaged"},
        {"attri.conf short", "attri.conf", std::string("\0\x01", 2), "attri.conf damaged"},
        {"attri.conf count beyond its records", "attri.conf",
         be32(3) + attri_record(IGD + "DeviceInfo.ProvisioningCode", 2), "attri.conf damaged"},
        {"attri.conf negative count", "attri.conf",
         be32(0xffffffff) + attri_record(IGD + "DeviceInfo.ProvisioningCode", 2),
         "attri.conf damaged"},
        {"attri.conf unknown name", "attri.conf",
         be32(2) + attri_record(IGD + "NoSuchObject.Param", 2) +
             attri_record(IGD + "DeviceInfo.ProvisioningCode", 2),
         "(InternetGatewayDevice.NoSuchObject.Param) dropped: no such parameter"},
        {"attri.conf deleted instance", "attri.conf", be32(1) + attri_record(WIPC + "7.Enable", 2),
         "("
         "InternetGatewayDevice.WANDevice.1.WANConnectionDevice.1.WANIPConnection.7.Enable) "
         "dropped: no such parameter"},
        {"attri.conf random bytes", "attri.conf", random, "attri.conf damaged"},
        {"task list garbage", "tasklist_conf.conf", random, "tasklist_conf.conf damaged"},
        {"task list short", "tasklist_conf.conf", std::string("\0\0", 2),
         "tasklist_conf.conf damaged"},
        {"task list huge count", "tasklist_conf.conf", be32(0x7fffffff) + task_record("dev_reboot"),
         "tasklist_conf.conf damaged"},
        {"agent.conf random bytes", "agent.conf", random, "agent.conf damaged"},
        {"fr.conf random bytes", "fr.conf", random, "fr.conf damaged"},
        {"stun.conf too many lines", "stun.conf", stun_lines, "stun.conf damaged"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        acs_sim::options opt;
        acs_sim::acs acs;
        ASSERT_GT(acs.start(opt), 0) << acs.last_error();
        AgentWorld world;
        world.point_at(acs.url());
        world.periodic(0, 3600);
        write_file(world.conf + c.file, c.content);
        acs.set_script(1, {gpa(IGD + "DeviceInfo.ProvisioningCode")});
        world.start();
        ASSERT_TRUE(acs.wait_sessions(1, 40s)) << world.output() << world.log();
        auto s = acs.sessions();
        ASSERT_EQ(s[0].rpcs.size(), 1u) << summary(s);
        EXPECT_EQ(s[0].rpcs[0].response_method, "GetParameterAttributesResponse");
        EXPECT_TRUE(world.alive()) << world.status << world.output();
        EXPECT_NE(world.log().find(c.logged), std::string::npos) << world.log();
        if (std::string(c.file) == "attri.conf") {
            auto paths = attri_paths(read_file(world.conf + "attri.conf"));
            for (auto &p : paths)
                EXPECT_EQ(p, IGD + "DeviceInfo.ProvisioningCode") << "only what the tree has";
        }
    }
}

// A factory reset restores the defaults, attributes too: an attribute set on
// an instance the reset removes can't keep the agent from starting.
TEST_F(PersistentState, FactoryResetClearsAttributesOfAnInstanceItRemoves)
{
    set_list(world, WIPC_LIST, {1});
    // The factory records the reset restores: the ACS and no periodic inform.
    std::string factory = world.dir.sub("factory");
    write_file(factory + "00300005", acs.url() + std::string(1, '\0'));
    uint16_t off = 0;
    write_file(factory + "00300020", std::string(reinterpret_cast<const char *>(&off), 2));
    acs.set_script(1, {acs_sim::rpc_from_line("AddObject " + WIPC + " k1"),
                       spa(WIPC + "2.Enable", 2), "<cwmp:FactoryReset/>"});
    acs.set_script(2, {gpn(WIPC), gpa(WIPC + "1.Enable")});
    world.start({"-L", "4", "-M", "1"}, {"ORVANE_FACTORY_DIR=" + factory});
    auto s = wait(2, 60s);
    ASSERT_GE(s.size(), 2u);
    ASSERT_EQ(s[0].rpcs.size(), 3u) << summary(s);
    ASSERT_EQ(s[0].rpcs[0].response_method, "AddObjectResponse") << s[0].rpcs[0].envelope;
    ASSERT_NE(s[0].rpcs[0].envelope.find("<InstanceNumber>2</InstanceNumber>"), std::string::npos)
        << s[0].rpcs[0].envelope;
    EXPECT_EQ(s[0].rpcs[1].response_method, "SetParameterAttributesResponse");
    EXPECT_EQ(s[0].rpcs[2].response_method, "FactoryResetResponse");

    EXPECT_TRUE(s[1].has_event("0 BOOTSTRAP")) << summary(s);
    ASSERT_EQ(s[1].rpcs.size(), 2u) << summary(s);
    EXPECT_FALSE(names_contain(s[1].rpcs[0], WIPC + "2.")) << "the reset removed it";
    EXPECT_EQ(s[1].rpcs[1].response_method, "GetParameterAttributesResponse");
    EXPECT_TRUE(attri_paths(read_file(world.conf + "attri.conf")).empty());
    EXPECT_TRUE(world.alive()) << world.status;
    EXPECT_EQ(world.log().find("dropped"), std::string::npos) << "nothing left to drop";
}

// A power cut between the removal of an instance's attributes and the
// device's delete: the instance stays with default attributes, and the next
// start is managed (deleting it then works).
TEST_F(PersistentState, DeleteObjectCutBetweenAttributesAndDeviceLeavesAManagedAgent)
{
    set_list(world, WIPC_LIST, {1, 2});
    acs.set_script(1, {spa(WIPC + "2.Enable", 2), spa(WIPC + "1.Enable", 2),
                       acs_sim::rpc_from_line("DeleteObject " + WIPC + "2. kd")});
    acs.set_script(2, {gpa(WIPC + "2.Enable"), gpa(WIPC + "1.Enable"),
                       acs_sim::rpc_from_line("DeleteObject " + WIPC + "2. kd2"), gpn(WIPC)});
    world.start({"-L", "4", "-M", "1"}, {"ORVANE_TEST_KILL_AT=delete-object-attributes-removed"});
    ASSERT_TRUE(eventually([&] { return !world.alive(); }, 40s)) << summary(acs.sessions());
    EXPECT_EQ(world.status, 128 + SIGKILL) << world.output();
    auto paths = attri_paths(read_file(world.conf + "attri.conf"));
    EXPECT_EQ(paths, std::vector<std::string>{WIPC + "1.Enable"})
        << "the instance's attributes went first";
    EXPECT_EQ(get_list(world, WIPC_LIST), (std::vector<int>{1, 2})) << "the device kept it";

    world.start();
    auto s = wait(2);
    ASSERT_GE(s.size(), 2u);
    ASSERT_EQ(s[1].rpcs.size(), 4u) << summary(s);
    EXPECT_NE(s[1].rpcs[0].envelope.find("<Notification>0</Notification>"), std::string::npos)
        << s[1].rpcs[0].envelope;
    EXPECT_NE(s[1].rpcs[1].envelope.find("<Notification>2</Notification>"), std::string::npos)
        << s[1].rpcs[1].envelope;
    EXPECT_EQ(s[1].rpcs[2].response_method, "DeleteObjectResponse") << s[1].rpcs[2].envelope;
    EXPECT_FALSE(names_contain(s[1].rpcs[3], WIPC + "2."));
    EXPECT_TRUE(world.alive());
}

// A configuration file that switches the device to the other data model:
// attributes of the old model name nothing in the new one.
TEST_F(PersistentState, ConfigurationDownloadSwitchingTheDataModel)
{
    TempDir fdir;
    FileServer files{fdir};
    ASSERT_TRUE(files.up()) << files.error_log();
    // The configuration: every record of the store, with the TR-181 switch on.
    setenv("TAVEL_DIR", world.store.c_str(), 1);
    std::vector<unsigned> ids;
    int h = open_tavel(0, 0);
    list_tavel(
        h, [](unsigned id, void *arg) { static_cast<std::vector<unsigned> *>(arg)->push_back(id); },
        &ids);
    std::string cfg = "QDCF\n";
    size_t records = 0;
    auto line = [&](unsigned id, const std::string &rec) {
        records++;
        char head[16];
        snprintf(head, sizeof(head), "%08x ", id);
        cfg += head;
        for (unsigned char c : rec) {
            snprintf(head, sizeof(head), "%02x", c);
            cfg += head;
        }
        cfg += "\n";
    };
    for (unsigned id : ids) {
        if (id == 0x30000a || (id >= 0x300031 && id <= 0x3001ff))
            continue;
        std::string rec(65536, '\0');
        int n = read_tavel(h, id, rec.data(), static_cast<int>(rec.size()), 0);
        rec.resize(n < 0 ? 0 : static_cast<size_t>(n));
        line(id, rec);
    }
    close_tavel(h);
    int32_t one = 1;
    line(0x30000a, std::string(reinterpret_cast<const char *>(&one), 4));
    // the end line a whole configuration file carries: count and CRC-32
    char end[48];
    snprintf(end, sizeof(end), "END %zu %08x\n", records,
             static_cast<unsigned>(
                 dev_crc32(reinterpret_cast<const unsigned char *>(cfg.data()), cfg.size())));
    cfg += end;
    files.put("pub/cfg.bin", cfg);

    acs.set_script(1, {spa(IGD + "DeviceInfo.SoftwareVersion", 1),
                       download("cfg-181", "3 Vendor Configuration File", files.url("pub/cfg.bin"),
                                cfg.size())});
    acs.set_script(0, {gpa("Device.DeviceInfo.ProvisioningCode")});
    // The first ended session whose Inform speaks TR-181.
    auto tr181_session = [&]() -> int {
        auto s = acs.sessions();
        for (size_t i = 0; i < s.size(); i++)
            for (auto &p : s[i].parameters)
                if (s[i].ended && p.name.rfind("Device.", 0) == 0)
                    return int(i);
        return -1;
    };
    world.start();
    ASSERT_TRUE(eventually([&] { return tr181_session() >= 0; }, 90s))
        << summary(acs.sessions()) << world.log();
    auto s = acs.sessions();
    const auto &r = s[size_t(tr181_session())];
    ASSERT_EQ(r.rpcs.size(), 1u) << summary(s);
    EXPECT_EQ(r.rpcs[0].response_method, "GetParameterAttributesResponse") << r.rpcs[0].envelope;
    EXPECT_NE(world.log().find("(InternetGatewayDevice.DeviceInfo.SoftwareVersion) dropped"),
              std::string::npos)
        << world.log();
    EXPECT_TRUE(attri_paths(read_file(world.conf + "attri.conf")).empty());
    EXPECT_TRUE(world.alive()) << world.status;
}

// Kills at random moments of sessions that add, change and delete
// attributes and instances: every start leads to a session, and the files
// are sound at the end.
TEST_F(PersistentState, KilledAtRandomMomentsEveryStartIsManaged)
{
    set_list(world, WIPC_LIST, {1});
    // Each session: add an instance, set attributes on every instance, then
    // delete the newest instance the store listed when the session began.
    acs.set_inform_hook([&](int n) {
        std::vector<int> now = get_list(world, WIPC_LIST);
        std::vector<std::string> rpcs = {acs_sim::rpc_from_line("AddObject " + WIPC + " ka"),
                                         spa(WIPC, 2), spa(WIPC + "1.Enable", 1)};
        int newest = *std::max_element(now.begin(), now.end());
        if (newest > 1)
            rpcs.push_back(
                acs_sim::rpc_from_line("DeleteObject " + WIPC + std::to_string(newest) + ". kd"));
        rpcs.push_back(spa(WIPC + "1.Enable", 0));
        acs.set_script(n, rpcs);
    });
    std::mt19937 rng(23);
    std::uniform_int_distribution<int> delay_ms(0, 700);
    const int kills = 40;
    for (int i = 1; i <= kills; i++) {
        world.start();
        ASSERT_TRUE(
            eventually([&] { return acs.session_count() >= size_t(i) || !world.alive(); }, 40s))
            << "start " << i;
        ASSERT_TRUE(world.alive())
            << "start " << i << " ended with " << world.status << world.output() << world.log();
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(rng)));
        world.stop();
    }
    world.start();
    ASSERT_TRUE(acs.wait_sessions(kills + 1, 40s)) << summary(acs.sessions());
    ASSERT_TRUE(eventually(
        [&] {
            auto s = acs.sessions();
            return s.size() > size_t(kills) && s[kills].ended;
        },
        40s));
    auto s = acs.sessions();
    EXPECT_FALSE(s[kills].rpcs.empty()) << summary(s);
    for (auto &r : s[kills].rpcs)
        EXPECT_TRUE(r.answered) << r.request_method;
    EXPECT_TRUE(world.alive());
    attri_paths(read_file(world.conf + "attri.conf"));
    EXPECT_EQ(store_temporaries(world.store), 0u) << "the start swept what the kills left";
}

// A full configuration partition: nothing the agent writes at start fits,
// yet it starts, holds a session, and its log can't be set to grow without
// bound.
TEST_F(PersistentState, FullConfigurationDirectory)
{
    std::string mnt = world.dir.sub("small");
    if (mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=128k") != 0)
        GTEST_SKIP() << "a tmpfs can't be mounted here (" << strerror(errno)
                     << "): the full partition is not tested";
    struct Unmount {
        std::string at;
        ~Unmount() { umount2(at.c_str(), MNT_DETACH); }
    } unmount{mnt};
    std::string cmd =
        "cp '" + world.conf + "param.xml' '" + world.conf + "stun.conf' '" + mnt + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
    // Fill it to the last byte.
    int fd = open((mnt + "fill").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    std::string block(4096, 'f');
    for (size_t size = block.size(); size > 0; size /= 2)
        while (write(fd, block.data(), size) == ssize_t(size)) {
        }
    close(fd);
    int probe = open((mnt + "probe").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(probe, 0);
    EXPECT_EQ(write(probe, "x", 1), -1) << "the partition is full";
    close(probe);

    CommandQueue queue{mnt + "param.xml", world.dir.path() + "notify.err"};
    acs.set_script(
        1, {gpa(IGD + "DeviceInfo.ProvisioningCode"), spa(IGD + "DeviceInfo.SoftwareVersion", 1)});
    // The agent's configuration directory is the full one.
    world.conf = mnt;
    world.start({"-L", "4", "-M", "2"}, queue.agent_env());
    bool ok = acs.wait_sessions(1, 40s);
    auto s = acs.sessions();
    EXPECT_TRUE(ok) << world.output();
    ASSERT_FALSE(s.empty()) << world.output();
    ASSERT_EQ(s[0].rpcs.size(), 2u) << summary(s) << world.output();
    EXPECT_EQ(s[0].rpcs[0].response_method, "GetParameterAttributesResponse");
    // Nothing can be stored: the ACS hears so rather than a success.
    EXPECT_EQ(s[0].rpcs[1].fault_code, 9002) << s[0].rpcs[1].envelope;
    EXPECT_TRUE(world.alive()) << world.status << world.output();
    EXPECT_NE(world.output().find("agent.conf"), std::string::npos)
        << "the failed write is logged: " << world.output();
    EXPECT_NE(world.output().find("attri.conf"), std::string::npos) << world.output();

    // The log's size is bounded: a huge one is refused by the tool.
    std::string err;
    EXPECT_EQ(queue.notify({"log", "4", "2", "1000000", "0"}, &err), 2) << err;
    EXPECT_EQ(queue.notify({"log", "4", "2", "64", "0"}, &err), 0) << err;
    queue.remove();
    world.stop();
}

} // namespace
