// The event list rules and the periodic schedule.
#include "session/event.h"
#include "session/periodic_timer.h"
#include "session/session_loop.h"

#include <gtest/gtest.h>

#include "session/retry.h"
#include "transport/comm.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

namespace
{

class EventList : public ::testing::Test
{
  protected:
    void SetUp() override { ASSERT_EQ(init_event_list(), 0); }
    void TearDown() override
    {
        // Acknowledge everything so the next test starts empty.
        event_record r[64];
        take_events_for_inform(r, 64);
        modify_event_list();
    }
};

TEST_F(EventList, CodesAreUniqueAndKeepTheirFirstCommandKey)
{
    EXPECT_EQ(check_event(), -1) << "empty list: no session";
    add_event("2 PERIODIC", "");
    add_event("2 PERIODIC", "");
    add_event("M ScheduleInform", "first");
    add_event("M ScheduleInform", "second");
    EXPECT_EQ(count_events(), 2);
    event_record r[8];
    ASSERT_EQ(take_events_for_inform(r, 8), 2);
    EXPECT_STREQ(r[0].code, "2 PERIODIC");
    EXPECT_STREQ(r[1].command_key, "first");
    EXPECT_EQ(del_event("2 PERIODIC"), 0);
    EXPECT_EQ(del_event("2 PERIODIC"), -1);
}

TEST_F(EventList, AcknowledgementRemovesOnlyWhatWasSentAndNotRepeated)
{
    add_event("1 BOOT", "");
    add_event("M RETRY CONNECT", "");
    add_event("6 CONNECTION REQUEST", "");
    event_record r[8];
    // The retry marker is never reported, yet it is marked with the others.
    ASSERT_EQ(take_events_for_inform(r, 8), 2);
    EXPECT_STREQ(r[0].code, "1 BOOT");
    EXPECT_STREQ(r[1].code, "6 CONNECTION REQUEST");
    // A pending retry always asks for a session (after its wait, 0 here).
    EXPECT_EQ(check_event(), 0);
    del_event("M RETRY CONNECT");
    EXPECT_EQ(check_event(), -1) << "everything sent and awaiting its response";
    add_event("M RETRY CONNECT", "");
    take_events_for_inform(r, 8);

    // Happens again while the Inform awaits its response.
    add_event("6 CONNECTION REQUEST", "");
    add_event("4 VALUE CHANGE", "");
    modify_event_list();
    EXPECT_FALSE(has_event("1 BOOT"));
    EXPECT_FALSE(has_event("M RETRY CONNECT"));
    EXPECT_TRUE(has_event("6 CONNECTION REQUEST"));
    EXPECT_TRUE(has_event("4 VALUE CHANGE"));
    EXPECT_EQ(check_event(), 0);
}

TEST_F(EventList, LongCodesAndKeysAreCutToTheirFields)
{
    std::string code(100, 'c'), key(100, 'k');
    add_event(code.c_str(), key.c_str());
    event_record r[2];
    ASSERT_EQ(take_events_for_inform(r, 2), 1);
    EXPECT_EQ(strlen(r[0].code), EVENT_CODE_LEN - 1u);
    EXPECT_EQ(strlen(r[0].command_key), EVENT_KEY_LEN - 1u);
}

TEST(PeriodicSchedule, FirstInstant)
{
    const unsigned now = 1000000;
    struct Case {
        long long t;
        int iv;
        unsigned expect;
    } cases[] = {
        {now - 10, 60, now + 50},  // T in the past: next T + k*I
        {now - 120, 60, now},      // exactly on a multiple
        {now, 60, now},            // T is now
        {now + 60, 60, now},       // T - now == I
        {now + 30, 60, now + 30},  // T - now < I
        {now + 150, 60, now + 30}, // T = now + 2.5 I gives now + 0.5 I
        {now + 121, 60, now + 1},  // c = ceil(61 / 60) = 2
    };
    for (const Case &c : cases)
        EXPECT_EQ(first_periodic_instant(now, static_cast<unsigned>(c.t), c.iv), c.expect)
            << "T-now " << (c.t - now) << " I " << c.iv;
}

// The retry wait is slept out without the list's lock: other threads add
// events meanwhile, and a connection request, an active value change or a
// scheduled inform ends the wait at once.
TEST_F(EventList, RetryWaitHoldsNoLockAndEndsForAnEventDueAtOnce)
{
    struct Case {
        const char *code;
        bool ends_wait;
    } cases[] = {{"6 CONNECTION REQUEST", true},
                 {"4 VALUE CHANGE", true},
                 {"3 SCHEDULED", true},
                 {"2 PERIODIC", false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.code);
        ASSERT_EQ(add_event("M RETRY CONNECT", ""), 0);
        retry_interval = c.ends_wait ? 60 : 2;
        auto start = std::chrono::steady_clock::now();
        std::atomic<bool> done{false};
        std::thread waiter([&] {
            EXPECT_EQ(check_event(), 0);
            done = true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        auto before_add = std::chrono::steady_clock::now();
        ASSERT_EQ(add_event(c.code, ""), 0);
        double add_s =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - before_add).count();
        EXPECT_LT(add_s, 1.0) << "adding an event waited for the retry wait";
        EXPECT_EQ(has_event(c.code), 1);
        waiter.join();
        double waited =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (c.ends_wait)
            EXPECT_LT(waited, 30.0) << "the wait went on";
        else
            EXPECT_GE(waited, 1.9) << "the wait ended early";
        EXPECT_TRUE(done);
        event_record r[8];
        take_events_for_inform(r, 8);
        modify_event_list();
    }
    retry_interval = 0;
}

// An urgent event that came before the wait skips it.
TEST_F(EventList, RetryWaitIsSkippedForAnEventAlreadyWaiting)
{
    ASSERT_EQ(add_event("6 CONNECTION REQUEST", ""), 0);
    ASSERT_EQ(add_event("M RETRY CONNECT", ""), 0);
    retry_interval = 60;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(check_event(), 0);
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
              30.0);
    retry_interval = 0;
}

} // namespace
