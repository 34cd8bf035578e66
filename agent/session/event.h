/*
 * event: the list of reasons to contact the ACS. The loop that opens a
 * session for them is session_loop; the periodic timer that raises
 * "2 PERIODIC" is periodic_timer.
 *
 * event_list_lock guards the list and is held for every whole operation,
 * never for a wait: the retry wait of check_event is slept out without it
 * and ends early when a connection request, an active value change or a
 * scheduled inform arrives.
 */
#ifndef ORVANE_EVENT_H
#define ORVANE_EVENT_H

#include "runtime/periodic.h"

#include <pthread.h>

#define EVENT_CODE_LEN 65
#define EVENT_KEY_LEN 33

/* The 98-byte record an Inform carries. */
struct event_record {
    char code[EVENT_CODE_LEN];
    char command_key[EVENT_KEY_LEN];
};

struct event_list_node {
    char code[EVENT_CODE_LEN];
    char command_key[EVENT_KEY_LEN];
    int sent;
    event_list_node *next, *prev;
};

extern event_list_node event_list_head;
extern pthread_mutex_t event_list_lock;

int init_event_list();
int add_event(const char *code, const char *command_key);
int del_event(const char *code);
int modify_event_list();

/* Copies every event except "M RETRY CONNECT" (at most max) into out and
 * marks every node sent, all under the list lock; returns the count, or -1
 * when more events exist than fit. */
int take_events_for_inform(event_record *out, int max);
/* Number of events in the list (for tests and logs). */
int count_events();
/* 1 when an event with this code is in the list. */
int has_event(const char *code);

#endif
