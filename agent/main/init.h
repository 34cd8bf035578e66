/*
 * init: the agent's global start-up, step by step; the first failing step
 * ends it with -1 after logging why.
 */
#ifndef ORVANE_INIT_H
#define ORVANE_INIT_H

int init_cpe();

#endif
