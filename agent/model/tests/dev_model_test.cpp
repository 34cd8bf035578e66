// The starter data model through the real host device library: instance
// enumeration, parameter reads and writes against a temporary store,
// invalid values, tables, the Inform's WAN path, diagnostics and the
// transfer helpers.
#include "model/CLI_queue.h"
#include "model/TRF_param.h"
#include "model/dev_func.h"
#include "runtime/agent_conf.h"
#include "runtime/global_res.h"
#include "runtime/logger.h"
#include "testdir.h"

#include <dev_image.h>

#include <tavel.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cstring>
#include <dlfcn.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <vector>

namespace
{

// The ids spell out the place in the tree: 0x623000 lists the connection devices of WANDevice 3,
// and 0x633200 the IP connections of WANDevice 3, connection device 2. Each record is an array of
// 4-byte instance numbers.
const unsigned WAN_LIST = 0x610000, WCD_LIST_1 = 0x621000, WCD_LIST_3 = 0x623000;
const unsigned WIPC_LIST_32 = 0x633200, LAN_LIST = 0x650000;

// Runs the shipped models against the real device library. The library is opened once for the
// suite, while every test starts with an empty store and no tree. load() builds the tree from the
// model file and the store together, so calling it a second time within a test stands for a
// restart of the agent: what is found afterwards came from the store.
class ModelTest : public ::testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        // With RTLD_LAZY a function the library cannot resolve would show up at its first call and
        // not here.
        lib_ = dlopen(ORVANE_LIBDEV_PATH, RTLD_LAZY);
        ASSERT_NE(lib_, nullptr) << dlerror();
    }

    void SetUp() override
    {
        // handle is the global that TreeTest sets to null, so it has to be set again for each test
        // and not just once for the suite.
        handle = lib_; // other suites of this program run without a library
        def_level = 0;
        tr181 = 0;
        // The store lives in its own directory, apart from dir_, so files that tests create there
        // cannot be mistaken for store content. All paths have to be set before the first load(),
        // which already consults the store for instances.
        setenv("TAVEL_DIR", store_.path().c_str(), 1);
        setenv("ORVANE_DIAG_DIR", (dir_.path() + "diag/").c_str(), 1);
        mkdir((dir_.path() + "diag").c_str(), 0755);
        COPY_FIELD(attri_conf_path, (dir_.path() + "attri.conf").c_str());
        free_object_tree();
    }
    void TearDown() override { free_object_tree(); }

    int load(const char *file = "param.xml")
    {
        // The model is the one in the source tree, not a copy, so an edit to those files can
        // change what these tests find.
        snprintf(param_conf_path, PATH_BUF, "%s/data/conf/%s", SOURCE_ROOT, file);
        free_object_tree();
        return init_object_tree();
    }

    // An empty vector writes a record of zero bytes, which is different from no record: the first
    // means a table configured without instances, the second gives the default of one instance.
    // InstancesComeFromTheStoreAtEveryLevel uses both.
    static void put_list(unsigned id, std::vector<int> nums)
    {
        int h = open_tavel(0, 0);
        write_tavel(h, id, nums.data(), static_cast<int>(nums.size() * 4), 0);
        close_tavel(h);
    }
    // Returns the number of bytes read, or a negative value when the record does not exist, which
    // is how a test sees that a record was removed.
    static int store_bytes(unsigned id, void *buf, int size)
    {
        int h = open_tavel(0, 0);
        int n = read_tavel(h, id, buf, size, 0);
        close_tavel(h);
        return n;
    }

    // Reads a parameter through its device function as the RPCs do.
    static std::string get(const std::string &path)
    {
        TRFParam *p = search_param(path.c_str());
        if (!p)
            return "<no such parameter " + path + ">";
        // Types u, i and b are exchanged as a 4-byte int, everything else as text. Operation 0
        // reads and 1 writes, and the parent's locate tells the function which instance is meant.
        // Failures come back as readable text, so that a failed comparison shows its cause.
        if (p->type == 'u' || p->type == 'i' || p->type == 'b') {
            int v = 0;
            int rc = call_dev_func(p->dev_func, 0, &v, p->parent->locate);
            return rc == 0 ? std::to_string(v) : "<read failed " + std::to_string(rc) + ">";
        }
        char buf[256] = {};
        int rc = call_dev_func(p->dev_func, 0, buf, p->parent->locate);
        return rc == 0 ? std::string(buf) : "<read failed " + std::to_string(rc) + ">";
    }
    // Hands back the device function's own answer: -2 is a refused value, 0 and above an accepted
    // one, where 1, 2 and 3 ask for different follow-ups. -100 is used here for a path that finds
    // no parameter, so a misspelt path cannot pass for a refusal.
    static int set(const std::string &path, const std::string &value)
    {
        TRFParam *p = search_param(path.c_str());
        if (!p)
            return -100;
        if (p->type == 'u' || p->type == 'i' || p->type == 'b') {
            // The cast to int keeps the 32-bit pattern, so "-5" reaches the function as the same
            // bits as the unsigned value 4294967291.
            int v = static_cast<int>(strtoll(value.c_str(), nullptr, 10));
            return call_dev_func(p->dev_func, 1, &v, p->parent->locate);
        }
        // The function takes a writable buffer, so it gets a copy and not the caller's constant
        // string.
        std::string text = value;
        return call_dev_func(p->dev_func, 1, text.data(), p->parent->locate);
    }
    // A path that finds no object gives an empty list, while an existing table without instances
    // still gives {"0"} for its template.
    static std::vector<std::string> children(const char *path)
    {
        std::vector<std::string> names;
        TRFObject *o = search_object(path);
        for (TRFObject *c = o ? o->next_layer : nullptr; c; c = c->next)
            names.push_back(c->name);
        return names;
    }

    // Declared inline so that the static can be initialized inside the class; one pointer serves
    // all tests of the suite, as SetUpTestSuite runs once.
    static inline void *lib_ = nullptr;
    TempDir dir_, store_;
};

// The three strings are initialized in the order written here, and each of the other two is built
// from IGD, so IGD has to stay first.
const std::string IGD = "InternetGatewayDevice.";
const std::string MS = IGD + "ManagementServer.";
const std::string WIPC1 = IGD + "WANDevice.1.WANConnectionDevice.1.WANIPConnection.1.";

TEST_F(ModelTest, FreshStoreGivesOneInstanceOfEachTable)
{
    ASSERT_EQ(load(), 0);
    EXPECT_EQ(children("InternetGatewayDevice.WANDevice."), (std::vector<std::string>{"0", "1"}));
    TRFObject *wipc = search_object(WIPC1.c_str());
    ASSERT_NE(wipc, nullptr);
    // One number for each table on the way down: WANDevice 1, connection device 1, IP connection
    // 1. The fourth slot stays 0 because the path has just three instance levels.
    EXPECT_EQ(std::vector<int>(wipc->locate, wipc->locate + 4), (std::vector<int>{1, 1, 1, 0}));
    EXPECT_NE(search_object("InternetGatewayDevice.LANDevice.1.LANEthernetInterfaceConfig.1."),
              nullptr);
    EXPECT_EQ(get(IGD + "WANDeviceNumberOfEntries"), "1");
    EXPECT_EQ(get(IGD + "WANDevice.1.WANConnectionNumberOfEntries"), "1");

    // The switch is set before the model is loaded and looked up, since searches accept the
    // top-level name Device only while it is 1.
    tr181 = 1;
    ASSERT_EQ(load("param_tr181.xml"), 0);
    EXPECT_NE(search_object("Device.IP.Interface.1.IPv4Address.1."), nullptr);
    EXPECT_EQ(search_object("Device.IP.Interface.0.IPv4Address."), nullptr);
}

TEST_F(ModelTest, InstancesComeFromTheStoreAtEveryLevel)
{
    // The lists are written before load(), because the tree asks the device for instances while it
    // is being built. WANDevice 1 gets no list of connection devices, so it falls back to the
    // default one, while WANDevice 3 has a list at both lower levels.
    put_list(WAN_LIST, {1, 3});
    put_list(WCD_LIST_3, {2});
    put_list(WIPC_LIST_32, {5, 6});
    put_list(LAN_LIST, {});
    ASSERT_EQ(load(), 0);
    EXPECT_EQ(children("InternetGatewayDevice.WANDevice."),
              (std::vector<std::string>{"0", "1", "3"}));
    EXPECT_EQ(children("InternetGatewayDevice.WANDevice.3.WANConnectionDevice."),
              (std::vector<std::string>{"0", "2"}));
    EXPECT_EQ(children("InternetGatewayDevice.WANDevice.3.WANConnectionDevice.2.WANIPConnection."),
              (std::vector<std::string>{"0", "5", "6"}));
    TRFObject *six =
        search_object("InternetGatewayDevice.WANDevice.3.WANConnectionDevice.2.WANIPConnection.6.");
    ASSERT_NE(six, nullptr);
    // Read from the path: WANDevice 3, connection device 2, IP connection 6.
    EXPECT_EQ(std::vector<int>(six->locate, six->locate + 4), (std::vector<int>{3, 2, 6, 0}));
    // WANDevice 1 still has the defaults of a never-configured store.
    EXPECT_NE(search_object(WIPC1.c_str()), nullptr);
    EXPECT_EQ(children("InternetGatewayDevice.LANDevice."), (std::vector<std::string>{"0"}));
    EXPECT_EQ(get(IGD + "LANDeviceNumberOfEntries"), "0");
    EXPECT_EQ(get(IGD + "WANDevice.3.WANConnectionDevice.2.WANIPConnectionNumberOfEntries"), "2");
}

TEST_F(ModelTest, EveryFunctionTheModelsNameExists)
{
    // tr181 can stay 0 for both files, as the walk starts at root and does no lookup by path.
    for (const char *file : {"param.xml", "param_tr181.xml"}) {
        ASSERT_EQ(load(file), 0) << file;
        // A stack instead of recursion; the order of visits does not matter. Templates are walked
        // as well, so a function is checked even where the store happens to hold no instance that
        // uses it.
        std::vector<const TRFObject *> todo = {&root};
        int params = 0;
        while (!todo.empty()) {
            const TRFObject *o = todo.back();
            todo.pop_back();
            for (const TRFObject *c = o->next_layer; c; c = c->next)
                todo.push_back(c);
            for (const char *fn : {o->obj_dev_func, o->obj_instance_func}) {
                // Objects may leave both functions out, so empty names are passed over. Parameters
                // get no such exception, because the loader refuses one without dev_func.
                if (*fn) {
                    EXPECT_NE(dlsym(handle, fn), nullptr) << file << ": " << fn;
                }
            }
            for (const TRFParam *p = o->params; p; p = p->next, params++)
                EXPECT_NE(dlsym(handle, p->dev_func), nullptr) << file << ": " << p->dev_func;
        }
        // Without a lower bound the test would also pass on a tree in which the walk had found
        // next to nothing.
        EXPECT_GT(params, 50) << file;
        // The library path and the three certificate settings are left out on purpose, since they
        // hold file names and not functions.
        for (const char *fn :
             {first_install_func, manu_dev_func, oui_dev_func, class_dev_func, serial_dev_func,
              pk_dev_func, get_upfig, get_uplog, dev_sysflashsizeget_func, dev_killallapps_func,
              dev_parseimagedata_func, dev_writestreamtoflash_func, dev_writestreamtoflash_web_func,
              dev_flashimage_func, dev_reboot_func, wan_dev_func, dev_sys_cmd,
              dev_factoryreset_func, dev_diagnostic_func})
            EXPECT_NE(dlsym(handle, fn), nullptr) << file << ": '" << fn << "'";
    }
}

TEST_F(ModelTest, ManagementServerWritesLandInTheAgentRecords)
{
    ASSERT_EQ(load(), 0);
    // Puts the installation record in place, so that its absence at the end can be traced to the
    // URL write.
    int installed = 1;
    int h = open_tavel(0, 0);
    write_tavel(h, 0x400010, &installed, 4, 0);
    close_tavel(h);

    // The cases run in order on one store, so an accepted value replaces an earlier one and a
    // refused value must leave it alone. No command queue is set up here, and the periodic
    // settings answer 1; with a queue, in PeriodicSettingsGoToTheAgentsCommandQueue, the same
    // settings answer 0.
    struct Case {
        std::string param, value;
        int result;
    } cases[] = {
        {"PeriodicInformInterval", "0", -2},
        {"PeriodicInformInterval", "-5", -2}, // an unsignedInt above the int range
        {"PeriodicInformInterval", "300", 1},
        {"PeriodicInformEnable", "2", -2},
        {"PeriodicInformEnable", "1", 1},
        {"URL", "ftp://acs.example/", -2},
        {"URL", "http://", -2},
        {"URL", "http://acs.example:7547/cwmp\nX", -2},
        // The agent takes these up from the store at once; a new ACS gets
        // its bootstrap Inform at once.
        {"URL", "http://acs.example:7547/cwmp", 3},
        {"Username", "line\nbreak", -2},
        {"Username", "cpe-user", 0},
        {"Password", "s3cret", 0},
        {"ConnectionRequestUsername", "cr-user", 0},
        {"ConnectionRequestPassword", "cr-pass", 0},
        {"PeriodicInformTime", "tomorrow", -2},
        {"PeriodicInformTime", "2026-01-02T03:04:05.1234Z", -2}, // below the millisecond
        {"PeriodicInformTime", "2026-01-02T03:04:05.Z", -2},
        {"PeriodicInformTime", "2026-01-02T03:04:05", 1},
        {"PeriodicInformTime", "2026-01-02T03:04:05.939Z", 1},
        {"UpgradesManaged", "7", -2},
    };
    for (const Case &c : cases)
        EXPECT_EQ(set(MS + c.param, c.value), c.result) << c.param << " = " << c.value;

    // The interval is still 300 although 0 and -5 were tried, and the time is the last accepted
    // one with its fraction of a second intact.
    EXPECT_EQ(get(MS + "PeriodicInformInterval"), "300");
    EXPECT_EQ(get(MS + "PeriodicInformEnable"), "1");
    EXPECT_EQ(get(MS + "URL"), "http://acs.example:7547/cwmp");
    EXPECT_EQ(get(MS + "Username"), "cpe-user");
    EXPECT_EQ(get(MS + "Password"), "") << "a password never reads back";
    EXPECT_EQ(get(MS + "ConnectionRequestPassword"), "");
    EXPECT_EQ(get(MS + "PeriodicInformTime"), "2026-01-02T03:04:05.939Z") << "as set";

    int interval = 0;
    EXPECT_EQ(store_bytes(0x300021, &interval, 4), 4);
    EXPECT_EQ(interval, 300);
    // This record is 2 bytes long, unlike the 4-byte interval, so the buffer has to be a short for
    // the size and value to match.
    unsigned short enable = 0;
    EXPECT_EQ(store_bytes(0x300020, &enable, 2), 2);
    EXPECT_EQ(enable, 1);
    char text[256] = {};
    // Read straight from the store, because the parameter itself answers with an empty string even
    // after a successful write.
    store_bytes(0x300007, text, sizeof(text));
    EXPECT_STREQ(text, "s3cret");
    // A new ACS hears of the device as at its first installation.
    EXPECT_LT(store_bytes(0x400010, &installed, 4), 0);

    // The next start of the agent takes the settings from the store.
    snprintf(agent_conf_path, PATH_BUF, "%sagent.conf", dir_.path().c_str());
    ASSERT_EQ(init_agent_conf(), 0);
    agent_conf conf;
    ASSERT_EQ(get_agent_conf(&conf), 0);
    EXPECT_STREQ(conf.url, "http://acs.example:7547/cwmp");
    EXPECT_STREQ(conf.username, "cpe-user");
    EXPECT_STREQ(conf.password, "s3cret");
    EXPECT_EQ(conf.periodic_enable, 1);
    EXPECT_EQ(conf.periodic_interval, 300);
    // The configuration keeps whole seconds: the fraction and the Z that the parameter still
    // returns are gone here.
    EXPECT_STREQ(conf.periodic_time, "2026-01-02T03:04:05") << "the schedule's second";
    EXPECT_STREQ(conf.conn_username, "cr-user");
    EXPECT_STREQ(conf.conn_password, "cr-pass");
}

TEST_F(ModelTest, ParameterKeyAndDeviceInfo)
{
    ASSERT_EQ(load(), 0);
    char key[64] = "key-1";
    // Passes null for locate, as the parameter key belongs to no instance.
    EXPECT_EQ(call_dev_func(pk_dev_func, 1, key, nullptr), 0);
    EXPECT_EQ(get(MS + "ParameterKey"), "key-1");
    std::string too_long(33, 'k');
    // One character more than the 32 that fit. The read afterwards shows that a refused key leaves
    // the old one in force.
    EXPECT_EQ(call_dev_func(pk_dev_func, 1, too_long.data(), nullptr), -2);
    EXPECT_EQ(get(MS + "ParameterKey"), "key-1");

    EXPECT_EQ(get(IGD + "DeviceInfo.Manufacturer"), "Orvane Networks");
    EXPECT_EQ(get(IGD + "DeviceInfo.ManufacturerOUI"), "00D0F1");
    EXPECT_EQ(get(IGD + "DeviceInfo.SpecVersion"), "1.0");
    EXPECT_EQ(set(IGD + "DeviceInfo.ProvisioningCode", std::string(65, 'p')), -2);
    EXPECT_EQ(set(IGD + "DeviceInfo.ProvisioningCode", "ABC.1"), 0);
    EXPECT_EQ(get(IGD + "DeviceInfo.ProvisioningCode"), "ABC.1");

    double host_up = 0;
    FILE *f = fopen("/proc/uptime", "r");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(fscanf(f, "%lf", &host_up), 1);
    fclose(f);
    // The library reports whole seconds, and its reading is taken after the one above. With a host
    // value of 1000.9 the bounds are 999 and 1005, which leaves room for rounding and for a slow
    // test run.
    long up = atol(get(IGD + "DeviceInfo.UpTime").c_str());
    EXPECT_GE(up, static_cast<long>(host_up) - 1);
    EXPECT_LE(up, static_cast<long>(host_up) + 5);
    EXPECT_FALSE(get(IGD + "DeviceInfo.SoftwareVersion").empty());
}

TEST_F(ModelTest, WanConnectionOfTheHostAndStaticSettings)
{
    ASSERT_EQ(load(), 0);
    // Bound to the loopback interface, the connection shows its facts.
    ASSERT_EQ(set(WIPC1 + "X_00D0F1_InterfaceName", "no such if!"), -2);
    // The loopback interface has the same address, mask and hardware address on practically any
    // Linux host, so the facts below can be compared with fixed text. The connection request URL
    // picks up the address of this interface too.
    ASSERT_EQ(set(WIPC1 + "X_00D0F1_InterfaceName", "lo"), 0);
    EXPECT_EQ(get(WIPC1 + "X_00D0F1_InterfaceName"), "lo");
    EXPECT_EQ(get(WIPC1 + "ExternalIPAddress"), "127.0.0.1");
    EXPECT_EQ(get(WIPC1 + "SubnetMask"), "255.0.0.0");
    EXPECT_EQ(get(WIPC1 + "MACAddress"), "00:00:00:00:00:00");
    EXPECT_EQ(get(WIPC1 + "ConnectionStatus"), "Connected");
    EXPECT_EQ(get(MS + "ConnectionRequestURL"), "http://127.0.0.1:0/0");

    struct Case {
        const char *param, *value;
        int result;
    } cases[] = {
        {"ExternalIPAddress", "300.1.1.1", -2},
        {"ExternalIPAddress", "10.0.0.7", 0},
        {"SubnetMask", "255.0.255.0", -2},
        {"SubnetMask", "255.255.255.0", 0},
        {"AddressingType", "Manual", -2},
        {"AddressingType", "Static", 0},
        {"ConnectionType", "PPPoE", -2},
        {"ConnectionType", "IP_Bridged", 0},
        {"Enable", "3", -2},
        {"Enable", "0", 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(set(WIPC1 + c.param, c.value), c.result) << c.param << " = " << c.value;
    EXPECT_EQ(get(WIPC1 + "ExternalIPAddress"), "10.0.0.7");
    EXPECT_EQ(get(WIPC1 + "SubnetMask"), "255.255.255.0");
    EXPECT_EQ(get(WIPC1 + "ConnectionType"), "IP_Bridged");
    // Follows from Enable being 0; the interface itself is still up, as it was for the earlier
    // "Connected".
    EXPECT_EQ(get(WIPC1 + "ConnectionStatus"), "Disconnected");

    const std::string host = IGD + "LANDevice.1.LANHostConfigManagement.";
    EXPECT_EQ(get(host + "DHCPLeaseTime"), "86400");
    EXPECT_EQ(set(host + "DHCPLeaseTime", "-5"), -2);
    // -1 is the one negative lease time shown to be accepted, while -5 is refused, so a plain
    // check for negative values would be wrong here.
    EXPECT_EQ(set(host + "DHCPLeaseTime", "-1"), 0);
    EXPECT_EQ(set(host + "MinAddress", "192.168.1"), -2);
    EXPECT_EQ(set(host + "MinAddress", "192.168.1.10"), 0);

    // Everything written survives a restart: a fresh tree, a fresh read.
    ASSERT_EQ(load(), 0);
    EXPECT_EQ(get(WIPC1 + "ExternalIPAddress"), "10.0.0.7");
    EXPECT_EQ(get(host + "DHCPLeaseTime"), "-1");
    EXPECT_EQ(get(host + "MinAddress"), "192.168.1.10");
}

TEST_F(ModelTest, AddingAndDeletingInstancesInTheDevice)
{
    ASSERT_EQ(load(), 0);
    TRFObject *wan = search_object("InternetGatewayDevice.WANDevice.");
    ASSERT_NE(wan, nullptr);
    int number = 0;
    // Operation 0 of a table's function creates an instance in the device and returns its number;
    // operation 1 deletes one. The tree is not touched by either call, so the caller must follow
    // up with add_object_tree or del_object. The fresh store already has instance 1, hence the 2.
    ASSERT_EQ(call_dev_func(wan->obj_dev_func, 0, &number, wan->locate), 0);
    EXPECT_EQ(number, 2);
    ASSERT_EQ(add_object_tree(number, wan), 0);
    std::string two = IGD + "WANDevice.2.WANConnectionDevice.";
    TRFObject *wcd = search_object(two.c_str());
    ASSERT_NE(wcd, nullptr);
    int sub = 0;
    // The table's locate, {2, 0, 0, 0}, tells the device in which WANDevice to create the
    // connection device. The answer is 1, as a WANDevice that was added starts without any, unlike
    // one of a never-configured store.
    ASSERT_EQ(call_dev_func(wcd->obj_dev_func, 0, &sub, wcd->locate), 0);
    EXPECT_EQ(sub, 1);
    ASSERT_EQ(add_object_tree(sub, wcd), 0);
    TRFObject *wipc = search_object((two + "1.WANIPConnection.").c_str());
    ASSERT_NE(wipc, nullptr);
    // sub is reused for the answer. It becomes the number of the new IP connection, which the path
    // below expects to be 1.
    ASSERT_EQ(call_dev_func(wipc->obj_dev_func, 0, &sub, wipc->locate), 0);
    ASSERT_EQ(add_object_tree(sub, wipc), 0);
    std::string conn = two + "1.WANIPConnection.1.";
    ASSERT_EQ(set(conn + "Name", "second"), 0);

    // After a restart the device lists what was added, and only that: the
    // new WAN device has exactly the one connection added to it.
    ASSERT_EQ(load(), 0);
    EXPECT_EQ(children("InternetGatewayDevice.WANDevice."),
              (std::vector<std::string>{"0", "1", "2"}));
    EXPECT_EQ(children(two.c_str()), (std::vector<std::string>{"0", "1"}));
    EXPECT_EQ(get(conn + "Name"), "second");

    // Deleting WANDevice 2 drops its records and those of everything in it.
    TRFObject *inst = search_object((IGD + "WANDevice.2.").c_str());
    ASSERT_NE(inst, nullptr);
    int del = 2;
    wan = search_object("InternetGatewayDevice.WANDevice.");
    // The device goes first, because the call needs the locate of the instance, {2, 0, 0, 0}, and
    // that belongs to the node which del_object removes next.
    ASSERT_EQ(call_dev_func(wan->obj_dev_func, 1, &del, inst->locate), 0);
    del_object(wan, inst);
    // There is no node left to supply a locate for these calls, so they are written by hand: a
    // number that was just deleted and one that did not exist.
    int again = 2, gone[4] = {2, 0, 0, 0}, missing[4] = {9, 0, 0, 0};
    EXPECT_EQ(call_dev_func(wan->obj_dev_func, 1, &again, gone), -1) << "already gone";
    EXPECT_EQ(call_dev_func(wan->obj_dev_func, 1, &missing[0], missing), -1);
    ASSERT_EQ(load(), 0);
    EXPECT_EQ(children("InternetGatewayDevice.WANDevice."), (std::vector<std::string>{"0", "1"}));
    int h = open_tavel(0, 0);
    std::vector<unsigned> left;
    // A lambda without captures can be passed as a plain function pointer; the vector travels
    // through the void pointer instead.
    list_tavel(
        h, [](unsigned id, void *arg) { static_cast<std::vector<unsigned> *>(arg)->push_back(id); },
        &left);
    close_tavel(h);
    // Picks out ids of the form 0x62200 with further digits, and likewise 0x632 and 0x642: the
    // fifth hex digit from the right is the level below WANDevice, 2 to 4, and the fourth is the
    // WANDevice number, here 2. The list 0x610000 itself is outside the filter and may remain.
    for (unsigned id : left)
        EXPECT_FALSE(id >= 0x600000 && id < 0x700000 && ((id >> 12) & 0xf) == 2 &&
                     ((id >> 16) & 0xf) >= 2 && ((id >> 16) & 0xf) <= 4)
            << std::hex << id;

    // A number is not handed out again while higher ones are free.
    wan = search_object("InternetGatewayDevice.WANDevice.");
    // This happens after a reload that lists just instance 1, so the device must remember in the
    // store that 2 was used.
    ASSERT_EQ(call_dev_func(wan->obj_dev_func, 0, &number, wan->locate), 0);
    EXPECT_EQ(number, 3);
}

TEST_F(ModelTest, InformWanAddressPathFollowsTheActiveModel)
{
    using wandev_fn = int (*)(char *);
    ASSERT_EQ(load(), 0);
    // The function has a signature of its own, without operation or locate, so it is looked up by
    // name and cast instead of going through call_dev_func.
    auto fn = reinterpret_cast<wandev_fn>(dev_lookup(wan_dev_func));
    ASSERT_NE(fn, nullptr);
    char buf[100] = {};
    ASSERT_EQ(fn(buf), 0);
    EXPECT_STREQ(buf, (WIPC1 + "ExternalIPAddress").c_str());
    EXPECT_NE(search_param(buf), nullptr);

    // The tree is not rebuilt, yet the answer changes to WANDevice 4, so the function works from
    // the store. WANDevice 4 has no lists of its own, which gives the default 1 on both lower
    // levels.
    put_list(WAN_LIST, {4});
    memset(buf, 0, sizeof(buf));
    ASSERT_EQ(fn(buf), 0);
    EXPECT_STREQ(buf, "InternetGatewayDevice.WANDevice.4.WANConnectionDevice.1.WANIPConnection.1."
                      "ExternalIPAddress");
    put_list(WAN_LIST, {});
    EXPECT_EQ(fn(buf), -1) << "no WAN connection, no address to report";

    // The data model is switched in two places, the store record and the agent's tr181, before the
    // other file is loaded.
    int sw = 1;
    int h = open_tavel(0, 0);
    write_tavel(h, 0x30000a, &sw, 4, 0);
    close_tavel(h);
    tr181 = 1;
    ASSERT_EQ(load("param_tr181.xml"), 0);
    memset(buf, 0, sizeof(buf));
    ASSERT_EQ(fn(buf), 0);
    EXPECT_STREQ(buf, "Device.IP.Interface.1.IPv4Address.1.IPAddress");
    EXPECT_NE(search_param(buf), nullptr);
    EXPECT_FALSE(get(buf).empty());
}

// The periodic settings take effect in the running agent: the library hands
// each to the agent's command queue and answers "done" (no restart).
TEST_F(ModelTest, PeriodicSettingsGoToTheAgentsCommandQueue)
{
    ASSERT_EQ(load(), 0);
    // The key file is created and named in the environment before the queue is opened, so that
    // agent and library can meet at the same queue.
    std::string key = dir_.path() + "param.xml";
    write_file(key, "key file");
    setenv("ORVANE_MQ_PATH", key.c_str(), 1);
    int qid = cli_queue_open(true);
    ASSERT_GE(qid, 0);
    auto next = [&]() {
        cli_msg m = {};
        ssize_t n = msgrcv(qid, &m, sizeof(m.text), 0, IPC_NOWAIT);
        return n > 0 ? std::string(m.text) : std::string("<none>");
    };
    struct Case {
        std::string param, value;
        int result;
        std::string command;
    } cases[] = {
        {"PeriodicInformInterval", "300", 0, "5 300"},
        {"PeriodicInformInterval", "0", -2, "<none>"},
        {"PeriodicInformEnable", "0", 0, "8 0"},
        {"PeriodicInformTime", "2026-01-02T03:04:05Z", 0, "9 1767323045"},
        {"PeriodicInformTime", "2026-01-02T03:04:05", 0, "9 1767323045"},
        {"PeriodicInformTime", "2026-01-02T03:04:05.999Z", 0, "9 1767323045"},
        // The unknown time: the agent's own reference.
        {"PeriodicInformTime", "0001-01-01T00:00:00Z", 0, "9 978307200"},
        {"PeriodicInformTime", "2100-01-01T00:00:00Z", -2, "<none>"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(set(MS + c.param, c.value), c.result) << c.param << " = " << c.value;
        // Taking one message after each write keeps the pairs aligned; a command left in the queue
        // would be blamed on the next case.
        EXPECT_EQ(next(), c.command) << c.param << " = " << c.value;
    }
    EXPECT_EQ(get(MS + "PeriodicInformInterval"), "300");
    EXPECT_EQ(get(MS + "PeriodicInformTime"), "0001-01-01T00:00:00Z") << "as set";
    // A System V queue outlives the process, so it has to be removed explicitly. The variable is
    // cleared too, because later tests in this program would otherwise still point at a queue that
    // is gone.
    msgctl(qid, IPC_RMID, nullptr);
    unsetenv("ORVANE_MQ_PATH");
}

// One-connection HTTP server on loopback answering 200 with a body.
class OneShotHttp
{
  public:
    // Binding to port 0 lets the kernel choose a free port, which getsockname then reports. The
    // socket is already listening when the constructor returns, so a client may connect before the
    // thread has reached accept. The thread starts last, as serve() uses fd_.
    explicit OneShotHttp(std::string body) : body_(std::move(body))
    {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof(a));
        socklen_t len = sizeof(a);
        getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len);
        port_ = ntohs(a.sin_port);
        listen(fd_, 1);
        thread_ = std::thread([this] { serve(); });
    }
    ~OneShotHttp()
    {
        // The thread uses fd_ and request, so it must end before the socket is closed and the
        // members are destroyed. If no client connects, this waits for the 10-second limit in
        // serve().
        thread_.join();
        close(fd_);
    }
    int port() const { return port_; }
    // Filled by the server thread before it replies and not changed after that, so a test reads it
    // once the client has received its answer.
    std::string request;

  private:
    void serve()
    {
        pollfd p = {fd_, POLLIN, 0};
        if (poll(&p, 1, 10000) != 1)
            return;
        int c = accept(fd_, nullptr, nullptr);
        char buf[4096];
        // The largest possible value serves as "length not yet known", so the loop cannot finish
        // before the headers are complete.
        size_t want = std::string::npos;
        for (int rounds = 0; rounds < 1000; rounds++) {
            pollfd q = {c, POLLIN, 0};
            if (poll(&q, 1, 5000) != 1)
                break;
            ssize_t n = recv(c, buf, sizeof(buf), 0);
            if (n <= 0)
                break;
            request.append(buf, static_cast<size_t>(n));
            size_t end = request.find("\r\n\r\n");
            // Worked out once, when the blank line arrives. With that line at offset 100 and a
            // Content-Length of 1000, 1104 bytes are wanted: the headers, the 4 characters of the
            // line ends and the body. Without a length header, or with a match that lies in the
            // body, nothing more is expected. 16 is the length of the searched text.
            if (end != std::string::npos && want == std::string::npos) {
                size_t cl = request.find("Content-Length: ");
                want = end + 4 + (cl < end ? std::stoul(request.substr(cl + 16)) : 0);
            }
            if (request.size() >= want)
                break;
        }
        std::string resp = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body_.size()) +
                           "\r\nConnection: close\r\n\r\n" + body_;
        // MSG_NOSIGNAL turns a client that has already hung up into a failed send; the default
        // would be a SIGPIPE that ends the whole test program.
        send(c, resp.data(), resp.size(), MSG_NOSIGNAL);
        close(c);
    }
    std::string body_;
    int fd_ = -1, port_ = 0;
    std::thread thread_;
};

TEST_F(ModelTest, DiagnosticsRunThroughTheAgentsRecords)
{
    ASSERT_EQ(load(), 0);
    ASSERT_EQ(init_dldiag_info(), 0);
    ASSERT_EQ(init_uldiag_info(), 0);
    const std::string dl = IGD + "DownloadDiagnostics.", ul = IGD + "UploadDiagnostics.";
    EXPECT_EQ(get(dl + "DiagnosticsState"), "None");
    struct Case {
        std::string param, value;
        int result;
    } invalid[] = {
        {dl + "DiagnosticsState", "None", -2},
        {dl + "DiagnosticsState", "Completed", -2},
        {dl + "DSCP", "64", -2},
        {dl + "EthernetPriority", "8", -2},
        {dl + "DownloadURL", "ftp://x/", -2},
        {ul + "TestFileLength", "0", -2},
        {ul + "UploadURL", "http://a b/", -2},
    };
    for (const Case &c : invalid)
        EXPECT_EQ(set(c.param, c.value), c.result) << c.param << " = " << c.value;

    std::string body(5000, 'd');
    OneShotHttp dl_server(body);
    ASSERT_EQ(set(dl + "DownloadURL",
                  "http://127.0.0.1:" + std::to_string(dl_server.port()) + "/file.bin"),
              0);
    EXPECT_EQ(set(dl + "DiagnosticsState", "Requested"), 2);
    EXPECT_EQ(dev_func(dev_diagnostic_func), 0);
    EXPECT_EQ(get(dl + "DiagnosticsState"), "Completed");
    // The test traffic is the file itself; the total has the header too.
    EXPECT_EQ(atol(get(dl + "TestBytesReceived").c_str()), 5000);
    EXPECT_GT(atol(get(dl + "TotalBytesReceived").c_str()), 5000);
    EXPECT_NE(get(dl + "BOMTime"), DIAG_TIME_DEFAULT);
    // UTC to the microsecond, with its zone: "2027-01-03T09:00:00.123456Z".
    for (const char *t :
         {"ROMTime", "BOMTime", "EOMTime", "TCPOpenRequestTime", "TCPOpenResponseTime"}) {
        std::string v = get(dl + t);
        EXPECT_EQ(v.size(), 27u) << t << " " << v;
        EXPECT_EQ(v.back(), 'Z') << t << " " << v;
        EXPECT_EQ(v[19], '.') << t << " " << v;
    }
    EXPECT_LE(get(dl + "ROMTime"), get(dl + "EOMTime"));
    EXPECT_EQ(dl_server.request.rfind("GET /file.bin HTTP/1.1\r\n", 0), 0u) << dl_server.request;

    {
        OneShotHttp ul_server("");
        ASSERT_EQ(
            set(ul + "UploadURL", "http://127.0.0.1:" + std::to_string(ul_server.port()) + "/up"),
            0);
        ASSERT_EQ(set(ul + "TestFileLength", "1000"), 0);
        EXPECT_EQ(set(ul + "DiagnosticsState", "Requested"), 2);
        EXPECT_EQ(dev_func(dev_diagnostic_func), 0);
        EXPECT_EQ(get(ul + "DiagnosticsState"), "Completed");
        EXPECT_GT(atol(get(ul + "TotalBytesSent").c_str()), 1000);
        EXPECT_NE(ul_server.request.find("Content-Length: 1000\r\n"), std::string::npos);
        EXPECT_EQ(ul_server.request.rfind("PUT /up HTTP/1.1\r\n", 0), 0u) << ul_server.request;
    }
    // The download test is not run again once completed.
    EXPECT_EQ(get(dl + "DiagnosticsState"), "Completed");

    // A server that is not there: the state says so.
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr *>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
    close(s); // the port is now closed
    ASSERT_EQ(
        set(dl + "DownloadURL", "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/"), 0);
    EXPECT_EQ(set(dl + "DiagnosticsState", "Requested"), 2);
    EXPECT_EQ(dev_func(dev_diagnostic_func), 0);
    EXPECT_EQ(get(dl + "DiagnosticsState"), "Error_InitConnectionFailed");
}

TEST_F(ModelTest, PingInputsAreCheckedAndFollowTheCancelRules)
{
    ASSERT_EQ(load(), 0);
    const std::string p = IGD + "IPPingDiagnostics.";
    const std::string wipc = "InternetGatewayDevice.WANDevice.1.WANConnectionDevice.1."
                             "WANIPConnection.1";
    struct Case {
        std::string param, value;
    } invalid[] = {
        {"NumberOfRepetitions", "0"},
        {"NumberOfRepetitions", "101"},
        {"NumberOfRepetitions", "-1"},
        {"Timeout", "0"},
        {"Timeout", "10001"},
        {"DataBlockSize", "0"},
        {"DataBlockSize", "65508"},
        {"DSCP", "64"},
        {"Host", "a b"},
        {"Host", "x\tz"},
        {"Host", std::string(257, 'h')},
        {"Interface", "InternetGatewayDevice.WANDevice.9."
                      "WANConnectionDevice.1.WANIPConnection.1"},
        {"Interface", "eth0"},
        {"DiagnosticsState", "None"},
        {"DiagnosticsState", "Complete"},
        {"DiagnosticsState", "Canceled"},
    };
    for (const Case &c : invalid)
        EXPECT_EQ(set(p + c.param, c.value), -2) << c.param << " = " << c.value;
    for (const Case &c :
         {Case{"NumberOfRepetitions", "100"}, Case{"Timeout", "10000"},
          Case{"DataBlockSize", "65507"}, Case{"DSCP", "63"}, Case{"Interface", wipc},
          Case{"Interface", wipc + "."}, Case{"Interface", ""}, Case{"Host", "127.0.0.1"}})
        EXPECT_EQ(set(p + c.param, c.value), 0) << c.param << " = " << c.value;
    EXPECT_EQ(get(p + "Timeout"), "10000");

    // A request, then settings in the same SetParameterValues: the request
    // stays and still asks for the run after the session.
    EXPECT_EQ(set(p + "DiagnosticsState", "Requested"), 2);
    EXPECT_EQ(set(p + "NumberOfRepetitions", "2"), 2);
    EXPECT_EQ(set(p + "Timeout", "2000"), 2);
    EXPECT_EQ(set(p + "DataBlockSize", "56"), 2);
    EXPECT_EQ(get(p + "DiagnosticsState"), "Requested");
    if (getuid() != 0)
        GTEST_SKIP() << "echo requests to 127.0.0.1 need root here";
    EXPECT_EQ(dev_func(dev_diagnostic_func), 0);
    EXPECT_EQ(get(p + "DiagnosticsState"), "Complete");
    EXPECT_EQ(get(p + "SuccessCount"), "2");
    EXPECT_EQ(get(p + "FailureCount"), "0");
    EXPECT_NE(get(p + "MaximumResponseTime"), "0");
    // Results hold until a setting changes: then the state is None and no
    // result of the old run is left.
    EXPECT_EQ(dev_func(dev_diagnostic_func), 0);
    EXPECT_EQ(get(p + "SuccessCount"), "2");
    EXPECT_EQ(set(p + "DSCP", "0"), 0);
    EXPECT_EQ(get(p + "DiagnosticsState"), "None");
    EXPECT_EQ(get(p + "SuccessCount"), "0");
    EXPECT_EQ(get(p + "MaximumResponseTime"), "0");
    // Nothing requested: nothing runs, and the run says so with 0.
    EXPECT_EQ(dev_func(dev_diagnostic_func), 0);
    EXPECT_EQ(get(p + "DiagnosticsState"), "None");
}

TEST_F(ModelTest, TraceRouteInputsAreChecked)
{
    ASSERT_EQ(load(), 0);
    const std::string t = IGD + "TraceRouteDiagnostics.";
    struct Case {
        std::string param, value;
        int result;
    } cases[] = {
        {"NumberOfTries", "0", -2},
        {"NumberOfTries", "4", -2},
        {"NumberOfTries", "3", 0},
        {"MaxHopCount", "0", -2},
        {"MaxHopCount", "65", -2},
        {"MaxHopCount", "64", 0},
        {"Timeout", "0", -2},
        {"Timeout", "10001", -2},
        {"Timeout", "1", 0},
        {"DataBlockSize", "0", -2},
        {"DataBlockSize", "65508", -2},
        {"DSCP", "64", -2},
        {"Host", "a;b c", -2},
        {"Host", "host.example", 0},
        {"DiagnosticsState", "None", -2},
    };
    for (const Case &c : cases)
        EXPECT_EQ(set(t + c.param, c.value), c.result) << c.param << " = " << c.value;
    EXPECT_EQ(get(t + "DiagnosticsState"), "None");
    EXPECT_EQ(get(t + "RouteHopsNumberOfEntries"), "0");
    // No hop before a run: the table holds its template only.
    EXPECT_EQ(children((t + "RouteHops.").c_str()), std::vector<std::string>{"0"});
}

TEST_F(ModelTest, UdpEchoSettingsAreCheckedAndTheServerIsOffAtStart)
{
    ASSERT_EQ(load(), 0);
    ASSERT_EQ(init_udpdiag_info(), 0);
    const std::string u = IGD + "UDPEchoConfig.";
    EXPECT_EQ(get(u + "Enable"), "0");
    EXPECT_EQ(get(u + "UDPPort"), "1500");
    EXPECT_EQ(get(u + "EchoPlusSupported"), "1");
    struct Case {
        std::string param, value;
    } invalid[] = {{"UDPPort", "0"},
                   {"UDPPort", "65536"},
                   {"SourceIPAddress", "1.2.3"},
                   {"SourceIPAddress", "host.example"},
                   {"Enable", "2"},
                   {"Interface", "eth0"}};
    for (const Case &c : invalid)
        EXPECT_EQ(set(u + c.param, c.value), -2) << c.param << " = " << c.value;
    EXPECT_EQ(set(u + "SourceIPAddress", "127.0.0.1"), 0);
    EXPECT_EQ(get(u + "SourceIPAddress"), "127.0.0.1");
    EXPECT_EQ(get(u + "PacketsReceived"), "0");
    EXPECT_EQ(get(u + "TimeFirstPacketReceived"), DIAG_TIME_DEFAULT);
}

TEST_F(ModelTest, Tr181DiagnosticsSayWhatTheDeviceHas)
{
    int sw = 1;
    int h = open_tavel(0, 0);
    write_tavel(h, 0x30000a, &sw, 4, 0);
    close_tavel(h);
    tr181 = 1;
    ASSERT_EQ(load("param_tr181.xml"), 0);
    const std::string d = "Device.IP.Diagnostics.";
    for (const char *yes : {"IPv4PingSupported", "IPv6PingSupported", "IPv4TraceRouteSupported",
                            "IPv6TraceRouteSupported", "IPv4DownloadDiagnosticsSupported",
                            "IPv4UploadDiagnosticsSupported", "IPv4UDPEchoDiagnosticsSupported"})
        EXPECT_EQ(get(d + yes), "1") << yes;
    for (const char *no :
         {"IPv6DownloadDiagnosticsSupported", "IPv6UploadDiagnosticsSupported",
          "IPv6UDPEchoDiagnosticsSupported", "IPLayerCapacitySupported",
          "IPv4ServerSelectionDiagnosticsSupported", "IPv6ServerSelectionDiagnosticsSupported"})
        EXPECT_EQ(get(d + no), "0") << no;
    // TR-181 lets the ACS cancel a test.
    EXPECT_EQ(set(d + "IPPing.DiagnosticsState", "Requested"), 2);
    EXPECT_EQ(set(d + "IPPing.DiagnosticsState", "Canceled"), 0);
    EXPECT_EQ(get(d + "IPPing.DiagnosticsState"), "None");
}

TEST_F(ModelTest, TransferHelpers)
{
    ASSERT_EQ(load(), 0);
    using parse_fn = int (*)(const char *, int, int);
    using write_fn = int (*)(const char *, int);
    using read_fn = int (*)(char *, int);
    auto parse = reinterpret_cast<parse_fn>(dev_lookup(dev_parseimagedata_func));
    auto flash = reinterpret_cast<write_fn>(dev_lookup(dev_flashimage_func));
    auto wconf = reinterpret_cast<write_fn>(dev_lookup(dev_writestreamtoflash_func));
    auto rconf = reinterpret_cast<read_fn>(dev_lookup(get_upfig));
    ASSERT_TRUE(parse && flash && wconf && rconf);

    // Unsigned images pass on length and CRC-32 alone with the check off
    // (the signature check has a test of its own with the real agent).
    setenv("ORVANE_FIRMWARE_UNSIGNED", "1", 1);
    std::string fw = dev_make_firmware_image("2.0.1\nimage bytes"), web = "QDWB...",
                conf = "QDCF\n";
    EXPECT_EQ(parse(fw.data(), static_cast<int>(fw.size()), 0), 1);
    // A truncated or corrupted firmware image is refused, by the check and the writer.
    std::string cut = fw.substr(0, fw.size() - 1), bad = fw;
    bad[bad.size() - 2] ^= 1;
    for (const std::string &img : {cut, bad, std::string("QDFW 2.0.1\nimage bytes")}) {
        EXPECT_EQ(parse(img.data(), static_cast<int>(img.size()), 0), 0);
        EXPECT_EQ(flash(img.data(), static_cast<int>(img.size())), -1);
    }
    EXPECT_EQ(parse(web.data(), static_cast<int>(web.size()), 1), 2);
    EXPECT_EQ(parse(conf.data(), static_cast<int>(conf.size()), 2), 0)
        << "a configuration file without its end line is refused";
    EXPECT_EQ(parse(fw.data(), static_cast<int>(fw.size()), 1), 0) << "kind and image must agree";
    EXPECT_EQ(parse("QD", 2, 0), 0);

    setenv("ORVANE_FLASH_DIR", dir_.path().c_str(), 1);
    // Dual-bank: the image goes to the slot that does not run, and names
    // the SoftwareVersion once the device has started it.
    std::string before = get(IGD + "DeviceInfo.SoftwareVersion");
    ASSERT_EQ(flash(fw.data(), static_cast<int>(fw.size())), 0);
    EXPECT_EQ(read_file(dir_.path() + "bank1.bin"), fw);
    EXPECT_EQ(get(IGD + "DeviceInfo.SoftwareVersion"), before) << "still the running image";
    auto boot = reinterpret_cast<int (*)()>(dev_lookup("init_tavel"));
    ASSERT_TRUE(boot);
    ASSERT_EQ(boot(), 0);
    EXPECT_EQ(get(IGD + "DeviceInfo.SoftwareVersion"), "2.0.1");

    // The configuration file restores the store it was taken from.
    ASSERT_EQ(set(MS + "Username", "before"), 0);
    char buf[10240];
    ASSERT_EQ(rconf(buf, sizeof(buf)), 0);
    std::string saved = buf;
    EXPECT_EQ(saved.rfind("QDCF\n", 0), 0u);
    EXPECT_EQ(parse(saved.data(), static_cast<int>(saved.size()), 2), 3);
    ASSERT_EQ(set(MS + "Username", "after"), 0);
    ASSERT_EQ(wconf(saved.data(), static_cast<int>(saved.size())), 0);
    EXPECT_EQ(get(MS + "Username"), "before");
    std::string broken = "QDCF\n00300006 6zz\n";
    EXPECT_EQ(wconf(broken.data(), static_cast<int>(broken.size())), -1);
    EXPECT_EQ(get(MS + "Username"), "before");
    EXPECT_EQ(rconf(buf, 8), -1) << "a configuration that does not fit is not cut";
    unsetenv("ORVANE_FLASH_DIR");
    unsetenv("ORVANE_FIRMWARE_UNSIGNED");
}

TEST_F(ModelTest, SystemCommandsAreRecordedNotRunOnTheHost)
{
    ASSERT_EQ(load(), 0);
    using cmd_fn = int (*)(const char *);
    auto cmd = reinterpret_cast<cmd_fn>(dev_lookup(dev_sys_cmd));
    ASSERT_NE(cmd, nullptr);
    // The marker file is the proof: it can exist only if the touch command was really run.
    std::string log = dir_.path() + "syscmd.log", marker = dir_.path() + "ran";
    setenv("ORVANE_SYSCMD_LOG", log.c_str(), 1);
    std::string line = "touch " + marker;
    EXPECT_EQ(cmd(line.c_str()), 0);
    EXPECT_EQ(read_file(log), line + "\n");
    EXPECT_FALSE(file_exists(marker));
    // Running on the host has to be switched on explicitly. Both variables are cleared at the end,
    // so that commands issued by later tests are not executed.
    setenv("ORVANE_SYSCMD_EXEC", "1", 1);
    EXPECT_EQ(cmd(line.c_str()), 0);
    EXPECT_TRUE(file_exists(marker));
    unsetenv("ORVANE_SYSCMD_EXEC");
    unsetenv("ORVANE_SYSCMD_LOG");
}

} // namespace

namespace
{

TEST_F(ModelTest, GeneratedBenchmarkModelLoadsWithTenThousandParameters)
{
    std::string out = dir_.path() + "big.xml";
    // The path goes through a shell, and a result of 0 means that the generator ran and succeeded;
    // its messages are discarded.
    ASSERT_EQ(system((std::string(GEN_PARAM_BIN) + " -n 10000 -o " + out + " 2>/dev/null").c_str()),
              0);
    COPY_FIELD(param_conf_path, out.c_str());
    free_object_tree();
    ASSERT_EQ(init_object_tree(), 0);
    long params = 0;
    std::vector<const TRFObject *> todo = {&root};
    while (!todo.empty()) {
        const TRFObject *o = todo.back();
        todo.pop_back();
        for (const TRFObject *c = o->next_layer; c; c = c->next)
            if (c->name[0] != '0') // templates are not reported
                todo.push_back(c);
        for (const TRFParam *p = o->params; p; p = p->next)
            params++;
    }
    // The file declares 10,000; the enumerated instances add their copies.
    EXPECT_GE(params, 10000);
    // The upper bound catches instances copied more often than the store's defaults ask for.
    EXPECT_LT(params, 10100);
    EXPECT_EQ(get(IGD + "X_00D0F1_Bench.Group101.Param1"), "1.0");
    EXPECT_EQ(get(IGD + "DeviceInfo.SpecVersion"), "1.0");
}

} // namespace

namespace
{

// Generated parameters of the shipped TR-098 model keep what the XML allows:
// each value is written through its device function and, when accepted,
// reads back as written.
TEST_F(ModelTest, GeneratedParametersTakeOnlyWhatTheirSyntaxAllows)
{
    ASSERT_EQ(load(), 0);
    // Both prefixes name instance 1, which exists in a fresh store, so nothing has to be added
    // first.
    const std::string VP = IGD + "Services.VoiceService.1.VoiceProfile.1.";
    const std::string FWD = IGD + "Layer3Forwarding.Forwarding.1.";
    // Most limits appear as a pair, the last accepted value and the first refused one, such as
    // 65535 and 65536 or 32 and 33 digits. The accepted value comes first, so the refused one is
    // also shown not to replace it.
    struct {
        std::string path, value;
        int rc;
    } cases[] = {
        {VP + "SIP.ProxyServerPort", "65535", 0},                 // top of the range
        {VP + "SIP.ProxyServerPort", "65536", -2},                // beyond it
        {VP + "SIP.VLANIDMark", "-1", 0},                         // bottom of an open range
        {VP + "SIP.VLANIDMark", "-2", -2},                        // below it
        {VP + "Line.1.Enable", "Quiescent", 0},                   // an enumerated value
        {VP + "Line.1.Enable", "enabled", -2},                    // the case matters
        {VP + "Line.1.DirectoryNumber", std::string(32, '5'), 0}, // maxLength 32
        {VP + "Line.1.DirectoryNumber", std::string(33, '5'), -2},
        {FWD + "DestIPAddress", "192.0.2.1", 0},   // IPAddress: IPv4
        {FWD + "DestIPAddress", "2001:db8::1", 0}, // or IPv6
        {FWD + "DestIPAddress", "192.0.2", -2},
        {FWD + "DestIPAddress", "fe80::1%eth0", -2}, // no zone
        {IGD + "DeviceInfo.FirstUseDate", "2024-02-29T12:00:00Z", 0},
        {IGD + "DeviceInfo.FirstUseDate", "2024-02-29T12:00:00.250+01:00", 0},
        {IGD + "DeviceInfo.FirstUseDate", "yesterday", -2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path + " = " + c.value);
        EXPECT_EQ(set(c.path, c.value), c.rc);
        if (c.rc == 0)
            EXPECT_EQ(get(c.path), c.value);
        else
            EXPECT_NE(get(c.path), c.value);
    }
    // Defaults of the XML where nothing was written.
    EXPECT_EQ(get(VP + "SIP.RegistrarServerPort"), "5060");
    EXPECT_EQ(get(VP + "Line.2.Enable"), "Disabled");
    // Counts follow the tables: two lines, four codecs.
    EXPECT_EQ(get(VP + "NumberOfLines"), "2");
}

} // namespace
