// Both shipped models held against what the Broadband Forum's XML says of
// each parameter (tests/integration/bbf_facts.py reads the XML, not the
// generator): what it declares read-only is reported and refused as such,
// what it marks hidden or secured reads back empty after a set, and the
// sizes of hexBinary values count bytes. The real agent answers.
#include "agent_fixture.h"
#include "cwmp_rpc.h"

#include <acs_sim.h>

#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <set>

using namespace std::chrono_literals;

namespace
{

// One row of the script's output, less the path that keys it. The tests compare access with
// "readOnly", secret with "secret" and forced with "forced"; sizes is "-" when the XML gives none.
struct xml_fact {
    std::string access, secret, base, sizes, forced;
};

// Path ("{i}" for instance numbers) -> what the XML says, for a profile.
std::map<std::string, xml_fact> bbf_facts(const std::string &profile)
{
    // The paths are in single quotes so that a source directory with spaces still reaches python3
    // as one argument each.
    std::string cmd = "python3 '" + std::string(SOURCE_ROOT) +
                      "/tests/integration/bbf_facts.py' '" + std::string(SOURCE_ROOT) +
                      "/data/model/" + profile + "'";
    std::map<std::string, xml_fact> out;
    FILE *f = popen(cmd.c_str(), "r");
    // A pipe that does not open gives an empty map, not an error, so a test that relies on the
    // facts needs a check that some arrived.
    if (!f)
        return out;
    char line[4096];
    while (fgets(line, sizeof(line), f)) {
        std::vector<std::string> cols;
        std::string l(line);
        if (!l.empty() && l.back() == '\n')
            l.pop_back();
        size_t p = 0;
        // Splits at tabs and keeps empty columns, so a column's position stays its meaning. The
        // text after the last tab is pushed below the loop.
        for (size_t tab; (tab = l.find('\t', p)) != std::string::npos; p = tab + 1)
            cols.push_back(l.substr(p, tab - p));
        cols.push_back(l.substr(p));
        // A line without exactly six columns is dropped; when a path comes twice, the later line
        // wins.
        if (cols.size() == 6)
            out[cols[0]] = {cols[1], cols[2], cols[3], cols[4], cols[5]};
    }
    pclose(f);
    return out;
}

// A parameter's path with its instance numbers as "{i}".
std::string template_of(const std::string &name)
{
    // Cuts the name at its dots and swaps each label made of digits alone:
    // "Device.WiFi.AccessPoint.1.WPS.PIN" becomes "Device.WiFi.AccessPoint.{i}.WPS.PIN", the form
    // in which the facts are keyed. A name without instance numbers comes back unchanged, which
    // the Inform test uses to tell parameters outside tables.
    std::string out, label;
    auto flush = [&](bool dot) {
        // An empty label, as after a trailing dot, must not count as a number, or "Device." would
        // end in "{i}".
        bool number = !label.empty();
        // isdigit is undefined for negative values, hence the cast from a char that may be signed.
        for (char c : label)
            number = number && isdigit(static_cast<unsigned char>(c));
        out += number ? "{i}" : label;
        if (dot)
            out += ".";
        label.clear();
    };
    for (char c : name) {
        if (c == '.')
            flush(true);
        else
            label += c;
    }
    // The last label has no dot after it, so the loop leaves it pending.
    flush(false);
    return out;
}

std::map<std::string, std::string> writable_of(const std::string &envelope)
{
    std::map<std::string, std::string> out;
    size_t p = 0;
    while ((p = envelope.find("<ParameterInfoStruct>", p)) != std::string::npos) {
        out[between(envelope, p, "<Name>", "</Name>")] =
            between(envelope, p, "<Writable>", "</Writable>");
        // Steps off the tag just found; without it find would return the same position for ever.
        p++;
    }
    return out;
}

std::string all_names()
{
    // In CWMP an empty path with NextLevel false asks for the whole tree below the root, objects
    // as well as parameters.
    return "<cwmp:GetParameterNames><ParameterPath></ParameterPath><NextLevel>false</NextLevel>"
           "</cwmp:GetParameterNames>";
}

// A value of the type that reaches the access check (the type must match).
std::string some_value(const std::string &type)
{
    if (type == "xsd:boolean")
        return "0";
    if (type == "xsd:unsignedInt" || type == "xsd:int")
        return "1";
    if (type == "xsd:dateTime")
        return "2027-01-01T00:00:00Z";
    if (type == "xsd:base64")
        return "AAAA";
    return "x";
}

// A value that passes the XML's sizes: digits for a string (they also pass
// the patterns of PINs), bytes for hexBinary.
std::string valid_secret(const xml_fact &f, const std::string &type)
{
    // Only strings are built to size here; hexBinary values travel as xsd:string too and are told
    // apart by the XML's base type below.
    if (type != "xsd:string")
        return some_value(type);
    // Zero stands for "no limit given" in both bounds. Only the first of several comma-separated
    // ranges is used: "5:5,13:13" gives lo 5 and hi 5.
    long lo = 0, hi = 0;
    if (f.sizes != "-") {
        std::string first = f.sizes.substr(0, f.sizes.find(','));
        lo = atol(first.c_str());
        // Without a colon find returns npos, and npos + 1 wraps to 0, so the same number is read
        // again: "16" means exactly 16. An empty upper bound, as in "8:", reads as 0.
        hi = atol(first.c_str() + first.find(':') + 1);
    }
    if (f.base == "hexBinary") {
        // Takes the upper bound, else the lower, else 8. The loop writes two hex digits per byte,
        // so 5 bytes become the ten characters "a5a5a5a5a5".
        long bytes = hi ? hi : lo ? lo : 8;
        std::string v;
        for (long i = 0; i < bytes; i++)
            v += "a5";
        return v;
    }
    // At least 8 characters, more if the minimum asks for it, and cut to the maximum: "8:63" gives
    // "12345678", "0:4" gives "1234". The digits run from 1 to 8 and start again.
    long n = lo > 8 ? lo : 8;
    if (hi && n > hi)
        n = hi;
    std::string v;
    for (long i = 0; i < n; i++)
        v += static_cast<char>('1' + i % 8);
    return v;
}

struct model_case {
    const char *profile;
    bool tr181;
    std::vector<std::string> add; // tables to give an instance first
};

// A table without instances shows none of its parameters in the tree, so a PPP instance is made in
// each model; the secrets test expects Device.PPP.Interface.{i}.Password among what it finds.
const model_case MODELS[] = {
    {"tr098.profile",
     false,
     {"InternetGatewayDevice.WANDevice.1.WANConnectionDevice.1.WANPPPConnection."}},
    {"tr181.profile", true, {"Device.PPP.Interface."}},
};

// The tree as the agent reports it: names with Writable, values with types.
struct tree_view {
    std::map<std::string, std::string> writable, type, value;
};

// Each test that compares a set with the tree runs the agent twice on one ACS and one world:
// first_look is session 1 and learns names and types, then run plays the sets as session 2. What
// the first run added must still be there in the second, so both objects have to outlive the two
// calls.
struct ModelVsXml : ::testing::Test {
    // Runs the agent once with the script (after instances of m.add are
    // made) and returns the sessions' records.
    std::vector<acs_sim::session_record> run(AgentWorld &world, acs_sim::acs &acs,
                                             std::vector<std::string> script, size_t sessions)
    {
        // Here sessions is both the number of the session that gets the script and the total to
        // wait for, counted over the life of the ACS. The caller therefore passes 1 for the first
        // run and 2 for the next.
        acs.set_script(static_cast<int>(sessions), script);
        world.start({"-L", "2", "-M", "1"});
        bool ok = acs.wait_sessions(sessions, 60s);
        // Stopped before the result is judged, so the agent is down on a timeout too and the next
        // run can start it again.
        world.stop();
        // ASSERT_ macros need a function that returns void, so a timeout is only recorded here;
        // the callers check the number of sessions before they index.
        EXPECT_TRUE(ok) << summary(acs.sessions());
        return acs.sessions();
    }
    tree_view first_look(const model_case &m, AgentWorld &world, acs_sim::acs &acs)
    {
        std::vector<std::string> script;
        for (auto &t : m.add)
            script.push_back(acs_sim::rpc_from_line("AddObject " + t + " add"));
        // The names and values are asked for after the AddObject calls, so the new instances are
        // in both answers.
        script.push_back(all_names());
        script.push_back(gpv({m.tr181 ? "Device." : "InternetGatewayDevice."}));
        auto s = run(world, acs, script, 1);
        tree_view t;
        // An incomplete session gives an empty tree; callers must assert that type is not empty
        // before going on.
        if (s.empty() || s[0].rpcs.size() != script.size())
            return t;
        const auto &r = s[0].rpcs;
        for (size_t i = 0; i < m.add.size(); i++)
            EXPECT_EQ(r[i].response_method, "AddObjectResponse") << r[i].envelope;
        // Answers come in script order: one per added table, then the names, then the values. With
        // one table these are r[0], r[1] and r[2].
        t.writable = writable_of(r[m.add.size()].envelope);
        for (auto &v : r[m.add.size() + 1].values) {
            t.type[v.name] = v.type;
            t.value[v.name] = v.value;
        }
        return t;
    }
};

TEST_F(ModelVsXml, WhatTheXmlDeclaresReadOnlyIsReportedAndRefusedAsReadOnly)
{
    for (const auto &m : MODELS) {
        SCOPED_TRACE(m.profile);
        auto facts = bbf_facts(m.profile);
        // Guards against an empty pass: if the script failed there would be no facts, and no
        // parameter would be tested.
        ASSERT_GT(facts.size(), 1000u);
        acs_sim::acs acs;
        acs_sim::options opt;
        ASSERT_GT(acs.start(opt), 0) << acs.last_error();
        AgentWorld world;
        world.point_at(acs.url());
        // Periodic inform is off, so no periodic session can take a number that a script is meant
        // for.
        world.periodic(0, 3600);
        if (m.tr181)
            world.set_int(0x30000a, 1);
        tree_view t = first_look(m, world, acs);
        ASSERT_FALSE(t.type.empty());

        std::vector<pv> sets;
        std::set<std::string> read_only;
        for (auto &[name, type] : t.type) {
            // Parameters the XML does not describe are left out, as are those it does not call
            // read-only.
            auto f = facts.find(template_of(name));
            if (f == facts.end() || f->second.access != "readOnly")
                continue;
            read_only.insert(name);
            EXPECT_EQ(t.writable[name], "0") << name;
            // The type is the one the agent itself reported, so a mismatch of type cannot be the
            // reason for the refusal.
            sets.push_back({name, type, some_value(type)});
        }
        EXPECT_GT(read_only.size(), 100u);
        // The sets go in one request, which CWMP applies as a whole or not at all. The read in the
        // same session then shows whether any of it took hold.
        auto s =
            run(world, acs, {spv(sets), gpv({m.tr181 ? "Device." : "InternetGatewayDevice."})}, 2);
        ASSERT_EQ(s.size(), 2u);
        ASSERT_EQ(s[1].rpcs.size(), 2u) << summary(s);
        const auto &fault = s[1].rpcs[0];
        ASSERT_EQ(fault.response_method, "Fault");
        // 9003 is the fault of the whole request; the 9008 for a parameter that is not writable
        // stands in the entry of each parameter.
        EXPECT_EQ(fault.fault_code, 9003);
        std::set<std::string> refused;
        for (auto &pf : param_faults(fault.envelope)) {
            EXPECT_EQ(pf.code, 9008) << pf.name;
            refused.insert(pf.name);
        }
        // Equal sets check both directions: a read-only parameter the agent let through is missing
        // from refused, and one refused without cause is extra.
        EXPECT_EQ(refused, read_only);
        // Nothing was applied: the addresses read as before.
        for (auto &v : s[1].rpcs[1].values) {
            // Only names containing IPAddress or AddressingType are compared with the first run;
            // other values pass here unchecked.
            bool address = v.name.find("IPAddress") != std::string::npos ||
                           v.name.find("AddressingType") != std::string::npos;
            EXPECT_TRUE(!address || v.value == t.value[v.name]) << v.name << " " << v.value;
        }
    }
}

TEST_F(ModelVsXml, EveryHiddenOrSecuredParameterReadsBackEmptyAfterASet)
{
    for (const auto &m : MODELS) {
        SCOPED_TRACE(m.profile);
        auto facts = bbf_facts(m.profile);
        acs_sim::acs acs;
        acs_sim::options opt;
        ASSERT_GT(acs.start(opt), 0) << acs.last_error();
        AgentWorld world;
        world.point_at(acs.url());
        world.periodic(0, 3600);
        if (m.tr181)
            world.set_int(0x30000a, 1);
        tree_view t = first_look(m, world, acs);
        ASSERT_FALSE(t.type.empty());

        // Two lists in step: script[i] sets secrets[i]. One request per secret keeps a refusal
        // from undoing the other sets and shows which secret it concerns.
        std::vector<std::string> script, secrets;
        for (auto &[name, type] : t.type) {
            auto f = facts.find(template_of(name));
            if (f == facts.end() || f->second.secret != "secret")
                continue;
            secrets.push_back(name);
            script.push_back(spv({{name, type, valid_secret(f->second, type)}}));
        }
        // One read after the last set, in the same session, so it is the last answer, r.back().
        script.push_back(gpv(secrets));
        auto s = run(world, acs, script, 2);
        ASSERT_EQ(s.size(), 2u);
        const auto &r = s[1].rpcs;
        ASSERT_EQ(r.size(), script.size()) << summary(s);
        for (size_t i = 0; i < secrets.size(); i++)
            EXPECT_EQ(r[i].response_method, "SetParameterValuesResponse")
                << secrets[i] << ": " << r[i].envelope;
        const auto &read = r.back();
        // Without the count, a secret missing from the answer would slip through the loop below.
        ASSERT_EQ(read.values.size(), secrets.size()) << read.envelope;
        // An unsignedInt was set to 1 by some_value, so a 0 here differs from what was sent.
        for (auto &v : read.values) {
            // An unsignedInt cannot be empty: a hidden number reads 0.
            EXPECT_EQ(v.value, v.type == "xsd:string" ? "" : "0") << v.name;
        }
        // The secrets of the audit are among them.
        std::set<std::string> tails;
        // Templates fold the instances together, so a secret held by several access points still
        // counts once.
        for (auto &n : secrets)
            tails.insert(template_of(n));
        const char *const tr181_audit[] = {
            "Device.WiFi.AccessPoint.{i}.Security.KeyPassphrase",
            "Device.WiFi.AccessPoint.{i}.Security.SAEPassphrase",
            "Device.WiFi.AccessPoint.{i}.Security.PreSharedKey",
            "Device.WiFi.AccessPoint.{i}.Security.RadiusSecret",
            "Device.WiFi.AccessPoint.{i}.Security.SecondaryRadiusSecret",
            "Device.WiFi.AccessPoint.{i}.WPS.PIN",
            "Device.PPP.Interface.{i}.Password",
        };
        if (m.tr181) {
            for (const char *a : tr181_audit)
                EXPECT_EQ(tails.count(a), 1u) << a;
        } else {
            // For this model only a minimum number is asked for, which also fails if the facts
            // came back empty.
            EXPECT_GE(secrets.size(), 8u);
        }
    }
}

TEST_F(ModelVsXml, HexBinarySizesCountBytes)
{
    acs_sim::acs acs;
    acs_sim::options opt;
    ASSERT_GT(acs.start(opt), 0) << acs.last_error();
    AgentWorld world;
    world.point_at(acs.url());
    world.periodic(0, 3600);
    world.set_int(0x30000a, 1);
    const std::string sec = "Device.WiFi.AccessPoint.1.Security.";
    // The WEPKey rows separate bytes from characters: "0011223344" has ten characters but five
    // bytes and is taken, "001122334455" is six bytes and is refused. "001122334g" has the right
    // length, so only its last character can refuse it. KeyPassphrase is plain text and counts
    // characters: seven are refused, eight taken.
    struct {
        const char *param, *value;
        int fault; // 0: taken
    } cases[] = {
        {"WEPKey", "0011223344", 0},                 // 5 bytes: WEP-64
        {"WEPKey", "00112233445566778899aabbcc", 0}, // 13 bytes: WEP-128
        {"WEPKey", "0011", 9007},                    // 2 bytes
        {"WEPKey", "001122334455", 9007},            // 6 bytes
        {"WEPKey", "001122334g", 9007},              // no hex digit
        {"PreSharedKey", "a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5", 0},
        {"PreSharedKey", "a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5",
         9007},
        {"KeyPassphrase", "1234567", 9007}, // below the 8 characters
        {"KeyPassphrase", "12345678", 0},
    };
    std::vector<std::string> script;
    // hexBinary has no CWMP type of its own here and is sent as xsd:string. Each case is its own
    // request, so answer i belongs to case i and a refused value does not affect its neighbours.
    for (auto &c : cases)
        script.push_back(spv({{sec + c.param, "xsd:string", c.value}}));
    acs.set_script(1, script);
    world.start({"-L", "2", "-M", "1"});
    ASSERT_TRUE(acs.wait_sessions(1, 60s)) << summary(acs.sessions());
    auto s = acs.sessions();
    ASSERT_EQ(s[0].rpcs.size(), script.size()) << summary(s);
    for (size_t i = 0; i < script.size(); i++) {
        SCOPED_TRACE(std::string(cases[i].param) + " = " + cases[i].value);
        const auto &r = s[0].rpcs[i];
        if (cases[i].fault == 0) {
            EXPECT_EQ(r.response_method, "SetParameterValuesResponse") << r.envelope;
        } else {
            EXPECT_EQ(param_faults(r.envelope),
                      (std::vector<param_fault>{{sec + cases[i].param, cases[i].fault}}));
        }
    }
}

TEST_F(ModelVsXml, TheInformCarriesTheForcedSetOfTheXmlAndTheDeviceSaysWhatItIs)
{
    for (const auto &m : MODELS) {
        SCOPED_TRACE(m.profile);
        auto facts = bbf_facts(m.profile);
        acs_sim::acs acs;
        acs_sim::options opt;
        ASSERT_GT(acs.start(opt), 0) << acs.last_error();
        AgentWorld world;
        world.point_at(acs.url());
        world.periodic(0, 3600);
        if (m.tr181)
            world.set_int(0x30000a, 1);
        std::string root = m.tr181 ? "Device." : "InternetGatewayDevice.";
        // The script only fetches the names the model has; what is under test is the Inform that
        // opened this same session.
        acs.set_script(1, {all_names()});
        world.start({"-L", "2", "-M", "1"});
        ASSERT_TRUE(acs.wait_sessions(1, 60s)) << summary(acs.sessions());
        auto s = acs.sessions();
        ASSERT_EQ(s[0].rpcs.size(), 1u);
        // Forced: every parameter of the tree the XML forces, outside the
        // tables; TR-098 adds the address of its default WAN connection,
        // which TR-069 forces of that connection alone.
        std::set<std::string> want, got;
        // The expected set starts from the agent's own tree, so a parameter the XML forces but the
        // model lacks is not demanded.
        for (auto &[name, w] : writable_of(s[0].rpcs[0].envelope)) {
            auto f = facts.find(template_of(name));
            // A name equal to its template has no instance number. The WAN address added below has
            // several, so this condition leaves it out.
            if (f != facts.end() && f->second.forced == "forced" && template_of(name) == name)
                want.insert(name);
        }
        if (!m.tr181)
            want.insert("InternetGatewayDevice.WANDevice.1.WANConnectionDevice.1.WANIPConnection.1."
                        "ExternalIPAddress");
        for (auto &p : s[0].parameters)
            got.insert(p.name);
        EXPECT_EQ(got, want);
        // The set got hides repeats; comparing the length of the list with want catches a
        // parameter sent twice.
        EXPECT_EQ(s[0].parameters.size(), want.size()) << "each once";
        // Checked by name as well, so it fails even if the facts were to list this parameter as
        // forced.
        EXPECT_EQ(got.count("Device.DeviceInfo.SpecVersion"), 0u);
        if (m.tr181) {
            const auto *v = s[0].find_parameter("Device.RootDataModelVersion");
            ASSERT_NE(v, nullptr);
            EXPECT_EQ(v->value, "2.17"); // the model of tr181.profile: Device:2.17
        } else {
            const auto *v = s[0].find_parameter("InternetGatewayDevice.DeviceSummary");
            ASSERT_NE(v, nullptr);
            // The root and its version, then the mounted voice service
            // with its instance (TR-106); profiles only where the product
            // meets them.
            EXPECT_EQ(v->value.rfind("InternetGatewayDevice:1.14[](", 0), 0u) << v->value;
            EXPECT_NE(v->value.find("), VoiceService:1.1[1]("), std::string::npos) << v->value;
        }
    }
}

} // namespace
