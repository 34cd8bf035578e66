/*
 * conn_req_common: credentials of connection requests and the event an
 * accepted one raises.
 */
#include "connreq/conn_req_common.h"

#include "runtime/agent_conf.h"
#include "runtime/global_res.h"
#include "runtime/logger.h"
#include "session/event.h"

#include <atomic>
#include <cstring>

static const char LOG_UNIT[] = "conn_req_common";

/* Both request paths (the TCP server and the STUN thread) read this: the
 * refusal is logged once per stretch of unset credentials, not per request
 * a stranger sends. */
static std::atomic<bool> s_unset_logged{false};

void clear_cr_credentials(cr_credentials *c)
{
    volatile unsigned char *p = reinterpret_cast<volatile unsigned char *>(c);
    for (size_t i = 0; i < sizeof(*c); i++)
        p[i] = 0;
}

static std::atomic<bool> s_disabled_logged{false};

int get_cr_credentials(cr_credentials *out)
{
    memset(out, 0, sizeof(*out));
    /* With CWMP switched off no request is accepted (TR-069 EnableCWMP). */
    if (!cwmp_enabled()) {
        if (!s_disabled_logged.exchange(true))
            LOG(MOD_SESSION, 1, "Connection requests are refused while EnableCWMP is false\n");
        return 1;
    }
    s_disabled_logged.store(false);
    agent_conf conf;
    if (get_agent_conf(&conf) != 0) {
        memset(&conf, 0, sizeof(conf));
        return -1;
    }
    COPY_FIELD(out->username, conf.conn_username);
    COPY_FIELD(out->password, conf.conn_password);
    memset(&conf, 0, sizeof(conf));
    if (out->username[0] && out->password[0]) {
        s_unset_logged.store(false);
        return 0;
    }
    clear_cr_credentials(out);
    if (!s_unset_logged.exchange(true))
        LOG(MOD_SESSION, 1,
            "Connection requests are refused until the ACS sets ConnectionRequestUsername and "
            "ConnectionRequestPassword\n");
    return 1;
}

void raise_connection_request()
{
    if (add_event("6 CONNECTION REQUEST", "") != 0)
        LOG(MOD_SESSION, 1, "Add CONNECTION REQUEST event failed\n");
    sem_post(&SEM_INFORM);
}
