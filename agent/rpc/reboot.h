/*
 * reboot: the Reboot RPC, run on the session handler thread without
 * tree_lock. The device restarts after the session (a "dev_reboot" task).
 */
#ifndef ORVANE_REBOOT_H
#define ORVANE_REBOOT_H

#include <mxml.h>

int process_reboot(mxml_node_t *method);

#endif
