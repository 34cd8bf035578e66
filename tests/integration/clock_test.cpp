// The wall clock moved under the real agent (a preload shifts its
// CLOCK_REALTIME while its monotonic clock runs on): transfers keep their
// DelaySeconds and the periodic schedule keeps the true clock's phase.
#include "agent_fixture.h"
#include "file_server.h"
#include "transfer_checks.h"
#include "transfer_rpc.h"

#include <acs_sim.h>

#include <gtest/gtest.h>

#include <mutex>

using namespace std::chrono_literals;

namespace
{

struct Shifted {
    Shifted()
    {
        started = acs.start(opt) > 0;
        world.point_at(acs.url());
        world.periodic(0, 3600);
        shift_file = world.dir.path() + "shift";
        write_file(shift_file, "0");
    }
    std::vector<std::string> env() const
    {
        return
        {
            "LD_PRELOAD=" + std::string(CLOCK_SHIFT_LIB), "CLOCK_SHIFT_FILE=" + shift_file,
#if defined(__SANITIZE_ADDRESS__)
                // the preloaded clock comes before the sanitizer's runtime
                "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0"
#endif
        };
    }
    void shift(long long seconds)
    {
        write_file(shift_file, std::to_string(seconds));
    }
    bool reported(const std::string &key)
    {
        for (auto &t : transfer_completes(acs.sessions()))
            if (t.key == key && t.acknowledged)
                return true;
        return false;
    }
    acs_sim::options opt;
    acs_sim::acs acs;
    AgentWorld world;
    std::string shift_file;
    bool started = false;
};

// DelaySeconds counts from the request: the wall clock set back an hour
// while the agent waits (or found so after a power cut) does not make the
// transfer wait that hour. The time limits below are far below the hour
// and far above the delay.
TEST(ClockMoved, DelayedDownloadRunsOnTimeWhenTheClockIsSetBack)
{
    TempDir fdir;
    FileServer files{fdir};
    ASSERT_TRUE(files.up()) << files.error_log();
    std::string fw = firmware(20000, "9.4.1");
    files.put("pub/fw.bin", fw);
    for (const char *when : {"while running", "across a restart"}) {
        SCOPED_TRACE(when);
        bool restart = std::string(when) == "across a restart";
        Shifted w;
        ASSERT_TRUE(w.started);
        w.acs.set_script(1, {download("late", "1 Firmware Upgrade Image", files.url("pub/fw.bin"),
                                      fw.size(), 8)});
        w.world.start({"-L", "4", "-M", "1"}, w.env());
        ASSERT_TRUE(w.acs.wait_sessions(1, 30s, true)) << w.world.log();
        auto s = w.acs.sessions();
        ASSERT_EQ(s[0].rpcs.size(), 1u);
        ASSERT_EQ(tag(s[0].rpcs[0].envelope, "Status"), "1") << s[0].rpcs[0].envelope;
        if (restart)
            w.world.stop(); // the power cut
        w.shift(-3600);
        if (restart)
            w.world.start({"-L", "4", "-M", "1"}, w.env());
        EXPECT_TRUE(eventually([&] { return w.reported("late"); }, 90s))
            << summary(w.acs.sessions()) << w.world.log();
        for (auto &t : transfer_completes(w.acs.sessions()))
            EXPECT_EQ(t.code, 0) << t.body;
    }
}

// The periodic schedule after the wall clock is set (NTP, a few seconds
// after boot): each periodic Inform comes at PeriodicInformTime plus a
// multiple of the interval by the true clock, not at the phase the wrong
// clock had at start.
TEST(ClockMoved, PeriodicInformsFollowTheClockOnceItIsSet)
{
    const int interval = 15;                 // divides the default reference time
    const long long reference = 978307200LL; // 2001-01-01T00:00:00Z
    Shifted w;
    ASSERT_TRUE(w.started);
    w.world.periodic(1, interval);
    std::mutex lock;
    std::vector<long long> arrivals; // true time of each Inform, milliseconds
    w.acs.set_inform_hook([&](int) {
        timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        std::lock_guard<std::mutex> g(lock);
        arrivals.push_back(ts.tv_sec * 1000LL + ts.tv_nsec / 1000000);
    });
    w.shift(-7); // the clock at boot, seven seconds behind
    w.world.start({"-L", "4", "-M", "1"}, w.env());
    ASSERT_TRUE(w.acs.wait_sessions(1, 30s, true)) << w.world.log();
    w.shift(0); // set right
    size_t boot = 0;
    {
        std::lock_guard<std::mutex> g(lock);
        boot = arrivals.size();
    }
    ASSERT_TRUE(w.acs.wait_sessions(boot + 4, 120s, true)) << summary(w.acs.sessions());
    auto s = w.acs.sessions();
    std::lock_guard<std::mutex> g(lock);
    int periodic = 0;
    for (size_t i = boot; i < s.size() && i < arrivals.size(); i++) {
        if (!s[i].has_event("2 PERIODIC"))
            continue;
        // The first may still be on its way when the clock is set.
        if (++periodic == 1)
            continue;
        // How far after an instant of the schedule the Inform came.
        long long late_ms = (arrivals[i] - reference * 1000) % (interval * 1000LL);
        EXPECT_LT(late_ms, 3000) << "session " << s[i].number << " came " << late_ms
                                 << " ms after an instant of the schedule";
    }
    EXPECT_GE(periodic, 3);
}

} // namespace
