/*
 * event_hook: the session's event list as the lower layers reach it.
 */
#include "runtime/event_hook.h"

#include <atomic>

static std::atomic<event_add_fn> add_hook{nullptr};
static std::atomic<event_del_fn> del_hook{nullptr};

void set_event_hooks(event_add_fn add, event_del_fn del)
{
    add_hook = add;
    del_hook = del;
}

int post_event(const char *code, const char *command_key)
{
    event_add_fn add = add_hook;
    return add ? add(code, command_key) : -1;
}

int drop_event(const char *code)
{
    event_del_fn del = del_hook;
    return del ? del(code) : -1;
}
