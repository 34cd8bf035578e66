/*
 * factory_reset: the fr.conf flag that carries a factory reset across the
 * restart it causes (4 bytes: one ASCII digit and three zero bytes, copied
 * to store record 0x300002 at every write), and the FactoryReset RPC.
 * The RPC runs on the session handler thread; the reset itself is a task
 * run after the session (cpe_task_list).
 */
#ifndef ORVANE_FACTORY_RESET_H
#define ORVANE_FACTORY_RESET_H

#include <mxml.h>

#define FR_FLAG_RECORD 0x300002u

/* Queues the "factory_reset" task and answers FactoryResetResponse; -1
 * (no answer at all) when the task cannot be queued. The method element
 * carries no arguments and is not looked at. */
int process_factoryreset(mxml_node_t *method);

/* The flag; 0 for a file just created (or that can't be); -2 for an empty
 * file; for a file that can't be read or holds no flag, the store's copy
 * (0 when it has none), logged. */
int read_fr_conf(const char *path);
int write_fr_conf(const char *path, int flag);

#endif
