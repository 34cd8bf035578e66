/*
 * handler: the session handler thread p_handler, from the Inform to the
 * end of the session, and the two functions that queue outgoing messages.
 * Only p_handler runs this unit during a session.
 */
#ifndef ORVANE_HANDLER_H
#define ORVANE_HANDLER_H

#include <pthread.h>

extern pthread_t p_handler;

int init_handler();
/* Wires the session's own methods (InformResponse, Fault) into dispatch. */
void register_session_handlers();
[[noreturn]] void handle_termination();
void handle_hold_req();
/* Queue the request for xmlroot / an empty POST, then the caller posts
 * SEM_SEND. Neither returns when no buffer can be had: the session ends. */
void save_send_data();
void save_empty_post();

/* The tasks the session's RPCs leave for its end (reboot, factory reset,
 * transfers): the task list is reset when a session starts and run when it
 * ends. Its owner installs both at start-up; until then nothing is run. */
void set_session_task_hooks(int (*on_start)(), int (*on_end)());

#endif
