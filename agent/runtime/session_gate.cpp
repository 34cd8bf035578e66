/*
 * session_gate: a binary semaphore with a condition variable, so a waiter
 * holds no lock while it waits.
 */
#include "runtime/session_gate.h"

#include <condition_variable>
#include <mutex>

namespace
{

std::mutex gate_lock;
std::condition_variable gate_free;
bool gate_taken;
unsigned turns_done;

} // namespace

void session_gate_enter()
{
    std::unique_lock<std::mutex> g(gate_lock);
    gate_free.wait(g, [] { return !gate_taken; });
    gate_taken = true;
}

void session_gate_leave()
{
    {
        std::lock_guard<std::mutex> g(gate_lock);
        if (gate_taken)
            turns_done++;
        gate_taken = false;
    }
    gate_free.notify_all();
}

unsigned session_gate_turns()
{
    std::lock_guard<std::mutex> g(gate_lock);
    return turns_done;
}

void session_gate_wait_turns(unsigned n)
{
    std::unique_lock<std::mutex> g(gate_lock);
    gate_free.wait(g, [n] { return turns_done >= n; });
}
