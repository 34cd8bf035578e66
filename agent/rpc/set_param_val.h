/*
 * set_param_val: the SetParameterValues RPC: argument parsing, the type and
 * access checks of every entry before anything is written, the writes
 * through the device library, the tasks and events they ask for, the
 * ParameterKey and the per-parameter faults.
 *
 * Runs on the session handler thread with tree_lock held by the
 * dispatcher. param_struct, pk and the two flags are process-wide, used by
 * one request at a time and cleared on every path out of a request.
 */
#ifndef ORVANE_SET_PARAM_VAL_H
#define ORVANE_SET_PARAM_VAL_H

#include "model/TRF_param.h"

#include <mxml.h>

struct SetParamEntry {
    mxml_node_t *name_node;
    mxml_node_t *value_node;
    TRFParam *param;
    int fault_code;
    /* Filled by the checks and the writes. */
    const char *text;     /* the value text (s, B, d) */
    char device_time[32]; /* a dateTime as the device keeps it */
    int number;           /* the converted value (i, u, b) */
    int saved;            /* old value read and can be put back */
    char old[256];        /* old text (s, B, d) */
    int old_number;       /* old number (i, u, b) */
    int applied;          /* written by this request */
    int result;           /* the device's answer to the write */
};

int process_set_param_val(mxml_node_t *method);

/* Checks a value text against a type letter and converts it: for s, d and
 * B the text itself, for i, u and b the int. 0, or 9007 for a text the
 * type does not accept, 9002 for an unknown letter. */
int convert_param_value(char type, const char *text, int *number);

#endif
