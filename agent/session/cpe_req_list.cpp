/*
 * cpe_req_list: held CPE requests, in the order they were added.
 */
#include "session/cpe_req_list.h"

#include "runtime/global_res.h"
#include "runtime/logger.h"

#include <cstdlib>
#include <cstring>

// Keeps held requests in a circular doubly linked list with a static head as sentinel, so linking
// and unlinking need no empty-list case. init_request has to run before add_req, which follows the
// head's links. At session time insert_request hands a node's data to the builder registered
// beforehand.
static const char LOG_UNIT[] = "cpe_req_list";

cpe_req_node cpe_req_list_head;
static req_builder transfer_complete_builder;

void set_transfer_complete_builder(req_builder fn)
{
    transfer_complete_builder = fn;
}

int init_request()
{
    cpe_req_list_head.next = cpe_req_list_head.prev = &cpe_req_list_head;
    return 0;
}

cpe_req_node *search_req_node(const char *name)
{
    for (cpe_req_node *n = cpe_req_list_head.next; n && n != &cpe_req_list_head; n = n->next)
        if (strcmp(n->name, name) == 0)
            return n;
    return nullptr;
}

int add_req(const char *name, void *data, bool *taken)
{
    if (taken)
        *taken = false;
    // A duplicate also returns 0 but leaves taken false; the caller must check taken to know that
    // it still owns data.
    if (search_req_node(name))
        return 0;
    auto *n = static_cast<cpe_req_node *>(calloc(1, sizeof(cpe_req_node)));
    if (!n) {
        LOG(MOD_SESSION, 1, "malloc for cpe_req_node failed\n");
        return -1;
    }
    COPY_FIELD(n->name, name);
    n->req_param_struct = data;
    n->prev = cpe_req_list_head.prev;
    n->next = &cpe_req_list_head;
    // The old tail is linked first, while head.prev still points to it.
    cpe_req_list_head.prev->next = n;
    cpe_req_list_head.prev = n;
    if (taken)
        *taken = true;
    return 0;
}

void del_req(cpe_req_node *node)
{
    if (!node || node == &cpe_req_list_head)
        return;
    node->prev->next = node->next;
    node->next->prev = node->prev;
    // Uses free, so data given to add_req must come from malloc or its relatives.
    free(node->req_param_struct);
    free(node);
}

int count_req_list(cpe_req_node *head)
{
    int n = 0;
    for (cpe_req_node *p = head->next; p && p != head; p = p->next)
        n++;
    return n;
}

int insert_request(cpe_req_node *node, mxml_node_t *tree)
{
    if (strcmp(node->name, "TransferComplete") != 0)
        return 0;
    // A missing builder counts as a failure, just like one that returns non-zero.
    if (!transfer_complete_builder ||
        transfer_complete_builder(node->req_param_struct, tree) != 0) {
        LOG(MOD_SESSION, 1, "Insert TransferComplete method failure\n");
        return -1;
    }
    return 0;
}
