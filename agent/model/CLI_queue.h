/*
 * CLI_queue: the local command channel as its senders and its reader see it.
 *
 * Other programs of the gateway (the web pages, configuration tools, the
 * device library, orvane-notify) tell the agent about changes it cannot see
 * through one System V message queue. Its key is ftok() of a fixed file
 * (the agent's param.xml, ORVANE_MQ_PATH overrides it) with the project
 * identifier 255. A message is a type word followed by at most 256 bytes of
 * text: one NUL-terminated command line of at most 255 characters.
 *
 * The format and what the agent accepts are inline code in the interface
 * the agent shares with the device library (dev_iface.h), so the agent, the
 * command-line tool and the library share one definition without linking
 * each other.
 */
#ifndef ORVANE_CLI_QUEUE_H
#define ORVANE_CLI_QUEUE_H

/* The format and the checks live in the interface the device library
 * shares with the agent. */
#include <dev_iface.h>

#endif
