/*
 * factory_reset: the FactoryReset RPC (fr.conf, which start-up reads, is a
 * runtime file: runtime/fr_conf).
 */
#include "rpc/factory_reset.h"

#include "runtime/fr_conf.h"
#include "runtime/global_res.h"
#include "runtime/logger.h"
#include "session/soapgen.h"
#include "session/cpe_task_list.h"

static const char LOG_UNIT[] = "factory_reset";

int process_factoryreset(mxml_node_t *)
{
    if (add_task_list("factory_reset", nullptr) != 0) {
        LOG(MOD_SESSION, 1, "Add task list failed, factory_reset\n");
        return -1;
    }
    /* Recorded before it is answered: once the ACS has been told, a power
     * cut before the session's end still resets the device at its next
     * start. */
    if (write_fr_conf(fr_conf_path, FR_UNDER_WAY) != 0)
        LOG(MOD_SESSION, 1, "The factory reset can't be recorded: it runs at the session's end\n");
    return gen_soap_frame("FactoryResetResponse") ? 0 : -1;
}
