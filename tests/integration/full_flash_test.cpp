// Full and failing flash with the real agent: a configuration directory or
// a store on a small tmpfs filled to the last byte or mounted read-only.
#include "agent_fixture.h"
#include "cwmp_rpc.h"
#include "transfer_rpc.h"

#include <acs_sim.h>
#include <tavel.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>

using namespace std::chrono_literals;

namespace
{

const std::string IGD = "InternetGatewayDevice.";
const std::string CODE = IGD + "DeviceInfo.ProvisioningCode";
const std::string ISP = IGD + "UserInterface.ISPName"; // notification 0 by default

// A small tmpfs, unmounted at the end of the test.
struct SmallFs {
    explicit SmallFs(const std::string &at, const char *size = "size=256k") : path(at)
    {
        mounted = mount("tmpfs", path.c_str(), "tmpfs", 0, size) == 0;
        if (!mounted)
            why = strerror(errno);
    }
    ~SmallFs()
    {
        if (mounted)
            umount2(path.c_str(), MNT_DETACH);
    }
    SmallFs(const SmallFs &) = delete;
    SmallFs &operator=(const SmallFs &) = delete;
    // Fills it to the last byte; true when not one more byte fits.
    bool fill() const
    {
        int fd = open((path + "fill").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (fd < 0)
            return false;
        std::string block(4096, 'f');
        for (size_t size = block.size(); size > 0; size /= 2)
            while (write(fd, block.data(), size) == ssize_t(size)) {
            }
        close(fd);
        int probe = open((path + "probe").c_str(), O_WRONLY | O_CREAT, 0644);
        bool full = probe >= 0 && write(probe, "x", 1) == -1;
        if (probe >= 0)
            close(probe);
        unlink((path + "probe").c_str());
        return full;
    }
    bool read_only() const
    {
        return mount(nullptr, path.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0;
    }
    std::string path;
    bool mounted = false;
    std::string why;
};

void put_factory(AgentWorld &world, const std::string &url)
{
    std::string factory = world.store + "factory/";
    mkdir(factory.c_str(), 0700);
    write_file(factory + "00300005", url + std::string(1, '\0'));
    write_file(factory + "00300020", std::string(2, '\0'));
    int32_t iv = 3600;
    write_file(factory + "00300021", std::string(reinterpret_cast<const char *>(&iv), 4));
}

std::string spa_active(const std::string &name)
{
    return "<cwmp:SetParameterAttributes><ParameterList "
           "SOAP-ENC:arrayType=\"cwmp:SetParameterAttributesStruct[1]\"><"
           "SetParameterAttributesStruct><Name>" +
           name +
           "</Name><NotificationChange>1</NotificationChange><Notification>2</"
           "Notification><AccessListChange>0</AccessListChange><AccessList "
           "SOAP-ENC:arrayType=\"xsd:string[0]\"></AccessList></"
           "SetParameterAttributesStruct></ParameterList></cwmp:SetParameterAttributes>";
}

std::string gpa(const std::string &name)
{
    return "<cwmp:GetParameterAttributes><ParameterNames "
           "SOAP-ENC:arrayType=\"xsd:string[1]\"><string>" +
           name + "</string></ParameterNames></cwmp:GetParameterAttributes>";
}

std::string notification_of(const acs_sim::rpc_result &r)
{
    size_t p = r.envelope.find("<Notification>");
    if (p == std::string::npos)
        return "none";
    p += 14;
    return r.envelope.substr(p, r.envelope.find('<', p) - p);
}

// A FactoryReset while the configuration directory is full (fr.conf and
// attri.conf can't be rewritten): the device still restarts from its
// factory settings, says so with "0 BOOTSTRAP" and its attributes are back
// at their defaults; what could not be written is logged.
TEST(FullFlash, FactoryResetOnAFullConfigurationDirectoryBootstrapsWithDefaults)
{
    acs_sim::options opt;
    acs_sim::acs acs;
    ASSERT_GT(acs.start(opt), 0);
    AgentWorld world;
    SmallFs fs(world.dir.sub("small"));
    if (!fs.mounted)
        GTEST_SKIP() << "a tmpfs can't be mounted here (" << fs.why << ")";
    std::string cmd = "cp -r '" + world.conf + ".' '" + fs.path + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
    world.conf = fs.path;
    world.point_at(acs.url());
    world.periodic(0, 3600);
    world.set_text(0x600005, "old-setting");
    put_factory(world, acs.url());
    acs.set_script(1, {spa_active(ISP), gpa(ISP)});
    acs.set_script(2, {"<cwmp:FactoryReset/>"});
    acs.set_script(3, {gpa(ISP), gpv({CODE})});

    world.start({"-L", "4", "-M", "2"});
    ASSERT_TRUE(acs.wait_sessions(1, 30s, true)) << world.output();
    world.stop();
    auto s = acs.sessions();
    ASSERT_EQ(s[0].rpcs.size(), 2u);
    ASSERT_EQ(notification_of(s[0].rpcs[1]), "2") << "the attribute was set";
    ASSERT_TRUE(fs.fill());

    world.start({"-L", "4", "-M", "2"});
    ASSERT_TRUE(acs.wait_sessions(3, 30s, true)) << world.output();
    s = acs.sessions();
    ASSERT_GE(s.size(), 3u);
    ASSERT_EQ(s[1].rpcs.size(), 1u);
    EXPECT_EQ(s[1].rpcs[0].response_method, "FactoryResetResponse");
    EXPECT_TRUE(s[2].has_event("0 BOOTSTRAP")) << "the reset is reported";
    EXPECT_TRUE(s[2].has_event("1 BOOT"));
    ASSERT_EQ(s[2].rpcs.size(), 2u);
    EXPECT_EQ(notification_of(s[2].rpcs[0]), "0") << "attributes back at their defaults";
    ASSERT_EQ(s[2].rpcs[1].values.size(), 1u);
    EXPECT_EQ(s[2].rpcs[1].values[0].value, "") << "factory settings";
    EXPECT_EQ(world.get_text(0x600005), "");
    EXPECT_NE(world.output().find("fr.conf"), std::string::npos)
        << "what could not be written is logged";
    EXPECT_TRUE(world.alive());
}

// First start on a store that can't take a write (full, or mounted
// read-only): the agent starts, informs "0 BOOTSTRAP" and "1 BOOT", holds
// its sessions and keeps running, logging what it could not write.
TEST(FullFlash, FirstStartOnAStoreThatTakesNoWriteInformsBootstrap)
{
    for (const char *how : {"read-only", "full"}) {
        SCOPED_TRACE(how);
        acs_sim::options opt;
        acs_sim::acs acs;
        ASSERT_GT(acs.start(opt), 0);
        AgentWorld world;
        SmallFs fs(world.store);
        if (!fs.mounted)
            GTEST_SKIP() << "a tmpfs can't be mounted here (" << fs.why << ")";
        world.point_at(acs.url());
        world.periodic(0, 3600);
        ASSERT_TRUE(std::string(how) == "full" ? fs.fill() : fs.read_only());
        acs.set_script(1, {gpv({CODE}), spv({{CODE, "xsd:string", "kept-nowhere"}}, "k")});
        world.start({"-L", "4", "-M", "2"});
        ASSERT_TRUE(acs.wait_sessions(1, 30s, true)) << world.output();
        auto s = acs.sessions();
        EXPECT_TRUE(s[0].has_event("0 BOOTSTRAP"));
        EXPECT_TRUE(s[0].has_event("1 BOOT"));
        ASSERT_EQ(s[0].rpcs.size(), 2u);
        EXPECT_EQ(s[0].rpcs[0].response_method, "GetParameterValuesResponse");
        EXPECT_EQ(s[0].rpcs[1].fault_code, 9002) << "nothing can be stored: said so";
        EXPECT_TRUE(world.alive()) << world.output();
        EXPECT_NE(world.output().find("install"), std::string::npos)
            << "the mark that could not be written is logged\n"
            << world.output();
        world.stop();
    }
}

// Every CommandKey of a GetAllQueuedTransfers answer, in order.
std::vector<std::string> queued_keys(const std::string &envelope)
{
    std::vector<std::string> keys;
    size_t p = 0;
    while ((p = envelope.find("<CommandKey>", p)) != std::string::npos) {
        p += 12;
        keys.push_back(envelope.substr(p, envelope.find('<', p) - p));
    }
    return keys;
}

// The transfer state record can't be read for a moment (EIO) while a second
// Download is asked for: the state that can't be read is not taken for an
// empty one. The second Download is refused with 9002 and the first
// (answered with Status 1 earlier) stays queued once the record reads again.
TEST(FullFlash, TransferStateThatCantBeReadIsNeverOverwritten)
{
    acs_sim::options opt;
    acs_sim::acs acs;
    ASSERT_GT(acs.start(opt), 0);
    AgentWorld world;
    world.point_at(acs.url());
    world.periodic(0, 3600);
    const std::string gate = world.dir.path() + "eio";
    const std::string fw = "1 Firmware Upgrade Image";
    const std::string never = "http://127.0.0.1:1/fw.bin"; // never fetched: due in an hour
    auto schedule = [](int s) {
        return "<cwmp:ScheduleInform><DelaySeconds>" + std::to_string(s) +
               "</DelaySeconds><CommandKey>next</CommandKey></cwmp:ScheduleInform>";
    };
    acs.set_script(1, {download("first", fw, never, 1000, 3600), schedule(1)});
    acs.set_script(2, {download("second", fw, never, 1000, 3600), schedule(1)});
    acs.set_script(3, {"<cwmp:GetAllQueuedTransfers></cwmp:GetAllQueuedTransfers>"});
    // The record fails from the second Inform to the third.
    acs.set_inform_hook([&](int n) {
        if (n == 2)
            write_file(gate, "");
        if (n == 3)
            unlink(gate.c_str());
    });
    world.start({"-L", "4", "-M", "1"},
                {"TAVEL_FAIL_READ=300110", "TAVEL_FAIL_READ_WHILE=" + gate});
    ASSERT_TRUE(acs.wait_sessions(3, 30s, true)) << world.log();
    auto s = acs.sessions();
    ASSERT_EQ(s[0].rpcs.size(), 2u);
    EXPECT_EQ(s[0].rpcs[0].response_method, "DownloadResponse") << s[0].rpcs[0].envelope;
    ASSERT_EQ(s[1].rpcs.size(), 2u);
    EXPECT_EQ(s[1].rpcs[0].fault_code, 9002) << s[1].rpcs[0].envelope;
    ASSERT_EQ(s[2].rpcs.size(), 1u);
    EXPECT_EQ(queued_keys(s[2].rpcs[0].envelope), std::vector<std::string>{"first"})
        << s[2].rpcs[0].envelope;
    EXPECT_NE(world.log().find("can't be read"), std::string::npos);
    EXPECT_TRUE(world.alive());
}

int store_records(AgentWorld &world)
{
    setenv("TAVEL_DIR", world.store.c_str(), 1);
    int h = open_tavel(0, 0);
    int n = list_tavel(h, nullptr, nullptr);
    close_tavel(h);
    return n;
}

// An ACS adds a voice profile with a line, sets its values and deletes it
// again, forty times: deleting an instance removes its records (its
// nested tables' lists too), so the store stays as it was after the first
// cycle, within a few records, however many cycles follow.
TEST(FullFlash, InstancesAddedSetAndDeletedLeaveNoRecordsBehind)
{
    acs_sim::options opt;
    acs_sim::acs acs;
    ASSERT_GT(acs.start(opt), 0);
    AgentWorld world;
    world.point_at(acs.url());
    world.periodic(0, 3600);
    const std::string table = IGD + "Services.VoiceService.1.VoiceProfile.";
    auto cycle = [&](int n, std::vector<std::string> &script) {
        std::string inst = table + std::to_string(n) + ".";
        script.push_back("<cwmp:AddObject><ObjectName>" + table +
                         "</ObjectName><ParameterKey>a</ParameterKey></cwmp:AddObject>");
        script.push_back(spv({{inst + "Name", "xsd:string", "profile " + std::to_string(n)},
                              {inst + "Region", "xsd:string", "DE"},
                              {inst + "DigitMap", "xsd:string", "[0-9]x."}},
                             "s" + std::to_string(n)));
        script.push_back("<cwmp:AddObject><ObjectName>" + inst +
                         "Line.</ObjectName><ParameterKey>l</ParameterKey></cwmp:AddObject>");
        script.push_back("<cwmp:DeleteObject><ObjectName>" + inst +
                         "</ObjectName><ParameterKey>d</ParameterKey></cwmp:DeleteObject>");
    };
    // The product holds profile 1: the new ones are 2, 3, ...
    std::vector<std::string> first, rest;
    cycle(2, first);
    first.push_back("<cwmp:ScheduleInform><DelaySeconds>0</DelaySeconds><CommandKey>n</"
                    "CommandKey></cwmp:ScheduleInform>");
    for (int n = 3; n <= 41; n++)
        cycle(n, rest);
    acs.set_script(1, first);
    acs.set_script(2, rest);
    int after_one = -1;
    acs.set_inform_hook([&](int n) {
        if (n == 2)
            after_one = store_records(world);
    });
    world.start();
    ASSERT_TRUE(acs.wait_sessions(2, 60s, true)) << world.log();
    auto s = acs.sessions();
    ASSERT_EQ(s[1].rpcs.size(), rest.size());
    for (auto &r : s[1].rpcs)
        ASSERT_NE(r.response_method, "Fault") << r.request_body << "\n" << r.envelope;
    EXPECT_EQ(s[1].rpcs.back().response_method, "DeleteObjectResponse");
    world.stop();
    ASSERT_GT(after_one, 0);
    int after_forty = store_records(world);
    EXPECT_LE(after_forty, after_one + 3) << "after one cycle " << after_one;
    // Nothing of a deleted profile is read back: its values are gone.
    acs.set_script(3, {gpv({table + "1.Name"}),
                       "<cwmp:GetParameterNames><ParameterPath>" + table +
                           "</ParameterPath><NextLevel>1</NextLevel></cwmp:GetParameterNames>"});
    world.start();
    ASSERT_TRUE(acs.wait_sessions(3, 30s, true)) << world.log();
    s = acs.sessions();
    ASSERT_EQ(s[2].rpcs.size(), 2u);
    EXPECT_EQ(s[2].rpcs[0].response_method, "GetParameterValuesResponse");
    EXPECT_EQ(s[2].rpcs[1].envelope.find(table + "2."), std::string::npos) << s[2].rpcs[1].envelope;
}

// Where the host device library stores a value first: its name's FNV-1a
// hash in the generic records' range.
unsigned home_record(const std::string &name)
{
    unsigned h = 0x811c9dc5u;
    for (unsigned char c : name) {
        h ^= c;
        h *= 0x01000193u;
    }
    return 0x10000000u | (h & 0x0fffffffu);
}

// A value stored past a record of a deleted instance (both names start at
// the same place) is still read back after the deletion removed that
// record: it moves up into the place that became free.
TEST(FullFlash, ValueStoredPastARemovedRecordIsStillFound)
{
    acs_sim::options opt;
    acs_sim::acs acs;
    ASSERT_GT(acs.start(opt), 0);
    AgentWorld world;
    world.point_at(acs.url());
    world.periodic(0, 3600);
    const std::string table = IGD + "Services.VoiceService.1.VoiceProfile.";
    const std::string isp = IGD + "UserInterface.ISPName";
    // A record of profile 2 (not yet made) where ISPName would go first.
    std::string rec = table + "2.Region" + std::string(1, '\0') + "x" + std::string(1, '\0');
    setenv("TAVEL_DIR", world.store.c_str(), 1);
    int h = open_tavel(0, 0);
    ASSERT_EQ(write_tavel(h, home_record(isp), rec.data(), int(rec.size()), 0), 0);
    close_tavel(h);
    acs.set_script(1, {spv({{isp, "xsd:string", "kept"}}),
                       "<cwmp:AddObject><ObjectName>" + table +
                           "</ObjectName><ParameterKey></ParameterKey></cwmp:AddObject>",
                       "<cwmp:DeleteObject><ObjectName>" + table +
                           "2.</ObjectName><ParameterKey></ParameterKey></cwmp:DeleteObject>",
                       gpv({isp})});
    world.start();
    ASSERT_TRUE(acs.wait_sessions(1, 30s, true)) << world.log();
    auto s = acs.sessions();
    ASSERT_EQ(s[0].rpcs.size(), 4u);
    EXPECT_EQ(s[0].rpcs[1].response_method, "AddObjectResponse") << s[0].rpcs[1].envelope;
    EXPECT_EQ(s[0].rpcs[2].response_method, "DeleteObjectResponse") << s[0].rpcs[2].envelope;
    ASSERT_EQ(s[0].rpcs[3].values.size(), 1u);
    EXPECT_EQ(s[0].rpcs[3].values[0].value, "kept");
    EXPECT_EQ(world.get_text(home_record(isp)), isp) << "moved into the first place";
}

} // namespace
