/*
 * CLI: the changed-parameter list, val_changed and the instance changes the
 * device reports (the command channel's thread that reads those reports is
 * connreq/command_channel).
 *
 * A node lives from the change until an acknowledged Inform has reported
 * it. The list is not persistent: changes not yet reported are lost when
 * the agent restarts.
 */
#include "model/CLI.h"

#include "model/CLI_queue.h"
#include "model/TRF_param.h"
#include "model/dev_func.h"
#include "model/param_attri.h"
#include "runtime/global_res.h"
#include "runtime/logger.h"
#include "runtime/event_hook.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

// Keeps the list of changed parameters and runs the thread that applies queued text commands to
// the parameter tree. func_CLI receives one message at a time, takes tree_lock and passes the text
// to process_mq, which reports changes through val_changed, adds or deletes instances, or alters
// settings. val_changed fills the list and posts the event; take_changed_params_for_inform later
// marks nodes as sent, and flush_changed_param_list frees the marked ones.
// init_changed_param_name_list has to run before anything else touches the list.
static const char LOG_UNIT[] = "CLI";

changed_param_node changed_param_name_list_head;
pthread_mutex_t changed_param_name_list_lock;

int init_changed_param_name_list()
{
    // An empty list is a head that points to itself. The loops stop only on reaching the head, so
    // links left at null would be dereferenced.
    changed_param_name_list_head.next = changed_param_name_list_head.prev =
        &changed_param_name_list_head;
    if (pthread_mutex_init(&changed_param_name_list_lock, nullptr) != 0) {
        LOG(MOD_CLI, 1, "Mutex changed_param_name_list_lock initialization failed.\n");
        return -1;
    }
    return 0;
}

// A sent node does not count as a duplicate. If a value changes again while its Inform is
// unanswered, the change needs a node of its own, because the flush after the acknowledgement
// frees the old one.
int add_changed_param(const char *name)
{
    pthread_mutex_lock(&changed_param_name_list_lock);
    changed_param_node *head = &changed_param_name_list_head;
    for (changed_param_node *n = head->next; n != head; n = n->next) {
        // Compares 255 characters, the most a node's name can hold ahead of its NUL.
        if (n->sent == 0 && strncmp(n->name, name, CHANGED_NAME_LEN - 1) == 0) {
            pthread_mutex_unlock(&changed_param_name_list_lock);
            LOG(MOD_CLI, 4, "node %s already exists in changed_param_name_list\n", name);
            return 0;
        }
    }
    changed_param_node *n = static_cast<changed_param_node *>(calloc(1, sizeof(*n)));
    if (!n) {
        pthread_mutex_unlock(&changed_param_name_list_lock);
        return -1;
    }
    COPY_FIELD(n->name, name);
    // head->prev is the last node, or the head itself when the list is empty, so the same four
    // assignments append in both cases.
    n->prev = head->prev;
    n->next = head;
    head->prev->next = n;
    head->prev = n;
    pthread_mutex_unlock(&changed_param_name_list_lock);
    return 0;
}

int flush_changed_param_list()
{
    pthread_mutex_lock(&changed_param_name_list_lock);
    changed_param_node *head = &changed_param_name_list_head;
    for (changed_param_node *n = head->next; n != head;) {
        // The successor is read first because n may be freed below.
        changed_param_node *next = n->next;
        if (n->sent == 1) {
            n->prev->next = n->next;
            n->next->prev = n->prev;
            free(n);
        }
        n = next;
    }
    pthread_mutex_unlock(&changed_param_name_list_lock);
    return 0;
}

// Counts sent and unsent nodes alike, so a name with one of each counts twice.
int count_changed_params()
{
    pthread_mutex_lock(&changed_param_name_list_lock);
    int count = 0;
    for (changed_param_node *n = changed_param_name_list_head.next;
         n != &changed_param_name_list_head; n = n->next)
        count++;
    pthread_mutex_unlock(&changed_param_name_list_lock);
    return count;
}

std::vector<std::string> take_changed_params_for_inform(const char *const *skip, int nskip)
{
    std::vector<std::string> names;
    pthread_mutex_lock(&changed_param_name_list_lock);
    changed_param_node *head = &changed_param_name_list_head;
    for (changed_param_node *n = head->next; n != head; n = n->next) {
        bool fixed = false;
        // Null entries in skip are passed over.
        for (int i = 0; i < nskip && !fixed; i++)
            fixed = skip[i] && strcmp(skip[i], n->name) == 0;
        /* A fixed entry is reported anyway; its node stays. */
        if (fixed)
            continue;
        n->sent = 1;
        // A name can have a sent node from an unanswered Inform and a newer unsent one. Both are
        // marked here but the name goes out once, and a single flush then removes both.
        bool seen = false;
        for (auto &s : names)
            seen = seen || s == n->name;
        if (!seen)
            names.emplace_back(n->name);
    }
    pthread_mutex_unlock(&changed_param_name_list_lock);
    return names;
}

// Names are handled in order. When one fails, those ahead of it stay in the list, but the event is
// not posted, since that happens only after the whole loop.
int val_changed(const char *const *names, int count)
{
    bool active = false, passive = false;
    for (int i = 0; i < count; i++) {
        TRFParam *param = search_param(names[i]);
        if (!param) {
            LOG(MOD_CLI, 1, "Not find %s.\n", names[i]);
            return -1;
        }
        switch (param->noti) {
        case 0:
            break;
        case 1:
        case 2:
            if (add_changed_param(names[i]) != 0) {
                LOG(MOD_CLI, 1, "Invoke add_changed_param(%s) failed.\n", names[i]);
                return -1;
            }
            (param->noti == 2 ? active : passive) = true;
            break;
        // An unknown notification value is logged and handled like 0; it does not fail the call.
        default:
            LOG(MOD_CLI, 2, "Wrong notification value(%d) of %s\n", param->noti, names[i]);
            break;
        }
    }
    // One event covers all names of the call. It is posted after add_changed_param has released
    // the list lock, which keeps the rule that the two list locks are never held together.
    if (active || passive) {
        if (post_event("4 VALUE CHANGE", "") != 0) {
            LOG(MOD_CLI, 1, "Add VALUE CHANGED node in event_list failed\n");
            return -1;
        }
    }
    return active ? 2 : passive ? 1 : 0;
}

int add_multi_obj(const char *table_path, int number)
{
    TRFObject *table = search_object(table_path);
    if (!table) {
        LOG(MOD_CLI, 1, "search object %s failed\n", table_path);
        return -1;
    }
    /* Only a table has a template; the template number is never an instance. */
    if (number < 1 || table->rw == OBJ_RW_FIXED || !table->next_layer ||
        strcmp(table->next_layer->name, "0")) {
        LOG(MOD_CLI, 1, "Add obj to parameter tree failed.\n");
        return -1;
    }
    if (add_object_tree(number, table) != 0) {
        LOG(MOD_CLI, 1, "Add obj to parameter tree failed.\n");
        return -1;
    }
    return 0;
}

static bool all_digits(const char *s)
{
    // An empty label would pass the loop below, so it is refused here.
    if (!*s)
        return false;
    for (; *s; s++)
        if (!isdigit(static_cast<unsigned char>(*s)))
            return false;
    return true;
}

// Derives the table from the instance path: "InternetGatewayDevice.X.3." loses its last dot,
// strrchr then finds "3" as the label, and cutting after that dot leaves
// "InternetGatewayDevice.X.".
int del_multi_obj(const char *instance_path)
{
    TRFObject *instance = search_object(instance_path);
    if (!instance) {
        LOG(MOD_CLI, 1, "search object %s failed\n", instance_path);
        return -1;
    }
    char table_path[PARAM_PATH_LEN];
    COPY_FIELD(table_path, instance_path);
    size_t len = strlen(table_path);
    // search_object succeeds only for a path that ends in a dot, so the character removed here is
    // that dot and len is at least 1.
    table_path[len - 1] = '\0';
    char *dot = strrchr(table_path, '.');
    /* Only numbered instances go: never a fixed object or the template. */
    if (!dot || !all_digits(dot + 1) || !strcmp(dot + 1, "0")) {
        LOG(MOD_CLI, 1, "object is not a instance of multi object\n");
        return -1;
    }
    dot[1] = '\0';
    TRFObject *table = search_object(table_path);
    if (!table) {
        LOG(MOD_CLI, 1, "Search object %s failed\n", table_path);
        return -1;
    }
    // Runs while the instance still exists, since it is passed in; a failure here leaves the tree
    // unchanged.
    if (del_attri_conf(instance_path, instance) != 0) {
        LOG(MOD_CLI, 1, "Del attri.conf failed.\n");
        return -1;
    }
    del_object(table, instance);
    return 0;
}

/* Called by the device library, on a thread of its own and holding none of
 * its locks, after it changed the instances of a table it keeps (the hops
 * of a trace route, the results of a name lookup): the tree takes them
 * from the table's instance function again, under tree_lock. */
extern "C" int cwmp_sync_instances(const char *table_path)
{
    if (!table_path)
        return -1;
    pthread_mutex_lock(&tree_lock);
    TRFObject *table = search_object(table_path);
    auto fn =
        table ? reinterpret_cast<dev_instance_fn>(dev_lookup(table->obj_instance_func)) : nullptr;
    if (!fn || table->max <= 0 || !table->next_layer || strcmp(table->next_layer->name, "0")) {
        pthread_mutex_unlock(&tree_lock);
        LOG(MOD_CLI, 1, "No table %s to take the instances of\n", table_path);
        return -1;
    }
    int *nums = static_cast<int *>(calloc(static_cast<size_t>(table->max), sizeof(int)));
    if (!nums || fn(nums, table->locate, table->max) != 0) {
        free(nums);
        pthread_mutex_unlock(&tree_lock);
        LOG(MOD_CLI, 1, "get instance_num fail!\n");
        return -1;
    }
    int rc = 0;
    for (TRFObject *inst = table->next_layer->next; inst;) {
        TRFObject *next = inst->next;
        int n = atoi(inst->name);
        bool kept = false;
        for (int i = 0; i < table->max && !kept; i++)
            kept = nums[i] == n;
        if (!kept) {
            char path[PARAM_PATH_LEN];
            snprintf(path, sizeof(path), "%s%s.", table_path, inst->name);
            if (del_attri_conf(path, inst) == 0)
                del_object(table, inst);
            else
                rc = -1;
        }
        inst = next;
    }
    for (int i = 0; i < table->max; i++) {
        if (nums[i] <= 0)
            continue;
        bool present = false;
        for (TRFObject *inst = table->next_layer->next; inst && !present; inst = inst->next)
            present = atoi(inst->name) == nums[i];
        if (!present && add_object_tree(nums[i], table) != 0)
            rc = -1;
    }
    free(nums);
    pthread_mutex_unlock(&tree_lock);
    return rc;
}
