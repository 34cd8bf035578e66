/*
 * session_gate: who may act on the device now, a CWMP session or a file
 * transfer carried out between sessions. The session takes the gate before
 * it connects to the ACS and gives it back once its tasks have run; a
 * transfer takes it only around the transfer. So a session never sees a
 * transfer half done, and a transfer never changes the task list or the
 * request list under a running session.
 *
 * The gate is not a mutex: the thread that starts a session takes it and
 * the session's own thread gives it back.
 */
#ifndef ORVANE_SESSION_GATE_H
#define ORVANE_SESSION_GATE_H

/* Waits until the gate is free and takes it. */
void session_gate_enter();
/* Gives the gate back (nothing when it is free). */
void session_gate_leave();
/* Turns ended so far (the gate given back while taken), and a wait until
 * at least n have ended. */
unsigned session_gate_turns();
void session_gate_wait_turns(unsigned n);

/* Holds the gate for its scope. */
struct gate_guard {
    gate_guard() { session_gate_enter(); }
    ~gate_guard() { session_gate_leave(); }
    gate_guard(const gate_guard &) = delete;
    gate_guard &operator=(const gate_guard &) = delete;
};

#endif
