/*
 * scheduleinform: the ScheduleInform RPC.
 *
 * It runs on the session handler thread without tree_lock. `sch_inform`
 * is the last ScheduleInform request; the pending set holds a copy of each
 * request until it is due, at most SCH_MAX_PENDING of them (more are
 * refused with fault 9004).
 */
#ifndef ORVANE_SCHEDULEINFORM_H
#define ORVANE_SCHEDULEINFORM_H

#include <mxml.h>

#define SCH_KEY_LEN 33
#define SCH_MAX_PENDING 16

struct sch_inform_req {
    int delay_seconds;
    char command_key[SCH_KEY_LEN];
};

extern sch_inform_req sch_inform;

int process_schedule_inform(mxml_node_t *method);

/* Fills request from the method's arguments; 0, or -1 (fault 9003). */
int get_argument_val(mxml_node_t *method, sch_inform_req *request);
/* Adds the request to the pending set; 0, or -1 when the set is full. */
int process_delay_time(sch_inform_req *request);
int schedule_pending_count();
/* The timer thread. */
void *func_delay_seconds(void *unused);

#endif
