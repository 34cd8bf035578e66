/*
 * event: the event list.
 *
 * The list is circular with event_list_head as sentinel; it is in arrival
 * order and holds each code at most once. A node lives until an
 * acknowledged Inform removes it (modify_event_list) or its code is
 * deleted (del_event).
 */
#include "session/event.h"

#include "runtime/event_hook.h"
#include "runtime/global_res.h"
#include "runtime/logger.h"
#include "session/session_loop.h"

#include <cstdlib>
#include <cstring>

static const char LOG_UNIT[] = "event";

event_list_node event_list_head;
pthread_mutex_t event_list_lock;

int init_event_list()
{
    event_list_head.next = event_list_head.prev = &event_list_head;
    if (pthread_mutex_init(&event_list_lock, nullptr) != 0) {
        LOG(MOD_EVENT, 1, "Init mutex %s failed\n", "event_list_lock");
        return -1;
    }
    if (init_session_loop() != 0)
        return -1;
    set_event_hooks(add_event, del_event);
    return 0;
}

static event_list_node *find_locked(const char *code)
{
    for (event_list_node *n = event_list_head.next; n != &event_list_head; n = n->next)
        if (strcmp(n->code, code) == 0)
            return n;
    return nullptr;
}

int add_event(const char *code, const char *command_key)
{
    pthread_mutex_lock(&event_list_lock);
    event_list_node *n = find_locked(code);
    if (n) {
        /* Happened again while reported: report it again next time. */
        if (n->sent == 1)
            n->sent = 0;
        pthread_mutex_unlock(&event_list_lock);
        event_added(code);
        return 0;
    }
    n = static_cast<event_list_node *>(calloc(1, sizeof(event_list_node)));
    if (!n) {
        pthread_mutex_unlock(&event_list_lock);
        LOG(MOD_EVENT, 1, "malloc for event_list_node failed\n");
        return -1;
    }
    COPY_FIELD(n->code, code);
    COPY_FIELD(n->command_key, command_key ? command_key : "");
    n->prev = event_list_head.prev;
    n->next = &event_list_head;
    event_list_head.prev->next = n;
    event_list_head.prev = n;
    pthread_mutex_unlock(&event_list_lock);
    LOG(MOD_EVENT, 4, "Add event %s\n", code);
    event_added(code);
    return 0;
}

static void unlink_free(event_list_node *n)
{
    n->prev->next = n->next;
    n->next->prev = n->prev;
    free(n);
}

int del_event(const char *code)
{
    pthread_mutex_lock(&event_list_lock);
    event_list_node *n = find_locked(code);
    if (n)
        unlink_free(n);
    pthread_mutex_unlock(&event_list_lock);
    return n ? 0 : -1;
}

int modify_event_list()
{
    pthread_mutex_lock(&event_list_lock);
    for (event_list_node *n = event_list_head.next; n != &event_list_head;) {
        event_list_node *next = n->next;
        if (n->sent == 1)
            unlink_free(n);
        n = next;
    }
    for (event_list_node *n = event_list_head.next; n != &event_list_head; n = n->next)
        LOG(MOD_EVENT, 4, "Event left: %s\n", n->code);
    pthread_mutex_unlock(&event_list_lock);
    return 0;
}

int take_events_for_inform(event_record *out, int max)
{
    pthread_mutex_lock(&event_list_lock);
    int count = 0;
    for (event_list_node *n = event_list_head.next; n != &event_list_head; n = n->next) {
        if (strcmp(n->code, "M RETRY CONNECT") != 0) {
            if (count == max) {
                pthread_mutex_unlock(&event_list_lock);
                return -1;
            }
            memcpy(out[count].code, n->code, sizeof(n->code));
            memcpy(out[count].command_key, n->command_key, sizeof(n->command_key));
            count++;
        }
    }
    for (event_list_node *n = event_list_head.next; n != &event_list_head; n = n->next)
        n->sent = 1;
    pthread_mutex_unlock(&event_list_lock);
    return count;
}

int count_events()
{
    pthread_mutex_lock(&event_list_lock);
    int count = 0;
    for (event_list_node *n = event_list_head.next; n != &event_list_head; n = n->next)
        count++;
    pthread_mutex_unlock(&event_list_lock);
    return count;
}

int has_event(const char *code)
{
    pthread_mutex_lock(&event_list_lock);
    int found = find_locked(code) != nullptr;
    pthread_mutex_unlock(&event_list_lock);
    return found;
}
