/*
 * cpe_req_list: requests the CPE holds for the ACS (TransferComplete).
 *
 * A node owns its data and frees it with itself. Names are unique. The list
 * has no lock: only the handler thread, the tasks it runs at the end of a
 * session, and start-up before the first session touch it.
 */
#ifndef ORVANE_CPE_REQ_LIST_H
#define ORVANE_CPE_REQ_LIST_H

#include <mxml.h>

struct cpe_req_node {
    int retry_count;
    char name[256];
    void *req_param_struct;
    cpe_req_node *next, *prev;
};

extern cpe_req_node cpe_req_list_head;

int init_request();
/* Takes ownership of data only when a node is added (result 0 and no node
 * of that name existed); otherwise the caller keeps it. */
int add_req(const char *name, void *data, bool *taken = nullptr);
void del_req(cpe_req_node *node);
cpe_req_node *search_req_node(const char *name);
int count_req_list(cpe_req_node *head);
int insert_request(cpe_req_node *node, mxml_node_t *tree);

/* Builds the envelope of a held request on the tree; registered by the
 * unit that owns the request kind (TransferComplete). */
typedef int (*req_builder)(void *data, mxml_node_t *tree);
void set_transfer_complete_builder(req_builder fn);

#endif
