// A power cut after the ACS was told an Upload is under way, with the real
// agent and lighttpd as the file server.
#include "agent_fixture.h"
#include "file_server.h"
#include "transfer_checks.h"
#include "transfer_rpc.h"

#include <acs_sim.h>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace
{

// The first Upload of a session (DelaySeconds 0), answered with Status 1,
// then the power goes before the session ends (the ACS says nothing more):
// after the restart the file is uploaded and its TransferComplete reported,
// once.
TEST(PowerCut, FirstUploadAnsweredThenCutIsUploadedAndReportedAfterTheRestart)
{
    TempDir fdir;
    FileServer files{fdir};
    ASSERT_TRUE(files.up()) << files.error_log();
    acs_sim::options opt;
    acs_sim::acs acs;
    ASSERT_GT(acs.start(opt), 0);
    AgentWorld world;
    world.point_at(acs.url());
    world.periodic(0, 3600);
    acs.set_script(1, {upload("cut-upload", "2 Vendor Log File", files.url("pub/up.cgi?cut"))});
    // The ACS reads the UploadResponse (the session's third request) and
    // says nothing more.
    acs.set_misbehaviour(1, acs_sim::misbehaviour::stall, 3);
    world.start();
    std::string answer;
    ASSERT_TRUE(eventually(
        [&] {
            auto s = acs.sessions();
            if (!s.empty() && s[0].exchanges.size() >= 3)
                answer = s[0].exchanges[2].request.body;
            return !answer.empty();
        },
        30s))
        << summary(acs.sessions()) << world.log();
    ASSERT_NE(answer.find("UploadResponse"), std::string::npos) << answer;
    ASSERT_EQ(tag(answer, "Status"), "1") << answer;
    world.stop(); // the power cut
    EXPECT_FALSE(files.was_uploaded("cut")) << "nothing went out inside the session";
    world.start();
    ASSERT_TRUE(eventually(
        [&] {
            for (auto &t : transfer_completes(acs.sessions()))
                if (t.key == "cut-upload" && t.acknowledged)
                    return true;
            return false;
        },
        60s))
        << summary(acs.sessions()) << world.log();
    EXPECT_TRUE(files.was_uploaded("cut"));
    int reports = 0;
    for (auto &t : transfer_completes(acs.sessions())) {
        reports += t.key == "cut-upload";
        EXPECT_EQ(t.code, 0) << t.body;
    }
    EXPECT_EQ(reports, 1);
}

} // namespace
