/*
 * factory_reset: the FactoryReset RPC (fr.conf, which start-up reads, is a
 * runtime file: runtime/fr_conf).
 */
#include "rpc/factory_reset.h"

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
    return gen_soap_frame("FactoryResetResponse") ? 0 : -1;
}
