/*
 * session_loop: the main thread's event-session loop, the boot events and
 * the retry wait between failed sessions.
 */
#ifndef ORVANE_SESSION_LOOP_H
#define ORVANE_SESSION_LOOP_H

/* The loop's own lock; called by init_event_list. 0 or -1. */
int init_session_loop();
/* 0 when an unsent event waits (after sleeping out a retry wait), else -1. */
int check_event();
/* One turn of the loop: waits for the last session's end and SEM_INFORM,
 * then starts a session when an event waits; 0 or -1. */
int event_session();
/* Reads the periodic, reboot and retry settings from agent.conf. */
int init_iv();
/* Raises the boot events, then runs the loop for ever. */
int init_event();
/* Told of every event added: an urgent one ends the retry wait. */
void event_added(const char *code);

#endif
