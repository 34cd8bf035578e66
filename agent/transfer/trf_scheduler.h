/*
 * trf_scheduler: carries out the queued transfers (Download and Upload) at
 * their time, one at a time, between sessions.
 *
 * A transfer is queued in the transfer state (trf_state) with the time it
 * is due: DelaySeconds after its request, at once when it has none but
 * cannot run at the end of its session (a second one in the same
 * session), or after a restart (due times kept across it; one already
 * past runs at once). The scheduler's thread sleeps until the earliest due
 * time or until woken, takes the session gate around each transfer only,
 * and carries it out as the end of a session would: a fetched firmware or
 * configuration is installed and the device restarts; every outcome is
 * queued for a TransferComplete and a session asked for.
 */
#ifndef ORVANE_TRF_SCHEDULER_H
#define ORVANE_TRF_SCHEDULER_H

#include <cstddef>
#include <cstdint>

struct trf_pending;

/* Starts the scheduler's thread (once; later calls do nothing). 0 / -1. */
int trf_scheduler_start();
/* A transfer was queued: the scheduler looks at the queue again. */
void trf_scheduler_wake();
/* 0 when one more Download or Upload fits in the queue beside those stored
 * and this session's upload waiting in its task (*waiting: 1 when there is
 * one, else 0); else the fault the request is answered with (9002 the store
 * cannot be read, 9004 the queue is full). */
int trf_queue_fault(const char *command_key, size_t *waiting);
/* The wall clock in milliseconds since the epoch. */
uint64_t trf_now_ms();
/* The pending transfer to carry out next among st's at now_ms: its index,
 * or -1 when none is waiting. *wait_ms: how long until it is due (0 when
 * due). Exposed for the tests of the order. */
struct trf_state;
int trf_next_due(const trf_state *st, uint64_t now_ms, uint64_t *wait_ms);

#endif
