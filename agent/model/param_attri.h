/*
 * param_attri: the attribute store attri.conf, holding the notification and
 * access list of every parameter whose attributes the ACS changed away from
 * the param.xml defaults, and its copy in the configuration store.
 *
 * attri.conf (all integers 32-bit big-endian, the gateway's own order):
 *   count (signed), then `count` records of 332 bytes:
 *   path[260] NUL-terminated, notification (4), access list[68] NUL-terminated.
 * Records keep their insertion order and a path occurs at most once. Every
 * write replaces the whole file through a temporary file that is flushed to
 * disk and renamed over it, so a process killed at any instant leaves the
 * old or the new file, never a torn one. After every write the file is
 * copied byte for byte into the store from ATTR_STORE_BASE (1024-byte
 * records, then an end mark). The copy must end below ATTR_STORE_LIMIT,
 * where the transfer records begin, so the file holds at most
 * ATTR_MAX_RECORDS records.
 *
 * Start-up never fails on attri.conf: a damaged file is replaced by the
 * store copy when that is sound, else emptied, and a record naming no
 * parameter of the tree (an instance deleted meanwhile, another data model)
 * is dropped; each is logged.
 *
 * Locking: none of its own. Everything runs during start-up or with
 * `tree_lock` held by the caller (RPC dispatcher, command thread).
 */
#ifndef ORVANE_PARAM_ATTRI_H
#define ORVANE_PARAM_ATTRI_H

#include "model/TRF_param.h"

#define ATTR_PATH_LEN 260
#define ATTR_ACCESS_LEN 68
#define ATTR_RECORD_SIZE 332
#define ATTR_COUNT_SIZE 4
#define ATTR_STORE_BASE 0x300031u
#define ATTR_STORE_CHUNK 1024
/* First store record that is not the copy's (the transfer records). */
#define ATTR_STORE_LIMIT 0x300100u
/* Records whose copy, with its end mark, stays below ATTR_STORE_LIMIT. */
#define ATTR_MAX_RECORDS                                                                           \
    static_cast<int>(                                                                              \
        ((ATTR_STORE_LIMIT - ATTR_STORE_BASE - 1) * ATTR_STORE_CHUNK - ATTR_COUNT_SIZE) /          \
        ATTR_RECORD_SIZE)
/* handle_conf / edit_attri_conf: the file already holds ATTR_MAX_RECORDS. */
#define ATTR_FULL (-3)

/* read_attr_conf / write_attr_conf selectors. */
#define ATTR_OP_COUNT 4
#define ATTR_OP_RECORDS 5

/* edit_attri_conf operations. */
#define ATTR_EDIT_ADD 1
#define ATTR_EDIT_DEL 2
#define ATTR_EDIT_CHANGE 3

/* One attri.conf record in host order (the file holds it big-endian). */
struct TR_param_attr {
    char name[ATTR_PATH_LEN];
    int notification;
    char access_list[ATTR_ACCESS_LEN];
};

/* One request entry of SetParameterAttributes. */
struct SetParamAttr {
    char name[ATTR_PATH_LEN];
    int notification_change;
    int notification;
    int access_list_change;
    char access_list[ATTR_ACCESS_LEN];
};

/* Creates attri.conf holding the count 0 when missing. 0 or -1. */
int init_attr();

/*
 * ATTR_OP_COUNT: *count only. ATTR_OP_RECORDS: *count and a new array of the
 * records in *records (nullptr when count is 0), which the caller frees
 * with free(). 0 or -1.
 */
int read_attr_conf(int op, int *count, TR_param_attr **records = nullptr);

/*
 * ATTR_OP_COUNT: rewrites the count, keeping the records that follow it.
 * ATTR_OP_RECORDS: rewrites the file as count and records[0..count-1].
 * Either then copies the file into the store. 0, or -1 (also for any other op);
 * ATTR_FULL, writing nothing, for more than ATTR_MAX_RECORDS records.
 */
int write_attr_conf(int op, int count, const TR_param_attr *records = nullptr);

/* ATTR_EDIT_ADD appends record; ATTR_EDIT_DEL drops the record at index;
 * ATTR_EDIT_CHANGE replaces notification and access list at index. 0 or -1;
 * ATTR_FULL when an added record would not fit in the store copy. */
int edit_attri_conf(int op, const TR_param_attr *record, int index);

/* Index of the record whose path equals path, -2 when none, -1 on a read error. */
int param_in_attri_conf(const char *path);

/* Applies one SetParameterAttributes entry to param, in memory and in
 * attri.conf. The in-memory change stays even when the file update fails,
 * except for ATTR_FULL (a new record that does not fit): then nothing
 * changes. 0, -1 or ATTR_FULL. */
int handle_conf(const char *path, TRFParam *param, const SetParamAttr *request);

/* Removes every record whose path lies under object_path (before the
 * instance object is removed). 0 or -1. */
int del_attri_conf(const char *object_path, TRFObject *object);

/* Empties attri.conf and its store copy (a factory reset restores the
 * param.xml defaults). 0 or -1. */
int clear_attr_conf();

/* Start-up: applies every sound attri.conf record naming a parameter of the
 * tree (tree builder); damaged files and unknown records are dropped and
 * logged. Always 0: the agent starts with what could be kept. */
int apply_attr_conf();

#endif
