/*
 * XMPP connection state: what the agent's XMPP client reports (status,
 * bound JID, TLS, time of the last change) is read from the agent itself,
 * as the connection request URL is; the connection's settings are ordinary
 * stored parameters.
 */
#include "dev_util.h"
#include "libdev.h"

#include <cstring>
#include <dlfcn.h>

using namespace devutil;

namespace
{
const int OP_READ = 0;
}

namespace
{

typedef int (*xmpp_state_fn)(int *, char *, size_t, char *, size_t, int *, char *, size_t);

struct xmpp_state {
    int instance = 0;
    char status[16] = "Down";
    char jid[DEV_VALUE_LEN] = "";
    int tls = 0;
    char last_change[32] = "0001-01-01T00:00:00Z";
};

/* The agent's report; an agent without the client reports nothing. */
xmpp_state agent_state()
{
    xmpp_state s;
    auto fn = reinterpret_cast<xmpp_state_fn>(dlsym(RTLD_DEFAULT, "cwmp_xmpp_state"));
    if (fn)
        fn(&s.instance, s.status, sizeof(s.status), s.jid, sizeof(s.jid), &s.tls, s.last_change,
           sizeof(s.last_change));
    return s;
}

/* The state of the connection at locate: the agent's when it is the one in
 * use, a connection nobody uses otherwise. */
xmpp_state state_of(const int *locate)
{
    xmpp_state s = agent_state();
    if (!locate || s.instance != locate[0]) {
        xmpp_state idle;
        return idle;
    }
    return s;
}

} // namespace

extern "C" int dev_xmpp_status(int op, void *value, int *locate)
{
    if (op != OP_READ || !value)
        return -1;
    return text_out(value, state_of(locate).status);
}

extern "C" int dev_xmpp_jabber_id(int op, void *value, int *locate)
{
    if (op != OP_READ || !value)
        return -1;
    return text_out(value, state_of(locate).jid);
}

extern "C" int dev_xmpp_tls_established(int op, void *value, int *locate)
{
    if (op != OP_READ || !value)
        return -1;
    *static_cast<int *>(value) = state_of(locate).tls ? 1 : 0;
    return 0;
}

extern "C" int dev_xmpp_last_change(int op, void *value, int *locate)
{
    if (op != OP_READ || !value)
        return -1;
    return text_out(value, state_of(locate).last_change);
}

/* The JID of the connection ManagementServer names; it stays while that
 * connection is lost, so a reconnection with the same JID changes nothing. */
extern "C" int dev_ms_connreq_jabber_id(int op, void *value, int *)
{
    if (op != OP_READ || !value)
        return -1;
    xmpp_state s = agent_state();
    return text_out(value, s.instance ? s.jid : "");
}

/* The connection request paths this agent has. */
extern "C" int dev_ms_connreq_methods(int op, void *value, int *)
{
    if (op != OP_READ || !value)
        return -1;
    return text_out(value, "HTTP,STUN,XMPP");
}

/* How the client finds its server: the Server table, or the Domain's own
 * address records (port 5222). */
extern "C" int dev_xmpp_algorithms(int op, void *value, int *)
{
    if (op != OP_READ || !value)
        return -1;
    return text_out(value, "DNS,ServerTable");
}
