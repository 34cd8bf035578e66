/*
 * event_hook: how the layers below the session put reasons to contact the
 * ACS on its event list (the connection's retry, a value change reported on
 * the command channel). The session installs the two functions when it
 * sets its list up (init_event_list); until then every call fails (-1).
 */
#ifndef ORVANE_EVENT_HOOK_H
#define ORVANE_EVENT_HOOK_H

using event_add_fn = int (*)(const char *code, const char *command_key);
using event_del_fn = int (*)(const char *code);

void set_event_hooks(event_add_fn add, event_del_fn del);
/* add_event / del_event of the session, or -1 without them. */
int post_event(const char *code, const char *command_key);
int drop_event(const char *code);

#endif
