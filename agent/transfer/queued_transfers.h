/*
 * queued_transfers: GetQueuedTransfers and GetAllQueuedTransfers (TR-069
 * A.4.1.1 and A.4.1.2), answered from the task list: the Download and the
 * Upload the ACS asked for that have not been carried out yet.
 */
#ifndef ORVANE_QUEUED_TRANSFERS_H
#define ORVANE_QUEUED_TRANSFERS_H

#include <mxml.h>

int process_get_queued_transfers(mxml_node_t *method);
int process_get_all_queued_transfers(mxml_node_t *method);

void register_queued_transfers();

#endif
