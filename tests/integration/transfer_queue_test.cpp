// Transfers as an operator schedules them: a Download with DelaySeconds
// starts that many seconds after its request, not at the end of its
// session, and keeps its time across a restart (or runs at once when the
// time passed while the device was off); eight transfers, downloads and
// uploads together, wait in the queue and are listed, a ninth is refused;
// two Downloads of one session are both carried out; a fetch cut by a
// restart is taken up again while connection requests are still answered;
// an upload ends at the transfer deadline. The real agent, the test ACS,
// lighttpd and file servers of the test's own on loopback.
#include "agent_fixture.h"
#include "cwmp_schema.h"
#include "file_server.h"
#include "listen_port.h"
#include "transfer_checks.h"
#include "transfer_rpc.h"

#include <acs_sim.h>
#include <libdev.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

using namespace std::chrono_literals;

namespace
{

const char CR_USER[] = "cr-queue";
const char CR_PASS[] = "cr-queue-pw";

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

std::string web_page(size_t total, char fill)
{
    return "QDWB" + std::string(total - 4, fill);
}

// When a file was asked for, in seconds since the ACS started (the clock of
// the ACS's own record).
struct fetch_log {
    std::mutex lock;
    std::vector<double> at;
    void add(double t)
    {
        std::lock_guard<std::mutex> g(lock);
        at.push_back(t);
    }
    std::vector<double> times()
    {
        std::lock_guard<std::mutex> g(lock);
        return at;
    }
};

// The time the ACS received the CPE's answer to its n-th request of a
// session (-1 when it has not).
double answered_at(const acs_sim::session_record &s, const std::string &method, size_t nth = 0)
{
    for (auto &x : s.exchanges)
        if (x.cpe_method == method && nth-- == 0)
            return x.request.at_s;
    return -1;
}

struct Queue : ::testing::Test {
    void SetUp() override
    {
        ASSERT_TRUE(files.up()) << files.error_log();
        start_acs(acs);
        world.point_at(acs.url());
        world.periodic(0, 3600);
        flash = world.dir.path() + "flash/";
    }
    void start_acs(acs_sim::acs &a)
    {
        t0 = std::chrono::steady_clock::now();
        ASSERT_GT(a.start(opt), 0) << a.last_error();
    }
    double now_s() const
    {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    // A file server that notes when each request came and serves body.
    std::string timed_url(const std::string &name, const std::string &body, fetch_log *log)
    {
        return files.custom_url(name, [this, body, log](int fd, int, const std::string &) {
            log->add(now_s());
            send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                             "\r\nConnection: close\r\n\r\n" + body);
        });
    }
    bool wait_reports(size_t n, std::chrono::milliseconds limit = 60s)
    {
        return eventually(
            [&] {
                size_t acked = 0;
                for (auto &t : transfer_completes(acs.sessions()))
                    acked += t.acknowledged;
                return acked >= n;
            },
            limit);
    }
    TempDir fdir;
    FileServer files{fdir};
    acs_sim::options opt;
    acs_sim::acs acs;
    AgentWorld world;
    std::string flash;
    std::chrono::steady_clock::time_point t0;
};

// DelaySeconds 5: the file is asked for 5 s (+-1) after the DownloadResponse
// reached the ACS, long after the session ended, and reported once.
TEST_F(Queue, DelayedDownloadStartsAtItsTime)
{
    fetch_log fetched;
    std::string web = web_page(600, 'd');
    acs.set_script(
        1, {download("at-five", WEB, timed_url("later.bin", web, &fetched), web.size(), 5)});
    world.start();
    ASSERT_TRUE(wait_reports(1)) << summary(acs.sessions()) << world.log();
    auto s = acs.sessions();
    double answered = answered_at(s[0], "DownloadResponse");
    ASSERT_GE(answered, 0) << summary(s);
    auto times = fetched.times();
    ASSERT_EQ(times.size(), 1u) << "fetched once";
    EXPECT_NEAR(times[0] - answered, 5.0, 1.0) << summary(s);
    // The session did not wait for it: its last message came well before.
    EXPECT_LT(s[0].exchanges.back().request.at_s, times[0] - 3.0) << summary(s);
    auto tcs = transfer_completes(s);
    ASSERT_EQ(tcs.size(), 1u) << summary(s);
    EXPECT_EQ(tcs[0].key, "at-five");
    EXPECT_EQ(tcs[0].code, 0);
    EXPECT_TRUE(read_file(flash + "web.bin") == web);
    expect_schema_valid(s);
    EXPECT_TRUE(world.alive());
}

// A delayed download outlives a power cut: killed after its session, the
// agent started again carries it out at its time (not at the start); one
// whose time passed while the agent was down runs at once after the start.
TEST_F(Queue, DelayedDownloadKeepsItsTimeAcrossARestart)
{
    struct restart_case {
        const char *what;
        int delay;
        double down_s; // how long the agent stays down after the kill
    };
    const restart_case cases[] = {
        {"still to come after the restart", 8, 0.0},
        {"passed while the agent was down", 3, 5.0},
    };
    for (const restart_case &c : cases) {
        SCOPED_TRACE(c.what);
        acs_sim::acs a;
        start_acs(a);
        AgentWorld w;
        w.point_at(a.url());
        w.periodic(0, 3600);
        fetch_log fetched;
        std::string web = web_page(700, 'r');
        std::string url =
            timed_url(std::string("restart-") + std::to_string(c.delay) + ".bin", web, &fetched);
        a.set_script(1, {download("kept", WEB, url, web.size(), c.delay)});
        w.start();
        ASSERT_TRUE(a.wait_sessions(1, 30s, true)) << w.log();
        w.stop();
        double answered = answered_at(a.sessions()[0], "DownloadResponse");
        ASSERT_GE(answered, 0);
        EXPECT_TRUE(fetched.times().empty()) << "not before its time";
        if (c.down_s > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(int(c.down_s * 1000)));
        double restarted = now_s();
        w.start();
        ASSERT_TRUE(eventually(
            [&] {
                for (auto &t : transfer_completes(a.sessions()))
                    if (t.acknowledged)
                        return true;
                return false;
            },
            60s))
            << summary(a.sessions()) << w.log();
        auto times = fetched.times();
        ASSERT_EQ(times.size(), 1u);
        if (c.down_s == 0) {
            EXPECT_NEAR(times[0] - answered, c.delay, 1.5);
        } else {
            EXPECT_GE(times[0], restarted);
            EXPECT_LT(times[0] - restarted, 5.0) << "at once after the start";
        }
        auto tcs = transfer_completes(a.sessions());
        ASSERT_EQ(tcs.size(), 1u) << summary(a.sessions());
        EXPECT_EQ(tcs[0].key, "kept");
        EXPECT_EQ(tcs[0].code, 0);
        EXPECT_TRUE(read_file(w.dir.path() + "flash/web.bin") == web);
        w.stop();
    }
}

// Eight transfers (six downloads, two uploads) wait for their time: all
// listed, not yet started, in the order they were asked for; a ninth of
// either kind is refused with 9004. The queue is the same after a restart.
TEST_F(Queue, EightTransfersQueuedAndListedANinthRefused)
{
    fetch_log fetched;
    std::string web = web_page(300, 'q');
    std::string url = timed_url("queued.bin", web, &fetched);
    std::vector<std::string> script;
    std::vector<std::string> keys;
    for (int i = 0; i < 8; i++) {
        std::string key = "q-" + std::to_string(i);
        keys.push_back(key);
        if (i == 2 || i == 5)
            script.push_back(
                upload(key, "2 Vendor Log File", files.url("dav/" + key + ".log"), "", "", 3600));
        else
            script.push_back(download(key, WEB, url, web.size(), 3600));
    }
    script.push_back(download("q-ninth", WEB, url, web.size(), 3600));
    script.push_back(
        upload("q-ninth-up", "2 Vendor Log File", files.url("dav/n.log"), "", "", 3600));
    script.push_back("<cwmp:GetQueuedTransfers></cwmp:GetQueuedTransfers>");
    script.push_back("<cwmp:GetAllQueuedTransfers></cwmp:GetAllQueuedTransfers>");
    acs.set_script(1, script);
    acs.set_script(2, {"<cwmp:GetAllQueuedTransfers></cwmp:GetAllQueuedTransfers>"});
    world.start();
    ASSERT_TRUE(acs.wait_sessions(1, 30s, true)) << world.log();
    world.stop();
    world.start();
    ASSERT_TRUE(acs.wait_sessions(2, 30s, true)) << summary(acs.sessions()) << world.log();
    auto s = acs.sessions();
    ASSERT_EQ(s[0].rpcs.size(), 12u) << summary(s);
    for (size_t i = 0; i < 8; i++) {
        EXPECT_EQ(s[0].rpcs[i].response_method,
                  i == 2 || i == 5 ? "UploadResponse" : "DownloadResponse")
            << s[0].rpcs[i].envelope;
    }
    for (size_t i : {8u, 9u}) {
        EXPECT_EQ(s[0].rpcs[i].response_method, "Fault") << s[0].rpcs[i].envelope;
        EXPECT_EQ(s[0].rpcs[i].fault_code, 9004);
    }
    // Each list names the eight in order, each "1" (not yet started).
    auto listed = [&](const std::string &envelope, bool all) {
        std::string rest = envelope;
        for (size_t i = 0; i < keys.size(); i++) {
            size_t at = rest.find("<CommandKey>" + keys[i] + "</CommandKey>");
            EXPECT_NE(at, std::string::npos) << keys[i] << "\n" << envelope;
            if (at == std::string::npos)
                return;
            rest = rest.substr(at);
            EXPECT_EQ(tag(rest, "State"), "1") << keys[i];
            if (all) {
                EXPECT_EQ(tag(rest, "IsDownload"), i == 2 || i == 5 ? "0" : "1") << keys[i];
            }
        }
        EXPECT_EQ(envelope.find("q-ninth"), std::string::npos);
        EXPECT_NE(envelope.find("[8]"), std::string::npos) << envelope;
    };
    listed(s[0].rpcs[10].envelope, false);
    listed(s[0].rpcs[11].envelope, true);
    ASSERT_EQ(s[1].rpcs.size(), 1u) << summary(s);
    EXPECT_TRUE(s[1].has_event("1 BOOT"));
    listed(s[1].rpcs[0].envelope, true);
    EXPECT_TRUE(fetched.times().empty()) << "none is due for an hour";
    EXPECT_TRUE(transfer_completes(s).empty());
    expect_schema_valid(s);
}

// Two Downloads in one session: the first at the end of the session, the
// second right after it (here after the restart the first one's
// installation makes); both fetched in order, both reported in order, each
// once.
TEST_F(Queue, TwoDownloadsOfOneSessionBothCarriedOut)
{
    fetch_log first_log, second_log;
    std::string first = web_page(400, '1'), second = web_page(500, '2');
    acs.set_script(
        1,
        {download("dl-first", WEB, timed_url("first.bin", first, &first_log), first.size()),
         download("dl-second", WEB, timed_url("second.bin", second, &second_log), second.size())});
    world.start();
    ASSERT_TRUE(wait_reports(2)) << summary(acs.sessions()) << world.log();
    std::this_thread::sleep_for(500ms);
    auto s = acs.sessions();
    ASSERT_EQ(s[0].rpcs.size(), 2u);
    EXPECT_EQ(s[0].rpcs[1].response_method, "DownloadResponse") << s[0].rpcs[1].envelope;
    auto t1 = first_log.times(), t2 = second_log.times();
    ASSERT_EQ(t1.size(), 1u);
    ASSERT_EQ(t2.size(), 1u);
    EXPECT_LT(t1[0], t2[0]) << "in the order asked for";
    auto tcs = transfer_completes(s);
    ASSERT_EQ(tcs.size(), 2u) << summary(s);
    EXPECT_EQ(tcs[0].key, "dl-first");
    EXPECT_EQ(tcs[1].key, "dl-second");
    for (auto &t : tcs) {
        EXPECT_EQ(t.code, 0) << t.key;
        EXPECT_TRUE(t.acknowledged) << t.key;
    }
    EXPECT_TRUE(read_file(flash + "web.bin") == second);
    expect_schema_valid(s);
    EXPECT_TRUE(world.alive());
}

// A fetch cut by a power cut is taken up again after the start by the
// scheduler, beside the agent's other threads: a connection request that
// comes while the file server drips is answered at once, and its session
// follows the fetch (ended here by the transfer deadline, reported 9010).
TEST_F(Queue, ResumedFetchLeavesConnectionRequestsAnswered)
{
    std::string web = web_page(4000, 'p');
    std::atomic<int> requests{0};
    std::atomic<bool> dripping{false};
    std::string url = files.custom_url("drip.bin", [&](int fd, int, const std::string &) {
        requests++;
        dripping = true;
        send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(web.size()) +
                         "\r\nConnection: close\r\n\r\n");
        for (size_t i = 0; i < web.size() && !files.stopping(); i++) {
            pollfd q{fd, POLLIN, 0};
            if (poll(&q, 1, 500) != 0)
                break; // the agent gave up (closed)
            send_all(fd, web.substr(i, 1));
        }
        dripping = false;
    });
    int port = pick_listen_port();
    ASSERT_GT(port, 0);
    world.set_int(0x300011, port);
    world.set_text(0x300012, CR_USER);
    world.set_text(0x300013, CR_PASS);
    acs.set_script(1, {download("resumed", WEB, url, web.size())});
    world.start();
    // Cut in the middle of the fetch at the end of session 1.
    ASSERT_TRUE(eventually([&] { return requests >= 1; }, 30s)) << world.log();
    world.stop();
    world.start({"-L", "4", "-M", "1"},
                {"ORVANE_TRANSFER_DEADLINE=10", "ORVANE_TRANSFER_MIN_RATE=0"});
    ASSERT_TRUE(eventually([&] { return requests >= 2 && dripping; }, 30s)) << world.log();
    std::string cr = "http://127.0.0.1:" + std::to_string(port) + "/0";
    int code = -1;
    ASSERT_TRUE(eventually(
        [&] {
            code = acs_sim::send_connection_request(cr, CR_USER, CR_PASS, 3000ms);
            return code == 200 || !dripping;
        },
        8s));
    EXPECT_EQ(code, 200) << world.log();
    EXPECT_TRUE(dripping) << "answered while the resumed fetch still ran";
    ASSERT_TRUE(wait_reports(1)) << summary(acs.sessions()) << world.log();
    auto s = acs.sessions();
    auto tcs = transfer_completes(s);
    ASSERT_EQ(tcs.size(), 1u) << summary(s);
    EXPECT_EQ(tcs[0].key, "resumed");
    EXPECT_EQ(tcs[0].code, 9010);
    EXPECT_TRUE(eventually(
        [&] {
            for (auto &r : acs.sessions())
                if (r.has_event("6 CONNECTION REQUEST"))
                    return true;
            return false;
        },
        30s))
        << summary(acs.sessions());
    EXPECT_TRUE(world.alive());
}

// DelaySeconds (and FileSize) are xsd:unsignedInt, read by one reader for
// Download and Upload: a value past 32 bits, hex, a sign, a fraction, a
// unit or nothing is refused with 9003 in the session and never queued;
// the largest unsignedInt is taken and waits its time.
TEST_F(Queue, DelaySecondsThatIsNoUnsignedIntRefused)
{
    fetch_log fetched;
    std::string web = web_page(300, 'u');
    std::string url = timed_url("odd.bin", web, &fetched);
    auto dl = [&](const std::string &key, const std::string &size, const std::string &delay) {
        return "<cwmp:Download><CommandKey>" + key + "</CommandKey><FileType>" + WEB +
               "</FileType><URL>" + url +
               "</URL><Username></Username><Password></Password>"
               "<FileSize>" +
               size +
               "</FileSize><TargetFileName></TargetFileName>"
               "<DelaySeconds>" +
               delay +
               "</DelaySeconds><SuccessURL></SuccessURL>"
               "<FailureURL></FailureURL></cwmp:Download>";
    };
    auto ul = [&](const std::string &key, const std::string &delay) {
        return "<cwmp:Upload><CommandKey>" + key +
               "</CommandKey><FileType>2 Vendor Log File</FileType><URL>" +
               files.url("dav/" + key + ".log") +
               "</URL><Username></Username><Password></Password><DelaySeconds>" + delay +
               "</DelaySeconds></cwmp:Upload>";
    };
    const std::vector<std::string> odd = {"4294967301", "4294967296", "0x10", "-1",
                                          "1.5",        "5s",         ""};
    std::vector<std::string> script, what;
    for (const std::string &d : odd) {
        script.push_back(dl("dl-odd", std::to_string(web.size()), d));
        what.push_back("Download DelaySeconds \"" + d + "\"");
        script.push_back(ul("ul-odd", d));
        what.push_back("Upload DelaySeconds \"" + d + "\"");
    }
    for (const char *size : {"-300", "0x12c", "4294967596"}) {
        script.push_back(dl("dl-odd-size", size, "0"));
        what.push_back("Download FileSize \"" + std::string(size) + "\"");
    }
    const size_t refused = script.size();
    script.push_back(dl("dl-largest", std::to_string(web.size()), "4294967295"));
    script.push_back("<cwmp:GetAllQueuedTransfers></cwmp:GetAllQueuedTransfers>");
    acs.set_script(1, script);
    world.start();
    ASSERT_TRUE(acs.wait_sessions(1, 30s, true)) << world.log();
    auto s = acs.sessions();
    ASSERT_EQ(s[0].rpcs.size(), script.size()) << summary(s);
    for (size_t i = 0; i < refused; i++) {
        EXPECT_EQ(s[0].rpcs[i].response_method, "Fault") << what[i] << s[0].rpcs[i].envelope;
        EXPECT_EQ(s[0].rpcs[i].fault_code, 9003) << what[i];
    }
    auto &largest = s[0].rpcs[refused];
    EXPECT_EQ(largest.response_method, "DownloadResponse") << largest.envelope;
    EXPECT_EQ(tag(largest.envelope, "Status"), "1");
    // Only the largest one holds a place in the queue, waiting its time.
    auto &all = s[0].rpcs[refused + 1].envelope;
    EXPECT_NE(all.find("<CommandKey>dl-largest</CommandKey>"), std::string::npos) << all;
    EXPECT_NE(all.find("[1]"), std::string::npos) << all;
    EXPECT_EQ(all.find("odd"), std::string::npos) << all;
    std::this_thread::sleep_for(2s);
    EXPECT_TRUE(fetched.times().empty()) << "not fetched before its time";
    EXPECT_TRUE(transfer_completes(acs.sessions()).empty()) << summary(acs.sessions());
    expect_schema_valid(s);
    EXPECT_TRUE(world.alive());
}

// An upload to a server that takes the file and never answers ends at the
// transfer deadline (4 s here), long before the 20 s of silence that ends
// it otherwise: reported 9011.
TEST_F(Queue, UploadEndedByTheTransferDeadline)
{
    std::string url = files.custom_url("mute.cgi", [&](int fd, int, const std::string &) {
        char buf[4096];
        for (int i = 0; i < 300 && !files.stopping(); i++) {
            pollfd q{fd, POLLIN, 0};
            if (poll(&q, 1, 100) > 0 && recv(fd, buf, sizeof(buf), 0) <= 0)
                return; // the agent gave up (closed)
        }
    });
    acs.set_script(1, {upload("ul-mute", "2 Vendor Log File", url)});
    world.start({"-L", "4", "-M", "1"}, {"ORVANE_TRANSFER_DEADLINE=4"});
    ASSERT_TRUE(wait_reports(1)) << summary(acs.sessions()) << world.log();
    auto s = acs.sessions();
    auto tcs = transfer_completes(s);
    ASSERT_EQ(tcs.size(), 1u) << summary(s);
    EXPECT_EQ(tcs[0].code, 9011);
    ASSERT_GE(s.size(), 2u);
    double took = s[1].exchanges.front().request.at_s - s[0].exchanges.back().request.at_s;
    EXPECT_GE(took, 3.0) << summary(s);
    EXPECT_LT(took, 15.0) << summary(s);
    EXPECT_NE(world.log().find("The upload passed its deadline"), std::string::npos);
    expect_schema_valid(s);
}

} // namespace
