/*
 * Script parsing and the RPC shorthand of the test ACS: pure text in, records
 * out; no sockets.
 */
#include "acs_sim.h"
#include "acs_soap.h"

#include <gtest/gtest.h>

namespace
{

TEST(RpcShorthand, BuildsMethodElements)
{
    struct {
        const char *line;
        const char *contains;
    } cases[] = {
        {"GetRPCMethods", "<cwmp:GetRPCMethods/>"},
        {"GetParameterValues A.B. A.C",
         "<ParameterNames "
         "SOAP-ENC:arrayType=\"xsd:string[2]\"><string>A.B.</string><string>A.C</string>"},
        {"GetParameterNames InternetGatewayDevice. 1",
         "<ParameterPath>InternetGatewayDevice.</ParameterPath><NextLevel>1</NextLevel>"},
        {"SetParameterValues X.Interval:unsignedInt=60 ParameterKey=k1",
         "<Name>X.Interval</Name><Value xsi:type=\"xsd:unsignedInt\">60</Value>"},
        {"SetParameterValues X.Name=a<b", "<Value xsi:type=\"xsd:string\">a&lt;b</Value>"},
        {"Reboot key7", "<cwmp:Reboot><CommandKey>key7</CommandKey></cwmp:Reboot>"},
        {"AddObject A.B. k", "<ObjectName>A.B.</ObjectName><ParameterKey>k</ParameterKey>"},
        {"Download 1 http://127.0.0.1/fw.bin 100", "<FileType>1 Firmware Upgrade Image</FileType>"},
        {"  <cwmp:Kicked/>  ", "<cwmp:Kicked/>"},
    };
    for (const auto &c : cases) {
        std::string rpc = acs_sim::rpc_from_line(c.line);
        EXPECT_NE(rpc.find(c.contains), std::string::npos) << c.line << " -> " << rpc;
    }
    EXPECT_NE(acs_sim::rpc_from_line("SetParameterValues X.Name=a<b")
                  .find("<ParameterKey></ParameterKey>"),
              std::string::npos);
    for (const char *bad :
         {"NoSuchMethod", "GetParameterValues", "SetParameterValues NoEquals", ""})
        EXPECT_EQ(acs_sim::rpc_from_line(bad), "") << bad;
}

TEST(ScriptFile, BlocksSelectorsAndDirectives)
{
    const char *text = "# comment\n"
                       "GetRPCMethods\n"
                       "---\n"
                       "@session 2\n"
                       "<cwmp:GetParameterValues>\n"
                       "  <ParameterNames><string>A.</string></ParameterNames>\n"
                       "</cwmp:GetParameterValues>\n"
                       "---\n"
                       "@session 3\n"
                       "@misbehave stall 2\n"
                       "---\n"
                       "@fault TransferComplete 8005 Retry it\n"
                       "---\n"
                       "Reboot k\n";
    acs_sim::script s;
    std::string err;
    ASSERT_TRUE(acs_sim::parse_script(text, s, err)) << err;
    ASSERT_EQ(s.rpcs.size(), 3u);
    EXPECT_EQ(s.rpcs[0].first, 0);
    EXPECT_EQ(s.rpcs[0].second, "<cwmp:GetRPCMethods/>");
    EXPECT_EQ(s.rpcs[1].first, 2);
    EXPECT_NE(s.rpcs[1].second.find("<string>A.</string>"), std::string::npos);
    EXPECT_EQ(s.rpcs[2].first, 0); /* a selector holds for its own block only */
    ASSERT_EQ(s.misbehaviours.size(), 1u);
    EXPECT_EQ(s.misbehaviours[0].first, 3);
    EXPECT_EQ(s.misbehaviours[0].second.first, acs_sim::misbehaviour::stall);
    EXPECT_EQ(s.misbehaviours[0].second.second, 2);
    ASSERT_EQ(s.faults.size(), 1u);
    EXPECT_EQ(s.faults[0].method, "TransferComplete");
    EXPECT_EQ(s.faults[0].code, 8005);
    EXPECT_EQ(s.faults[0].fault_string, "Retry it");
}

TEST(ScriptFile, ErrorsNameTheLine)
{
    struct {
        const char *text;
        const char *error;
    } cases[] = {
        {"GetRPCMethods\n---\nFrobnicate\n", "line 3: unknown RPC shorthand"},
        {"<cwmp:Reboot><CommandKey>x</cwmp:Reboot>\n", "line 1: the RPC is not well-formed"},
        {"@misbehave explode\n", "line 1: unknown misbehaviour"},
        {"@session x\n", "line 1: bad session number"},
        {"@whatever\n", "line 1: unknown directive"},
        {"GetRPCMethods\nReboot\n", "line 1: a shorthand RPC is one line"},
    };
    for (const auto &c : cases) {
        acs_sim::script s;
        std::string err;
        EXPECT_FALSE(acs_sim::parse_script(c.text, s, err)) << c.text;
        EXPECT_EQ(err.rfind(c.error, 0), 0u) << err;
    }
}

TEST(ScriptFile, DemoScriptParses)
{
    acs_sim::script s;
    std::string err;
    ASSERT_TRUE(acs_sim::load_script(DEMO_SCRIPT, s, err)) << err;
    ASSERT_EQ(s.rpcs.size(), 6u);
    EXPECT_NE(s.rpcs[0].second.find("GetRPCMethods"), std::string::npos);
    EXPECT_NE(s.rpcs[1].second.find("GetParameterNames"), std::string::npos);
    EXPECT_NE(s.rpcs[2].second.find("InternetGatewayDevice.DeviceInfo."), std::string::npos);
    EXPECT_NE(s.rpcs[3].second.find("ManagementServer.PeriodicInformInterval"), std::string::npos);
    EXPECT_NE(s.rpcs[4].second.find("SetParameterValues"), std::string::npos);
    EXPECT_NE(s.rpcs[4].second.find("VoiceProfile.1.SIP.ProxyServer"), std::string::npos);
    EXPECT_NE(s.rpcs[5].second.find("VoiceProfile.1.Line.1.SIP."), std::string::npos);
}

} // namespace

namespace
{

TEST(Transcript, PasswordsAreMasked)
{
    struct {
        const char *in;
        const char *out;
    } cases[] = {
        {"<Username>u</Username><Password>hunter2</Password>",
         "<Username>u</Username><Password>***</Password>"},
        {"<cwmp:Password>x</cwmp:Password>", "<cwmp:Password>***</cwmp:Password>"},
        {"<ParameterValueStruct><Name>IGD.ManagementServer.ConnectionRequestPassword</Name>\n"
         "<Value xsi:type=\"xsd:string\">pw</Value></ParameterValueStruct>",
         "<ParameterValueStruct><Name>IGD.ManagementServer.ConnectionRequestPassword</Name>\n"
         "<Value xsi:type=\"xsd:string\">***</Value></ParameterValueStruct>"},
        {"<Name>IGD.ManagementServer.Username</Name><Value>admin</Value>",
         "<Name>IGD.ManagementServer.Username</Name><Value>admin</Value>"},
        {"<Password/><Password></Password>", "<Password/><Password></Password>"},
        {"no markup at all", "no markup at all"},
        {"<unterminated", "<unterminated"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(acs_sim::detail::mask_secrets(c.in), c.out) << c.in;
}

} // namespace
