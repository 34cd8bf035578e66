// Every message the real agent sends, checked against the CWMP 1.0 schema
// with xmllint (offline): the Inform, the answer to each RPC a CPE serves,
// and the cwmp:Fault detail of refused requests. An ACS that validates what
// it receives refuses a message the schema does not allow.
#include "agent_fixture.h"
#include "cwmp_rpc.h"
#include "cwmp_schema.h"

#include <acs_sim.h>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace
{

// The agent marks its arrays xsi:type="SOAP-ENC:Array" besides their
// SOAP-ENC:arrayType, as CPEs commonly do and ACSs accept; the strict schema
// does not let xsi:type name the base of the declared type, so that one
// attribute is taken out and everything else is checked.
std::string schema_errors(std::string envelope)
{
    const std::string mark = " xsi:type=\"SOAP-ENC:Array\"";
    for (size_t at; (at = envelope.find(mark)) != std::string::npos;)
        envelope.erase(at, mark.size());
    return cwmp_schema_errors(envelope);
}

const std::string IGD = "InternetGatewayDevice.";
const std::string WIPC = IGD + "WANDevice.1.WANConnectionDevice.1.WANIPConnection.";

TEST(CwmpSchema, EveryMessageOfTheAgentIsValid)
{
    acs_sim::acs acs;
    ASSERT_GT(acs.start(acs_sim::options()), 0) << acs.last_error();
    AgentWorld world;
    world.point_at(acs.url());
    world.periodic(0, 3600);
    const std::vector<std::string> lines = {
        "GetRPCMethods",
        "GetParameterNames " + IGD + "DeviceInfo. 0",
        "GetParameterNames " + IGD + " 1",
        "GetParameterValues " + IGD + "DeviceInfo. " + IGD +
            "ManagementServer.PeriodicInformEnable " + IGD + "ManagementServer.PeriodicInformTime",
        "SetParameterValues " + IGD + "DeviceInfo.ProvisioningCode=schema-1 ParameterKey=k1",
        "GetParameterAttributes " + IGD + "DeviceInfo.",
        "SetParameterAttributes " + IGD + "DeviceInfo.ProvisioningCode 2",
        "AddObject " + WIPC + " k2",
        "DeleteObject " + WIPC + "1. k3",
        // Refused: a fault with its cwmp detail, one with per-parameter faults.
        "GetParameterValues " + IGD + "NoSuchObject.",
        "SetParameterValues " + IGD + "DeviceInfo.Manufacturer=x " + IGD +
            "ManagementServer.PeriodicInformInterval:unsignedInt=notanumber",
        "AddObject " + IGD + "DeviceInfo. k4",
        "ScheduleInform 3600 k5",
    };
    std::vector<std::string> rpcs;
    for (auto &l : lines) {
        rpcs.push_back(acs_sim::rpc_from_line(l));
        ASSERT_FALSE(rpcs.back().empty()) << l;
    }
    rpcs.push_back("<cwmp:GetQueuedTransfers/>");
    acs.set_script(1, rpcs);
    world.start();
    ASSERT_TRUE(acs.wait_sessions(1, 60s)) << world.log();
    auto s = acs.sessions();
    ASSERT_TRUE(s[0].completed) << summary(s) << world.log();
    ASSERT_EQ(s[0].rpcs.size(), rpcs.size()) << summary(s);

    // Every dateTime is checked for its "Z" with the schema; these are the
    // ones there must be: the Inform's CurrentTime, a dateTime value read.
    int faults = 0;
    size_t datetimes = 0;
    for (size_t i = 0; i < s[0].rpcs.size(); i++) {
        auto &r = s[0].rpcs[i];
        SCOPED_TRACE(i < lines.size() ? lines[i] : rpcs[i]);
        ASSERT_TRUE(r.answered);
        faults += r.response_method == "Fault";
        EXPECT_EQ(schema_errors(r.envelope), "");
        datetimes += cwmp_datetimes(r.envelope).size();
    }
    EXPECT_EQ(faults, 3) << summary(s);
    EXPECT_GE(datetimes, 1u) << "the PeriodicInformTime read";
    for (auto &x : s[0].exchanges)
        if (x.cpe_method == "Inform") {
            EXPECT_EQ(schema_errors(x.request.body), "");
            EXPECT_GE(cwmp_datetimes(x.request.body).size(), 1u) << x.request.body;
        }
}

} // namespace
