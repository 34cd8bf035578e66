/*
 * factory_reset: the FactoryReset RPC. The fr.conf flag that carries the
 * reset across the restart it causes is read at start-up: runtime/fr_conf.
 * The RPC runs on the session handler thread; the reset itself is a task
 * run after the session (cpe_task_list).
 */
#ifndef ORVANE_FACTORY_RESET_H
#define ORVANE_FACTORY_RESET_H

#include <mxml.h>

#include "runtime/fr_conf.h"

/* Queues the "factory_reset" task and answers FactoryResetResponse; -1
 * (no answer at all) when the task cannot be queued. The method element
 * carries no arguments and is not looked at. */
int process_factoryreset(mxml_node_t *method);

#endif
