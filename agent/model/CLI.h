/*
 * CLI: value change tracking and the local command channel.
 *
 * Parameter values live in the device, so the agent learns of changes only
 * when another program says so (the command channel, connreq/
 * command_channel, or a value the ACS sets). val_changed applies the notification attribute:
 * passive (1) lists the parameter for the next Inform, active (2) also asks for a session at once.
 *
 * The changed-parameter list is circular with changed_param_name_list_head
 * as sentinel, in the order the changes were reported, guarded by
 * changed_param_name_list_lock. Lock order: tree_lock, then the list lock;
 * the list lock and the event list lock are never held together.
 */
#ifndef ORVANE_CLI_H
#define ORVANE_CLI_H

#include <pthread.h>
#include <string>
#include <vector>

#define CHANGED_NAME_LEN 256

struct changed_param_node {
    char name[CHANGED_NAME_LEN];
    int sent; /* 1 once put into an Inform that awaits its InformResponse */
    changed_param_node *next, *prev;
};

extern changed_param_node changed_param_name_list_head;
extern pthread_mutex_t changed_param_name_list_lock;

int init_changed_param_name_list();
/* Appends name unless an unsent node of that name exists; -1 only when
 * memory is exhausted. */
int add_changed_param(const char *name);
/* Handles a change of each named parameter (caller holds tree_lock).
 * Returns 2 when any has active notification, else 1 when any has passive,
 * else 0; -1 at the first name that is not in the tree or on a failure. */
int val_changed(const char *const *names, int count);
/* Removes every node that was reported in an acknowledged Inform. */
int flush_changed_param_list();

/*
 * Inform side (caller holds tree_lock): the names of every listed parameter
 * that is none of the skip names (the Inform's fixed entries), in list
 * order and each once; every such node is marked reported. A reported node
 * that was never acknowledged is reported again.
 */
std::vector<std::string> take_changed_params_for_inform(const char *const *skip, int nskip);
/* Number of nodes (tests, logs). */
int count_changed_params();

/* Tree-only instance changes made by the device itself (caller holds
 * tree_lock); 0 or -1. */
int add_multi_obj(const char *table_path, int number);
int del_multi_obj(const char *instance_path);

#endif
