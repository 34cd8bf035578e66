// Answers bounded while they are built: a malicious ACS names the whole
// tree thousands of times in one GetParameterValues or
// GetParameterAttributes. The real agent, under a 512 MiB address-space
// limit, answers 9004 as soon as the answer would pass the largest message
// it builds, its memory stays within a few times that size, and the
// session goes on to the next request.
#include "agent_fixture.h"

#include <acs_sim.h>

#include <gtest/gtest.h>

#include <sys/resource.h>

using namespace std::chrono_literals;

namespace
{

const std::string IGD = "InternetGatewayDevice.";

std::string names_request(const std::string &method, const std::string &name, int times)
{
    std::string s = "<cwmp:" + method + "><ParameterNames SOAP-ENC:arrayType=\"xsd:string[" +
                    std::to_string(times) + "]\">";
    for (int i = 0; i < times; i++)
        s += "<string>" + name + "</string>";
    return s + "</ParameterNames></cwmp:" + method + ">";
}

TEST(BoundedAnswers, TheTreeNamedThousandsOfTimesIs9004AndTheSessionGoesOn)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's shadow memory does not fit an address-space limit";
#endif
    acs_sim::acs acs;
    acs_sim::options opt;
    ASSERT_GT(acs.start(opt), 0) << acs.last_error();
    AgentWorld world;
    world.point_at(acs.url());
    world.periodic(0, 3600);
    std::string gpv_flood = names_request("GetParameterValues", IGD, 6000);
    std::string gpa_flood = names_request("GetParameterAttributes", IGD, 2000);
    EXPECT_GT(gpv_flood.size(), 230000u);
    acs.set_script(1, {gpv_flood, names_request("GetParameterValues", IGD + "DeviceInfo.", 1),
                       gpa_flood, names_request("GetParameterAttributes", IGD, 1)});
    // The agent runs under a 512 MiB address-space limit, as on a small
    // device (the soft limit, for the agent alone: the test's own is back
    // right after the fork).
    rlimit old;
    ASSERT_EQ(getrlimit(RLIMIT_AS, &old), 0);
    rlimit small = {512ul << 20, old.rlim_max};
    ASSERT_EQ(setrlimit(RLIMIT_AS, &small), 0);
    world.start();
    ASSERT_EQ(setrlimit(RLIMIT_AS, &old), 0);

    ASSERT_TRUE(acs.wait_sessions(1, 60s, true)) << world.log();
    auto s = acs.sessions()[0];
    ASSERT_EQ(s.rpcs.size(), 4u) << s.end_reason << world.log();
    auto &big_gpv = s.rpcs[0], &one_gpv = s.rpcs[1], &big_gpa = s.rpcs[2], &one_gpa = s.rpcs[3];
    ASSERT_TRUE(big_gpv.answered && big_gpa.answered && one_gpv.answered && one_gpa.answered)
        << s.end_reason;
    EXPECT_EQ(big_gpv.response_method, "Fault");
    EXPECT_EQ(big_gpv.fault_code, 9004) << big_gpv.envelope.substr(0, 2000);
    EXPECT_EQ(big_gpa.response_method, "Fault");
    EXPECT_EQ(big_gpa.fault_code, 9004) << big_gpa.envelope.substr(0, 2000);
    // The session went on: the next requests are answered whole.
    EXPECT_EQ(one_gpv.response_method, "GetParameterValuesResponse");
    EXPECT_GT(one_gpv.values.size(), 5u);
    EXPECT_EQ(one_gpa.response_method, "GetParameterAttributesResponse");
    EXPECT_GT(one_gpa.envelope.size(), 10000u) << "the whole tree's attributes, once";
    EXPECT_TRUE(s.completed) << s.end_reason;

    // Peak memory: the agent's own (about 8 MiB) and a few times the largest
    // message (4 MiB by default), not the hundreds of megabytes of the
    // whole answer.
    long hwm = world.status_kib("VmHWM:");
    EXPECT_GT(hwm, 0);
    EXPECT_LT(hwm, 8 * 1024 + 6 * 4096) << "VmHWM " << hwm << " KiB";
    EXPECT_TRUE(world.alive());
}

} // namespace
