// A slow file server never keeps the device unmanaged: a Download from a
// server that drips one byte every ten seconds is fetched beside the
// sessions, so periodic sessions and a connection request's session are
// held while it trickles in, and the Download is reported once the fetch
// ends by its deadline. The real agent, the test ACS and a file server of
// the test's own on loopback.
#include "agent_fixture.h"
#include "file_server.h"
#include "listen_port.h"
#include "transfer_checks.h"
#include "transfer_rpc.h"

#include <acs_sim.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

using namespace std::chrono_literals;

namespace
{

const char CR_USER[] = "cr-drip";
const char CR_PASS[] = "cr-drip-pw";

void send_all(int fd, const std::string &data)
{
    size_t off = 0;
    while (off < data.size()) {
        ssize_t n = send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n <= 0)
            return;
        off += static_cast<size_t>(n);
    }
}

// When the fetch began and ended, on the clock of the ACS's record.
struct fetch_span {
    std::mutex lock;
    double began = -1, ended = -1;
    void set(double *at, double t)
    {
        std::lock_guard<std::mutex> g(lock);
        *at = t;
    }
    std::pair<double, double> get()
    {
        std::lock_guard<std::mutex> g(lock);
        return {began, ended};
    }
};

TEST(TransferBesideSessions, DrippingServerLeavesPeriodicAndRequestedSessionsGoing)
{
    acs_sim::acs acs;
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_GT(acs.start(acs_sim::options()), 0) << acs.last_error();
    auto now_s = [&] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    };
    TempDir fdir;
    FileServer files{fdir};
    AgentWorld world;
    world.point_at(acs.url());
    world.periodic(1, 5);
    int port = pick_listen_port();
    ASSERT_GT(port, 0);
    world.set_int(0x300011, port);
    world.set_text(0x300012, CR_USER);
    world.set_text(0x300013, CR_PASS);

    std::string web = "QDWB" + std::string(996, 'd');
    fetch_span span;
    std::atomic<int> requests{0};
    std::string url = files.custom_url("drip.bin", [&](int fd, int, const std::string &) {
        requests++;
        span.set(&span.began, now_s());
        send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(web.size()) +
                         "\r\nConnection: close\r\n\r\n");
        // One byte every ten seconds until the agent gives up (closes).
        for (size_t i = 0; i < web.size() && !files.stopping(); i++) {
            send_all(fd, web.substr(i, 1));
            bool closed = false;
            for (int k = 0; k < 100 && !files.stopping() && !closed; k++) {
                pollfd q{fd, POLLIN, 0};
                closed = poll(&q, 1, 100) != 0;
            }
            if (closed)
                break;
        }
        span.set(&span.ended, now_s());
    });
    acs.set_script(1, {download("drip-beside", WEB, url, web.size())});
    // Ended by the deadline; the minimum rate is not what ends it here.
    world.start({"-L", "4", "-M", "1"},
                {"ORVANE_TRANSFER_DEADLINE=45", "ORVANE_TRANSFER_MIN_RATE=0"});
    ASSERT_TRUE(eventually([&] { return span.get().first >= 0; }, 60s))
        << summary(acs.sessions()) << world.log();

    // A connection request while the file trickles in: answered, and its
    // session held before the fetch ends.
    std::string cr = "http://127.0.0.1:" + std::to_string(port) + "/0";
    int code = -1;
    ASSERT_TRUE(eventually(
        [&] {
            code = acs_sim::send_connection_request(cr, CR_USER, CR_PASS, 3000ms);
            return code == 200 || span.get().second >= 0;
        },
        20s));
    EXPECT_EQ(code, 200) << world.log();

    ASSERT_TRUE(eventually([&] { return span.get().second >= 0; }, 90s)) << world.log();
    ASSERT_TRUE(eventually([&] { return last_tc_acknowledged(acs); }, 60s))
        << summary(acs.sessions()) << world.log();
    auto [began, ended] = span.get();
    auto s = acs.sessions();
    int periodic = 0, requested = 0;
    for (auto &r : s) {
        double at = r.exchanges.empty() ? -1 : r.exchanges.front().request.at_s;
        if (!r.completed || at <= began || at >= ended)
            continue;
        periodic += r.has_event("2 PERIODIC");
        requested += r.has_event("6 CONNECTION REQUEST");
    }
    EXPECT_GE(periodic, 2) << "periodic sessions during the fetch\n" << summary(s);
    EXPECT_GE(requested, 1) << "a connection request's session during the fetch\n" << summary(s);
    EXPECT_EQ(requests.load(), 1) << "fetched once";

    // Status 1 at once, the outcome by TransferComplete after the fetch.
    ASSERT_FALSE(s.empty());
    ASSERT_FALSE(s[0].rpcs.empty());
    EXPECT_EQ(s[0].rpcs[0].response_method, "DownloadResponse") << s[0].rpcs[0].envelope;
    EXPECT_EQ(tag(s[0].rpcs[0].envelope, "Status"), "1");
    auto tcs = transfer_completes(s);
    ASSERT_EQ(tcs.size(), 1u) << summary(s);
    EXPECT_EQ(tcs[0].key, "drip-beside");
    EXPECT_EQ(tcs[0].code, 9010);
    double reported = -1;
    for (auto &r : s)
        if (r.number == tcs[0].session && !r.exchanges.empty())
            reported = r.exchanges.front().request.at_s;
    EXPECT_GT(reported, ended - 1.0) << "reported when the fetch ended\n" << summary(s);
    EXPECT_NE(world.log().find("passed its deadline"), std::string::npos);
    expect_schema_valid(s);
    EXPECT_TRUE(world.alive());
}

} // namespace
