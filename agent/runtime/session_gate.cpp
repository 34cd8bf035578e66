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
        gate_taken = false;
    }
    gate_free.notify_all();
}
