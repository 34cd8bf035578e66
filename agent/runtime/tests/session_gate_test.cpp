// The session gate: one holder at a time, given back by whichever thread
// ends the turn (the session's handler, not the thread that started it),
// and a waiter that holds nothing while it waits.
#include "runtime/session_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace std::chrono_literals;

TEST(SessionGate, OneHolderAtATimeAndAnyThreadEndsTheTurn)
{
    session_gate_enter();
    std::atomic<bool> second_in{false};
    std::thread waiter([&] {
        session_gate_enter();
        second_in = true;
    });
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(second_in) << "the gate is taken";
    // Given back by another thread than the one that took it.
    std::thread([] { session_gate_leave(); }).join();
    waiter.join();
    EXPECT_TRUE(second_in);
    // The waiter's turn: ended here, and a leave of a free gate changes
    // nothing.
    session_gate_leave();
    session_gate_leave();
    session_gate_enter();
    std::atomic<bool> third_in{false};
    std::thread third([&] {
        session_gate_enter();
        third_in = true;
        session_gate_leave();
    });
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(third_in) << "a double leave did not open the gate twice";
    session_gate_leave();
    third.join();
    EXPECT_TRUE(third_in);
}

// A transfer cut by a restart waits for the first session's turn to end:
// the wait ends on a turn given back, not on a leave of a free gate.
TEST(SessionGate, WaitForTurnsEndsWhenATurnIsGivenBack)
{
    unsigned before = session_gate_turns();
    std::atomic<bool> done{false};
    std::thread waiter([&] {
        session_gate_wait_turns(before + 1);
        done = true;
    });
    session_gate_leave(); // the gate is free: no turn ends
    session_gate_enter();
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(done) << "no turn has ended yet";
    session_gate_leave();
    waiter.join();
    EXPECT_TRUE(done);
    EXPECT_EQ(session_gate_turns(), before + 1);
}
