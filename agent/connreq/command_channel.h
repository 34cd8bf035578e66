/*
 * command_channel: the local command channel, beside the other inbound
 * channels (connection requests over TCP and UDP).
 */
#ifndef ORVANE_COMMAND_CHANNEL_H
#define ORVANE_COMMAND_CHANNEL_H

/* Applies one command line (caller holds tree_lock); 0 or -1. */
int process_mq(const char *text);
/* Starts the detached command thread p_CLI; 0 or -1. */
int init_CLI();

#endif
