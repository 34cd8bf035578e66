/*
 * cpe_task_list: the actions an RPC may not carry out in the middle of a
 * session (restart, factory reset, diagnostic, file transfer), queued as
 * tasks and run once the session has ended, and the task file
 * tasklist_conf.conf that carries the waiting tasks across a restart.
 *
 * The list has no lock: at start-up only the main thread touches it, and
 * afterwards only the session handler thread (the RPCs that add tasks and
 * exec_task at the end of the same session). A node owns its argument
 * record and releases it with itself. At most one task of each kind.
 */
#ifndef ORVANE_CPE_TASK_LIST_H
#define ORVANE_CPE_TASK_LIST_H

#define TASK_NAME_LEN 256
/* One record of the task file: name, argument reference, two link words. */
#define TASK_RECORD_LEN 268

struct cpe_task_node {
    char name[TASK_NAME_LEN];
    void *func_param_struct; /* owned; freed with free() */
    cpe_task_node *next, *prev;
};

extern cpe_task_node cpe_task_list_head;
/* 1: the Download RPC fetched the file inside the session. */
extern int download_at_once_flag;

/* A transfer task's handler: 0 when it ended the run, else the run goes
 * on. It removes and releases its node on every path. The transfer units
 * wire theirs in; until then such a task fails and is dropped. */
typedef int (*task_handler)(cpe_task_node *node);
extern task_handler handle_download_fn;
extern task_handler handle_upload_fn;
/* Persists the arguments of a deferred download (dl_conf); 0 or -1. Unset:
 * a deferred download cannot be queued. */
typedef int (*dl_persist_fn)(void *args);
extern dl_persist_fn persist_deferred_download;

int init_task_list();
int count_task_list(cpe_task_node *head);
int add_task_list(const char *name, void *args);
/* True when a task of that kind waits in the list. */
bool task_queued(const char *name);
int destroy_task_list();
int write_task_to_file();
/* Rewrites the task file from the list and keeps the list. */
int save_task_list();
int read_task_from_file();
int exec_task();

/* Unlinks node and releases it with its argument record. */
void remove_task_node(cpe_task_node *node);

/* Start-up replay of the task file, before any session: 0 go on (also
 * when a replayed task restarted nothing), 2 the file held no task count,
 * -1 the file could not be read. */
int init_unfinished_task();

int handle_reboot(cpe_task_node *node);
int handle_factoryreset(cpe_task_node *node);
/* At start: a factory reset recorded as under way (cut before it was done)
 * is carried out again and the device restarts from its factory settings. */
int finish_factory_reset();
int handle_diagnostic(cpe_task_node *node);

#endif
