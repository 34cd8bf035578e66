// What an ACS asks a new device first, end to end with the real agent, the
// test ACS and the host device library: GetRPCMethods, GetParameterNames
// walks, attributes with their store, AddObject and DeleteObject.
#include "agent_fixture.h"

#include <acs_sim.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <algorithm>
#include <set>

using namespace std::chrono_literals;

namespace
{

// Tests the object model calls of a CWMP agent by running it against a scripted ACS and comparing
// the SOAP answers it sends. Small builders paste request bodies together, a fixture starts the
// ACS and the agent, and each test queues a script per session before the agent runs. The recorded
// answers come back in script order, so r[i] is the answer to the i-th request. Parsers then cut
// names, attributes and faults out of the raw envelopes. State that must outlast a session is
// checked in attri.conf, in the store and after a restart.
const std::string IGD = "InternetGatewayDevice.";
const std::string WIPC = IGD + "WANDevice.1.WANConnectionDevice.1.WANIPConnection.";
// Store record listing the instances of WANDevice.1.WANConnectionDevice.1.WANIPConnection.
const unsigned WIPC_LIST_11 = 0x631100;

// next_level is text, not a bool, so that a test can send any spelling: "1" and "true" as well as
// the refused "TRUE". The path goes in unescaped and must hold no XML markup.
std::string gpn(const std::string &path, const std::string &next_level)
{
    return "<cwmp:GetParameterNames><ParameterPath>" + path + "</ParameterPath><NextLevel>" +
           next_level + "</NextLevel></cwmp:GetParameterNames>";
}

std::string gpa(const std::vector<std::string> &names)
{
    // The array size is written from the list itself, so two names give xsd:string[2] followed by
    // two string elements.
    std::string s =
        "<cwmp:GetParameterAttributes><ParameterNames SOAP-ENC:arrayType=\"xsd:string[" +
        std::to_string(names.size()) + "]\">";
    for (auto &n : names)
        s += "<string>" + n + "</string>";
    return s + "</ParameterNames></cwmp:GetParameterAttributes>";
}

// The fields go into the request exactly as given. The two change fields say whether the value
// beside them applies, so {PC, "0", "", "true", ""} keeps the notification and empties the access
// list.
struct attr_change {
    std::string name;
    std::string noti_change, noti, acl_change, acl;
};

std::string spa(const std::vector<attr_change> &list)
{
    // Only the outer array size follows the list. Each AccessList is declared as string[1] even
    // when acl is empty and no string element is written, which is how the tests ask for an empty
    // list.
    std::string s = "<cwmp:SetParameterAttributes><ParameterList "
                    "SOAP-ENC:arrayType=\"cwmp:SetParameterAttributesStruct[" +
                    std::to_string(list.size()) + "]\">";
    for (auto &a : list)
        s += "<SetParameterAttributesStruct><Name>" + a.name + "</Name><NotificationChange>" +
             a.noti_change + "</NotificationChange><Notification>" + a.noti +
             "</Notification><AccessListChange>" + a.acl_change +
             "</AccessListChange><AccessList SOAP-ENC:arrayType=\"xsd:string[1]\">" +
             (a.acl.empty() ? "" : "<string>" + a.acl + "</string>") +
             "</AccessList></SetParameterAttributesStruct>";
    return s + "</ParameterList></cwmp:SetParameterAttributes>";
}

// Returns "" for a missing tag as well as for an empty element, so callers can't tell these apart.
// end receives the position of the closing tag, or npos if there is none, and stays untouched when
// the opening tag is missing. In "<a>x</a>" the result is "x" and end is 4.
std::string between(const std::string &s, size_t from, const std::string &open,
                    const std::string &close, size_t *end = nullptr)
{
    size_t a = s.find(open, from);
    if (a == std::string::npos)
        return "";
    a += open.size();
    size_t b = s.find(close, a);
    if (end)
        *end = b;
    return b == std::string::npos ? "" : s.substr(a, b - a);
}

// Reads the number after the first "type[": atoi stops at the bracket, so "cwmp:string[15]" gives
// 15. A missing array gives -1, which can't equal the size of a parsed list.
int array_count(const std::string &envelope, const std::string &type)
{
    size_t p = envelope.find(type + "[");
    return p == std::string::npos ? -1 : atoi(envelope.c_str() + p + type.size() + 1);
}

// writable stays text so that the tests compare the exact form sent, "0" or "1".
struct info {
    std::string name;
    std::string writable;
};

// ParameterInfoStructs in order; checks the array type against their number.
std::vector<info> infos(const acs_sim::rpc_result &r)
{
    std::vector<info> out;
    size_t p = 0;
    while ((p = r.envelope.find("<ParameterInfoStruct>", p)) != std::string::npos) {
        size_t end = p;
        std::string n = between(r.envelope, p, "<Name>", "</Name>");
        std::string w = between(r.envelope, p, "<Writable>", "</Writable>", &end);
        out.push_back({n, w});
        // The search resumes at the closing Writable tag, which lies past this struct's opening
        // tag, so the next find reaches the next struct. If the closing tag is missing, end is
        // npos and the loop stops.
        p = end;
    }
    // EXPECT is needed here: the ASSERT macros return without a value and don't compile in a
    // function that returns a vector. Callers therefore still get a list after a wrong answer and
    // must check its size.
    EXPECT_EQ(r.response_method, "GetParameterNamesResponse") << r.envelope.substr(0, 2000);
    EXPECT_EQ(array_count(r.envelope, "cwmp:ParameterInfoStruct"), int(out.size()));
    return out;
}

std::vector<std::string> names_of(const std::vector<info> &v)
{
    std::vector<std::string> out;
    for (auto &i : v)
        out.push_back(i.name);
    return out;
}

struct attr {
    std::string name, noti, acl;
};

std::vector<attr> attrs(const acs_sim::rpc_result &r)
{
    std::vector<attr> out;
    size_t p = 0;
    while ((p = r.envelope.find("<ParameterAttributeStruct>", p)) != std::string::npos) {
        size_t end = p;
        attr a;
        a.name = between(r.envelope, p, "<Name>", "</Name>");
        a.noti = between(r.envelope, p, "<Notification>", "</Notification>");
        // The opening text has no ">" so that the attributes of the AccessList tag land in the
        // result. The array type is checked in that text first, then the entry is cut from the
        // same text.
        std::string acl = between(r.envelope, p, "<AccessList", "</AccessList>", &end);
        EXPECT_NE(acl.find("xsd:string[1]"), std::string::npos) << acl;
        a.acl = between(acl, 0, "<string>", "</string>");
        out.push_back(a);
        p = end;
    }
    EXPECT_EQ(r.response_method, "GetParameterAttributesResponse") << r.envelope.substr(0, 2000);
    EXPECT_EQ(array_count(r.envelope, "cwmp:ParameterAttributeStruct"), int(out.size()));
    return out;
}

// Text for failure messages: one line per session with each request and its answer. "none" marks a
// request without an answer, and a fault code is added only when it isn't zero.
std::string summary(const std::vector<acs_sim::session_record> &s)
{
    std::string out;
    for (auto &r : s) {
        out += "session " + std::to_string(r.number) + ": " + (r.completed ? "completed" : "open") +
               " " + r.end_reason + ", " + std::to_string(r.rpcs.size()) + " RPCs:";
        for (auto &x : r.rpcs)
            out += " " + x.request_method + "->" + (x.answered ? x.response_method : "none") +
                   (x.fault_code ? " " + std::to_string(x.fault_code) : "");
        out += "\n";
    }
    return out;
}

// attri.conf decoded from its bytes, the layout checked on the way.
std::vector<attr> attri_conf(const std::string &bytes)
{
    // The layout is a four-byte count in network byte order, then records of 332 bytes: path 260,
    // notification 4, access list 68. Three records make 4 + 3 * 332 = 1000 bytes.
    std::vector<attr> out;
    EXPECT_GE(bytes.size(), 4u);
    if (bytes.size() < 4)
        return out;
    uint32_t n;
    memcpy(&n, bytes.data(), 4);
    n = ntohl(n);
    EXPECT_EQ(bytes.size(), 4 + 332 * size_t(n));
    // A wrong size above is reported but doesn't end the function, so the loop also stops at the
    // last record that fits whole. A count that is too large then doesn't lead to a read past the
    // end.
    for (uint32_t i = 0; i < n && 4 + 332 * (i + 1) <= bytes.size(); i++) {
        const char *r = bytes.data() + 4 + 332 * i;
        uint32_t noti;
        memcpy(&noti, r + 260, 4);
        // strnlen bounds both texts by their field width, so a field filled to its last byte, with
        // no terminator, doesn't run into the next one.
        out.push_back({std::string(r, strnlen(r, 260)), std::to_string(ntohl(noti)),
                       std::string(r + 264, strnlen(r + 264, 68))});
    }
    return out;
}

// Each test gets its own ACS and its own world. Members are destroyed in reverse order, so world
// goes before the ACS it was pointed at.
struct Objects : ::testing::Test {
    void SetUp() override
    {
        // The ACS must be up before its URL is handed to the agent's world. A failed ASSERT in
        // SetUp keeps the test body from running.
        ASSERT_GT(acs.start(opt), 0) << acs.last_error();
        world.point_at(acs.url());
        world.periodic(0, 3600);
    }
    // Scripts and store records have to be in place before this call, because it starts the agent.
    // On a timeout it reports a failure but still returns the sessions seen so far, so callers
    // check sizes before they index.
    std::vector<acs_sim::session_record> run(size_t n)
    {
        world.start();
        bool ok = acs.wait_sessions(n, 40s);
        auto s = acs.sessions();
        EXPECT_TRUE(ok) << summary(s);
        return s;
    }
    // The store copy of attri.conf: chunks from 0x300031 up to the end mark.
    std::string store_copy()
    {
        std::string all;
        // The variable points this process at the agent's store, so it has to be set before the
        // open.
        setenv("TAVEL_DIR", world.store.c_str(), 1);
        int h = open_tavel(0, 0);
        // Reads at most 64 chunks of up to 2048 bytes and stops at the first id that yields no
        // data, so the chunks must be numbered without a gap.
        for (unsigned id = 0x300031; id < 0x300031 + 64; id++) {
            char buf[2048];
            int n = read_tavel(h, id, buf, sizeof(buf), 0);
            if (n <= 0)
                break;
            all.append(buf, size_t(n));
        }
        close_tavel(h);
        return all;
    }
    void set_list(unsigned id, std::vector<int> nums)
    {
        setenv("TAVEL_DIR", world.store.c_str(), 1);
        int h = open_tavel(0, 0);
        // The record is the bare array of ints, four bytes each with no count: {1, 3} is stored as
        // 8 bytes.
        write_tavel(h, id, nums.data(), int(nums.size() * 4), 0);
        close_tavel(h);
    }
    acs_sim::options opt;
    acs_sim::acs acs;
    AgentWorld world;
};

TEST_F(Objects, MethodListAndNameWalksOfTheTr098Model)
{
    // The gap is deliberate input: an agent that counted instances instead of reading their
    // numbers would list 2 rather than 3.
    set_list(WIPC_LIST_11, {1, 3});
    acs.set_script(1, {
                          "<cwmp:GetRPCMethods><Anything>x</Anything></cwmp:GetRPCMethods>",
                          gpn("", "true"),
                          gpn("", "false"),
                          gpn(WIPC, "1"),
                          gpn(WIPC, "false"),
                          gpn(IGD + "DeviceInfo.SoftwareVersion", "true"),
                          gpn(IGD + "DeviceInfo.ProvisioningCode", "0"),
                          gpn(IGD, "TRUE"),
                          gpn(IGD + "NoSuch.", "false"),
                          "<cwmp:GetParameterNames><ParameterPath/></cwmp:GetParameterNames>",
                          acs_sim::rpc_from_line("GetParameterValues " + IGD),
                      });
    auto s = run(1);
    ASSERT_FALSE(s.empty());
    const auto &r = s[0].rpcs;
    ASSERT_EQ(r.size(), 11u) << summary(s);

    const std::vector<std::string> methods = {"GetRPCMethods",
                                              "SetParameterValues",
                                              "GetParameterValues",
                                              "GetParameterNames",
                                              "GetParameterAttributes",
                                              "SetParameterAttributes",
                                              "AddObject",
                                              "DeleteObject",
                                              "Reboot",
                                              "Download",
                                              "Upload",
                                              "FactoryReset",
                                              "ScheduleInform",
                                              "GetQueuedTransfers",
                                              "GetAllQueuedTransfers"};
    EXPECT_EQ(r[0].response_method, "GetRPCMethodsResponse");
    // The vectors are compared element by element, so the order of the methods counts too, not
    // just the set.
    EXPECT_EQ(r[0].names, methods);
    EXPECT_EQ(array_count(r[0].envelope, "cwmp:string"), 15);

    auto top = infos(r[1]);
    ASSERT_EQ(top.size(), 1u);
    EXPECT_EQ(top[0].name, IGD);
    EXPECT_EQ(top[0].writable, "0");

    // The whole tree: the root first, then every object and parameter that
    // GetParameterValues of the root reads, never a template.
    auto all = infos(r[2]);
    ASSERT_GT(all.size(), 60u);
    EXPECT_EQ(all[0].name, IGD);
    std::set<std::string> listed;
    for (auto &i : all) {
        // insert returns false in second for a name already in the set, which exposes duplicates.
        // The rfind with position 0 in the next check tests for a prefix without searching the
        // rest of the name.
        EXPECT_TRUE(listed.insert(i.name).second) << "twice: " << i.name;
        EXPECT_EQ(i.name.rfind(IGD, 0), 0u) << i.name;
        EXPECT_EQ(i.name.find(".0."), std::string::npos) << i.name;
        EXPECT_TRUE(i.writable == "0" || i.writable == "1") << i.name;
    }
    ASSERT_EQ(r[10].response_method, "GetParameterValuesResponse");
    for (auto &v : r[10].values)
        EXPECT_TRUE(listed.count(v.name)) << v.name;
    // A name ending in a dot is an object, the others are parameters. The loop above finds values
    // missing from the walk, while equal counts expose the reverse: a listed parameter that has no
    // value.
    size_t params =
        std::count_if(all.begin(), all.end(), [](const info &i) { return i.name.back() != '.'; });
    EXPECT_EQ(params, r[10].values.size());
    EXPECT_TRUE(listed.count(WIPC + "3."));
    EXPECT_TRUE(listed.count(WIPC + "3.Enable"));
    // A missing name gives "absent", which matches neither "0" nor "1", so the comparison fails
    // with a readable message.
    auto w = [&](const std::string &n) {
        for (auto &i : all)
            if (i.name == n)
                return i.writable;
        return std::string("absent");
    };
    EXPECT_EQ(w(IGD + "WANDevice."), "1") << "a table whose instances may change";
    EXPECT_EQ(w(IGD + "DeviceInfo.Manufacturer"), "0");
    EXPECT_EQ(w(IGD + "DeviceInfo.ProvisioningCode"), "1");

    // A table, one level: its parameters (none), then instances 1 and 3.
    EXPECT_EQ(names_of(infos(r[3])), (std::vector<std::string>{WIPC + "1.", WIPC + "3."}));
    // A table, everything: itself first, exactly as asked for.
    auto below = names_of(infos(r[4]));
    ASSERT_GT(below.size(), 4u);
    EXPECT_EQ(below[0], WIPC);
    EXPECT_EQ(below[1], WIPC + "1.");
    EXPECT_TRUE(std::find(below.begin(), below.end(), WIPC + "3.Enable") != below.end());
    for (auto &n : below)
        EXPECT_EQ(n.rfind(WIPC, 0), 0u) << n;

    // Asking for the next level below a parameter is an invalid argument, 9003, while the same
    // kind of path with NextLevel "0" returns the parameter itself.
    EXPECT_EQ(r[5].response_method, "Fault");
    EXPECT_EQ(r[5].fault_code, 9003);
    auto one = infos(r[6]);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].name, IGD + "DeviceInfo.ProvisioningCode");
    EXPECT_EQ(one[0].writable, "1");
    // The three 9005 cases are the spelling "TRUE", an object that doesn't exist, and a request
    // without NextLevel.
    for (int i : {7, 8, 9}) {
        EXPECT_EQ(r[i].response_method, "Fault") << i;
        EXPECT_EQ(r[i].fault_code, 9005) << i;
    }
}

TEST_F(Objects, Tr181ModelIsWalkedFromDevice)
{
    // This record selects the TR-181 model. It is written before the start, so the agent comes up
    // with Device. as its root.
    world.set_int(0x30000a, 1);
    acs.set_script(1, {gpn("", "1"), gpn("", "0"), gpn("Device.", "1"),
                       gpa({"Device.ManagementServer.ConnectionRequestURL"})});
    auto s = run(1);
    ASSERT_FALSE(s.empty());
    const auto &r = s[0].rpcs;
    ASSERT_EQ(r.size(), 4u) << summary(s);
    EXPECT_EQ(names_of(infos(r[0])), std::vector<std::string>{"Device."});
    auto all = names_of(infos(r[1]));
    ASSERT_GT(all.size(), 20u);
    EXPECT_EQ(all[0], "Device.");
    EXPECT_TRUE(std::find(all.begin(), all.end(), "Device.IP.Interface.1.") != all.end());
    for (auto &n : all)
        EXPECT_EQ(n.rfind("Device.", 0), 0u) << n;
    auto level = names_of(infos(r[2]));
    EXPECT_TRUE(std::find(level.begin(), level.end(), "Device.ManagementServer.") != level.end());
    // One level below Device. an object such as "Device.IP." has two dots and a parameter has one.
    // More dots would mean that the walk went too deep.
    for (auto &n : level)
        EXPECT_EQ(std::count(n.begin(), n.end(), '.'), n.back() == '.' ? 2 : 1) << n;
    auto a = attrs(r[3]);
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].noti, "2");
}

TEST_F(Objects, AttributesAreCheckedStoredAndSurviveARestart)
{
    const std::string SW = IGD + "DeviceInfo.SoftwareVersion";
    const std::string PC = IGD + "DeviceInfo.ProvisioningCode";
    const std::string URLP = IGD + "ManagementServer.URL";
    const std::string MS = IGD + "ManagementServer.";
    acs.set_script(
        1,
        {
            gpa({SW, PC}),
            spa({{SW, "true", "1", "false", ""}, {URLP, "1", "2", "1", "Subscriber"}}),
            spa({{PC, "0", "", "true", ""}}),
            gpa({SW, URLP, PC}),
            spa({{SW, "true", "3", "false", ""}}),
            // The ManagementServer holds ConnectionRequestURL, whose
            // notification is fixed: refused even for the access list alone.
            spa({{MS, "false", "", "true", "Nobody"}}),
            spa({{PC, "true", "1", "false", ""}, {IGD + "DeviceInfo.NoSuch", "1", "1", "0", ""}}),
            spa({{IGD + "DeviceInfo.UpTime", "1", "2", "0", ""}}),
            gpa({SW, MS}),
            gpa({IGD + "DeviceInfo."}),
            gpa({IGD + "Nope"}),
        });
    // After the restart: the stored values, then notification 0 drops a record.
    acs.set_script(2, {gpa({SW, URLP, PC}), spa({{URLP, "1", "0", "0", ""}}), gpa({URLP})});
    auto s = run(1);
    ASSERT_FALSE(s.empty());
    const auto &r = s[0].rpcs;
    ASSERT_EQ(r.size(), 11u) << summary(s);

    auto before = attrs(r[0]);
    ASSERT_EQ(before.size(), 2u);
    // These are the defaults, read before anything is set: notification 2 and access list
    // Subscriber. The later checks show a change only because they differ from these.
    EXPECT_EQ(before[0].noti, "2");
    EXPECT_EQ(before[0].acl, "Subscriber");
    for (int i : {1, 2})
        EXPECT_EQ(r[i].response_method, "SetParameterAttributesResponse") << r[i].envelope;
    auto after = attrs(r[3]);
    ASSERT_EQ(after.size(), 3u);
    EXPECT_EQ(after[0].name, SW);
    EXPECT_EQ(after[0].noti, "1");
    EXPECT_EQ(after[1].noti, "2");
    EXPECT_EQ(after[1].acl, "Subscriber");
    // The request for this parameter had NotificationChange 0, so its default 2 remains although
    // its access list was emptied.
    EXPECT_EQ(after[2].noti, "2");
    EXPECT_EQ(after[2].acl, "") << "an empty access list";

    // Notification 3 is outside the accepted values and gives 9003. The two 9009 answers below are
    // for notification settings the agent refuses, on ManagementServer. and on UpTime.
    EXPECT_EQ(r[4].fault_code, 9003);
    EXPECT_EQ(r[5].fault_code, 9009);
    // The first entry of this request is valid and only the second name is unknown. The whole
    // request must fail, so ProvisioningCode may not move to 1, which the read of DeviceInfo.
    // checks further down.
    EXPECT_EQ(r[6].fault_code, 9005);
    EXPECT_EQ(r[7].fault_code, 9009);
    // None of the refused requests changed anything.
    auto unchanged = attrs(r[8]);
    ASSERT_GT(unchanged.size(), 5u);
    EXPECT_EQ(unchanged[0].noti, "1");
    for (auto &a : unchanged) {
        EXPECT_NE(a.acl, "Nobody") << a.name;
        if (a.name == MS + "ConnectionRequestURL") {
            EXPECT_EQ(a.noti, "2");
        }
    }
    auto info_attrs = attrs(r[9]);
    for (auto &a : info_attrs)
        if (a.name == PC) {
            EXPECT_EQ(a.noti, "2") << "the faulted request changed nothing";
        }
    EXPECT_EQ(r[10].fault_code, 9005);

    // attri.conf holds the three changed parameters in order, and the store
    // copy equals it byte for byte.
    std::string bytes = read_file(world.conf + "attri.conf");
    auto recs = attri_conf(bytes);
    // Five parameters were named in successful or refused requests on single names, yet only the
    // three that were really changed have a record.
    ASSERT_EQ(recs.size(), 3u);
    EXPECT_EQ(recs[0].name, SW);
    EXPECT_EQ(recs[0].noti, "1");
    EXPECT_EQ(recs[1].name, URLP);
    EXPECT_EQ(recs[1].acl, "Subscriber");
    EXPECT_EQ(recs[2].name, PC);
    EXPECT_EQ(recs[2].acl, "");
    EXPECT_EQ(store_copy(), bytes);

    world.stop();
    world.start();
    // The count runs over the life of the ACS, not of the agent process, so the first session
    // after the restart is number 2 and takes the second script.
    ASSERT_TRUE(acs.wait_sessions(2, 40s)) << summary(acs.sessions());
    s = acs.sessions();
    ASSERT_GE(s.size(), 2u);
    const auto &r2 = s[1].rpcs;
    ASSERT_EQ(r2.size(), 3u) << summary(s);
    auto kept = attrs(r2[0]);
    ASSERT_EQ(kept.size(), 3u);
    EXPECT_EQ(kept[0].noti, "1");
    EXPECT_EQ(kept[1].noti, "2");
    EXPECT_EQ(kept[2].acl, "");
    EXPECT_EQ(attrs(r2[2])[0].noti, "0");
    recs = attri_conf(read_file(world.conf + "attri.conf"));
    // Dropping the URL record leaves 4 + 2 * 332 = 668 bytes. The store copy must shrink with the
    // file, or leftovers of the longer version would show up in the comparison below.
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0].name, SW);
    EXPECT_EQ(recs[1].name, PC);
    EXPECT_EQ(store_copy(), read_file(world.conf + "attri.conf"));
}

TEST_F(Objects, InstancesAreAddedAndDeletedThroughTheDevice)
{
    // The path of instance 1 without its last dot is a prefix of the path of instance 11. With
    // both present, a delete that matched too loosely would also hit 11.
    set_list(WIPC_LIST_11, {1, 11});
    const std::string E1 = WIPC + "1.Enable", E11 = WIPC + "11.Enable";
    acs.set_script(1, {
                          spa({{E1, "1", "2", "0", ""}, {E11, "1", "1", "0", ""}}),
                          acs_sim::rpc_from_line("AddObject " + WIPC + " key-add-1"),
                          gpn(WIPC, "true"),
                          acs_sim::rpc_from_line("DeleteObject " + WIPC + "1. key-del"),
                          acs_sim::rpc_from_line("AddObject " + WIPC + " key-add-2"),
                          acs_sim::rpc_from_line("AddObject " + WIPC + " k"),
                          acs_sim::rpc_from_line("AddObject " + WIPC + " k"),
                          acs_sim::rpc_from_line("AddObject " + WIPC + "1. k"),
                          acs_sim::rpc_from_line("DeleteObject " + WIPC + " k"),
                          acs_sim::rpc_from_line("DeleteObject " + WIPC + "1 k"),
                          acs_sim::rpc_from_line("AddObject " + IGD + "DeviceInfo. k"),
                          "<cwmp:AddObject><ObjectName>" + WIPC + "</ObjectName></cwmp:AddObject>",
                          acs_sim::rpc_from_line("ScheduleInform 1"),
                      });
    acs.set_script(2, {gpn(WIPC, "1")});
    acs.set_script(3, {gpn(WIPC, "1")});
    // The script ends with ScheduleInform 1, which brings the second session while the same
    // process runs, so two sessions are awaited from one start.
    auto s = run(2);
    ASSERT_GE(s.size(), 2u);
    const auto &r = s[0].rpcs;
    ASSERT_EQ(r.size(), 13u) << summary(s);

    ASSERT_EQ(r[1].response_method, "AddObjectResponse") << r[1].envelope;
    std::string n1 = between(r[1].envelope, 0, "<InstanceNumber>", "</InstanceNumber>");
    EXPECT_EQ(between(r[1].envelope, 0, "<Status>", "</Status>"), "0");
    // The device picks the number, so the test only demands one that is neither empty, 0 nor
    // already in use. Later paths are built from the number returned.
    EXPECT_TRUE(n1 != "" && n1 != "0" && n1 != "1" && n1 != "11") << n1;
    EXPECT_EQ(names_of(infos(r[2])),
              (std::vector<std::string>{WIPC + "1.", WIPC + "11.", WIPC + n1 + "."}));

    EXPECT_EQ(r[3].response_method, "DeleteObjectResponse");
    EXPECT_EQ(between(r[3].envelope, 0, "<Status>", "</Status>"), "0");
    ASSERT_EQ(r[4].response_method, "AddObjectResponse");
    std::string n2 = between(r[4].envelope, 0, "<InstanceNumber>", "</InstanceNumber>");
    // Instances 11, n1, n2 and one more reach the table's max of 4.
    EXPECT_EQ(r[5].response_method, "AddObjectResponse");
    std::string n3 = between(r[5].envelope, 0, "<InstanceNumber>", "</InstanceNumber>");
    // The table goes from two instances to 3 by the first add, to 2 by the delete, then to 3 and
    // 4. The next add finds it full and gets 9004.
    EXPECT_EQ(r[6].fault_code, 9004);
    // In order: AddObject on an instance, DeleteObject on a table, DeleteObject without the final
    // dot, AddObject on an object that isn't a table, and AddObject without a ParameterKey.
    struct {
        int i, code;
    } faults[] = {{7, 9005}, {8, 9005}, {9, 9005}, {10, 9005}, {11, 9005}};
    for (auto &f : faults)
        EXPECT_EQ(r[f.i].fault_code, f.code) << f.i << " " << r[f.i].envelope;

    // The records of instance 1 went with it; those of instance 11 stay.
    auto recs = attri_conf(read_file(world.conf + "attri.conf"));
    // Both Enable parameters were given a record by the first request, so a single record for 11
    // shows that the delete removed exactly one.
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].name, E11);

    // The next session: the key of the last successful AddObject, the
    // instances as they now are.
    const auto *key = s[1].find_parameter(IGD + "ManagementServer.ParameterKey");
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(key->value, "k");
    // Within the running agent new instances are listed after the older ones, so this order is
    // part of the check.
    std::vector<std::string> now = {WIPC + "11.", WIPC + n1 + ".", WIPC + n2 + ".",
                                    WIPC + n3 + "."};
    ASSERT_EQ(s[1].rpcs.size(), 1u);
    EXPECT_EQ(names_of(infos(s[1].rpcs[0])), now);

    // After a restart the tree enumerates the same instances from the device.
    world.stop();
    world.start();
    ASSERT_TRUE(acs.wait_sessions(3, 40s)) << summary(acs.sessions());
    s = acs.sessions();
    ASSERT_GE(s.size(), 3u);
    ASSERT_EQ(s[2].rpcs.size(), 1u);
    auto restarted = names_of(infos(s[2].rpcs[0]));
    // After the restart only the set of instances matters, so both lists are sorted as text. That
    // order isn't numeric, but it is the same on both sides.
    std::sort(now.begin(), now.end());
    std::sort(restarted.begin(), restarted.end());
    EXPECT_EQ(restarted, now);
}

} // namespace
