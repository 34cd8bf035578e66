/*
 * inform: the Inform that opens every session and the InformResponse that
 * acknowledges it. Runs on the handler thread only.
 */
#ifndef ORVANE_INFORM_H
#define ORVANE_INFORM_H

#include "session/event.h"

#include <mxml.h>

#include <cstddef>
#include <vector>

struct inform_param {
    char name[260];
    char value[256]; /* text for s and d; a 32-bit integer at the start for b, i, u */
    char type;
};

struct inform_info {
    char manufacturer[65];
    char oui[7];
    char product_class[65];
    char serial_number[65];
    event_record *events;
    int event_count;
    int max_envelopes;
    int retry_count;
    inform_param *params;
    int param_count;
};

extern int inform_flag;
extern int ACS_MAX_ENVELOPES;

int init_inform();
int gen_inform_argument(const inform_info *info, mxml_node_t *method);
int get_para_val(int index, inform_param *entry);
int process_inform_resp(mxml_node_t *response);

/* Events the Inform names for as long as their cause lasts rather than
 * once: TR-069's "M Download" and "M Upload", one per transfer outcome not
 * yet acknowledged, each with its CommandKey. The source (the transfer
 * layer's) appends them to the events taken from the list, at most max in
 * all. */
typedef void (*inform_event_source)(std::vector<event_record> &events, size_t max);
void set_inform_event_source(inform_event_source source);

#endif
