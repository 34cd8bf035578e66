// Credentials go only where they were asked for, and Basic only where no
// one on the path reads it: the ACS's credentials and a redirect named in
// a plain-HTTP answer.
#include "agent_fixture.h"
#include "session_helpers.h"

#include <acs_sim.h>
#include <acs_tls.h>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace
{

size_t requests_with(const std::vector<acs_sim::session_record> &ss, const std::string &header,
                     size_t *all)
{
    size_t n = 0;
    *all = 0;
    for (auto &s : ss)
        for (auto &x : s.exchanges) {
            (*all)++;
            n += x.request.find(header) != nullptr;
        }
    return n;
}

// A plain-HTTP ACS (or whoever answers for it on the path) redirects the
// session to an https host whose certificate the device trusts, and that
// host asks for Basic: it gets no password, only requests without
// credentials. Over https from the start the same Basic challenge is
// answered (TlsSession.HostNameIsSentAsServerNameAndBasicIsAnswered).
TEST(Credentials, ARedirectFromPlainHttpToHttpsGetsNoBasic)
{
    AgentWorld world;
    std::string pki = world.dir.sub("pki");
    std::string err;
    ASSERT_TRUE(acs_sim::make_test_ca(pki, "orvane test CA", err)) << err;
    ASSERT_TRUE(acs_sim::make_test_cert(pki, "server", "localhost", -1, 30, err)) << err;

    acs_sim::options o2;
    o2.path = "/acs";
    o2.auth = acs_sim::auth_mode::basic;
    o2.user = "cpe-user";
    o2.password = "acs-basic-secret";
    acs_sim::acs taker;
    ASSERT_GT(taker.start(o2), 0) << taker.last_error();
    acs_sim::tls_front front;
    acs_sim::tls_options t;
    t.cert_file = pki + "server.pem";
    t.key_file = pki + "server.key";
    int port = front.start(taker.port(), t);
    ASSERT_GT(port, 0) << front.last_error();

    acs_sim::acs plain;
    acs_sim::options o1;
    o1.redirect_status = 302;
    o1.redirect_to = "https://localhost:" + std::to_string(port) + "/acs";
    for (int s = 1; s <= 3; s++)
        plain.set_misbehaviour(s, acs_sim::misbehaviour::redirect, 1);
    ASSERT_GT(plain.start(o1), 0) << plain.last_error();

    world.point_at(plain.url(), o2.user, o2.password);
    world.periodic(0, 3600);
    world.start({"-L", "4", "-M", "1"}, {"ORVANE_CA_CERT=" + pki + "ca.pem"});
    // The host is reached over https and challenges; the agent tries again
    // without credentials, then gives the session up and retries it later.
    size_t all = 0;
    ASSERT_TRUE(eventually(
        [&] {
            requests_with(taker.sessions(), "Authorization", &all);
            return all >= 2;
        },
        30s))
        << world.log();
    EXPECT_EQ(requests_with(taker.sessions(), "Authorization", &all), 0u)
        << all << " requests; the first: " << taker.sessions()[0].exchanges[0].request.raw_head;
    EXPECT_NE(world.log().find("Basic challenge after a redirect from plain HTTP"),
              std::string::npos);
    EXPECT_EQ(world.log().find(o2.password), std::string::npos);
    EXPECT_TRUE(world.alive());
}

} // namespace
