/*
 * reboot: the Reboot RPC. The restart itself is a "dev_reboot" task run
 * once the session has ended; the command key and the reboot flag go to
 * agent.conf first, so the next start reports "M Reboot" with that key.
 */
#include "rpc/reboot.h"

#include "runtime/agent_conf.h"
#include "runtime/global_res.h"
#include "runtime/logger.h"
#include "session/soapgen.h"
#include "session/cpe_task_list.h"

#include <cstring>

static const char LOG_UNIT[] = "reboot";

/* Follows first children downwards until an element of exactly that name. */
static mxml_node_t *first_child_named(mxml_node_t *method, const char *name)
{
    for (mxml_node_t *n = mxmlGetFirstChild(method); n; n = mxmlGetFirstChild(n)) {
        while (n && mxmlGetType(n) != MXML_ELEMENT)
            n = mxmlGetNextSibling(n);
        if (!n)
            return nullptr;
        if (strcmp(mxmlGetElement(n), name) == 0)
            return n;
    }
    return nullptr;
}

static int reboot_fault()
{
    return gen_method_fault(xmlroot, "Reboot", 9002) ? 0 : -1;
}

int process_reboot(mxml_node_t *method)
{
    mxml_node_t *key = first_child_named(method, "CommandKey");
    if (!key) {
        LOG(MOD_SESSION, 1, "Reboot without CommandKey\n");
        return reboot_fault();
    }
    const char *text = mxmlGetOpaque(key);
    agent_conf conf;
    if (get_agent_conf(&conf) != 0) {
        LOG(MOD_SESSION, 1, "Can't read agent.conf\n");
        return reboot_fault();
    }
    COPY_FIELD(conf.reboot_cmd_key, text ? text : "");
    conf.flag_reboot = 1;
    if (set_agent_conf(&conf) != 0) {
        LOG(MOD_SESSION, 1, "Can't write agent.conf\n");
        return reboot_fault();
    }
    if (add_task_list("dev_reboot", nullptr) != 0) {
        LOG(MOD_SESSION, 1, "Add task list failed, dev_reboot\n");
        return reboot_fault();
    }
    if (!gen_soap_frame("RebootResponse"))
        return -1;
    return 0;
}
