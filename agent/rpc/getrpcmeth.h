/*
 * getrpcmeth: GetRPCMethods, the list of the RPCs this agent answers.
 * Touches no shared state; runs on the session handler thread without
 * tree_lock and builds its answer on xmlroot.
 */
#ifndef ORVANE_GETRPCMETH_H
#define ORVANE_GETRPCMETH_H

#include <mxml.h>

/* The request's content is ignored. 0 when the response was built, else -1. */
int process_getrpc(mxml_node_t *method);

#endif
