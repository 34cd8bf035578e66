/*
 * scheduleinform: the Reboot and ScheduleInform RPCs.
 *
 * Both run on the session handler thread without tree_lock. `sch_inform`
 * is the last ScheduleInform request; each delay thread copies it before
 * anything else, so a later request never changes an earlier wait.
 */
#ifndef ORVANE_SCHEDULEINFORM_H
#define ORVANE_SCHEDULEINFORM_H

#include <mxml.h>

#define SCH_KEY_LEN 33

struct sch_inform_req {
    int delay_seconds;
    char command_key[SCH_KEY_LEN];
};

extern sch_inform_req sch_inform;

int process_reboot(mxml_node_t *method);
int process_schedule_inform(mxml_node_t *method);

/* Fills request from the method's arguments; 0, or -1 (fault 9003). */
int get_argument_val(mxml_node_t *method, sch_inform_req *request);
int process_delay_time(sch_inform_req *request);
void *func_delay_seconds(void *request);

#endif
