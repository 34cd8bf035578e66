/*
 * init: init_cpe, run once on the main thread before any other thread
 * exists. Nothing is undone on failure: the process ends.
 */
#include "main/init.h"

#include "connreq/stun_conf.h"
#include "model/CLI.h"
#include "model/TRF_param.h"
#include "model/dev_func.h"
#include "rpc/rpc_methods.h"
#include "runtime/agent_conf.h"
#include "session/cpe_req_list.h"
#include "session/event.h"
#include "session/periodic_timer.h"
#include "session/session_loop.h"
#include "session/handler.h"
#include "transfer/transfercomplete.h"
#include "transport/qbuf.h"
#include "transport/tls.h"
#include "runtime/global_res.h"
#include "runtime/logger.h"

#include <tavel.h>

#include <cstdio>
#include <cstring>
#include <dlfcn.h>

static const char LOG_UNIT[] = "init";

static int create_sem(sem_t *sem, unsigned value, const char *name)
{
    if (sem_init(sem, 0, value) != 0) {
        LOG(MOD_INIT, 1, "Semaphore %s initialization failed\n", name);
        return -1;
    }
    return 0;
}

int init_cpe()
{
    int h = open_tavel(0, 0);
    tr181 = 0;
    read_tavel(h, 0x30000a, &tr181, 4, 1);
    close_tavel(h);

    if (init_conf_path() != 0) {
        printf("Invoke init_conf_path() failed\n");
        return -1;
    }
    /* Without cpe.log (a full or read-only partition) the lines still go to
     * standard error: no reason to stay unmanaged. */
    if (init_logger() != 0)
        printf("initialize logger failed: logging to standard error\n");
    LOG(MOD_INIT, 4, "Parameter file %s\n", param_conf_path);
    handle = dlopen(libdev_path(), RTLD_LAZY);
    if (!handle) {
        const char *err = dlerror();
        LOG(MOD_INIT, 1, "%s\n", err ? err : "can't load the device library");
        return -1;
    }
    dlerror();
    void *init_tavel = dlsym(handle, "init_tavel");
    if (!init_tavel || reinterpret_cast<dev_void_fn>(init_tavel)() != 0) {
        LOG(MOD_INIT, 1, "Initialize tavel failed\n");
        return -1;
    }
    /* How the device checks firmware images: an integrator who turned the
     * signature check off, or installed no key, sees it at every start. */
    if (void *policy = dlsym(handle, DEV_FIRMWARE_POLICY_FN)) {
        const char *text = reinterpret_cast<dev_text_fn>(policy)();
        if (text && *text)
            LOG(MOD_INIT, 2, "%s\n", text);
    }
    if (init_event_list() != 0) {
        LOG(MOD_INIT, 1, "Initialize event_list_head failed\n");
        return -1;
    }
    if (init_changed_param_name_list() != 0) {
        LOG(MOD_INIT, 1, "Initialize changed_param_name_list_head failed\n");
        return -1;
    }
    if (pthread_mutex_init(&tree_lock, nullptr) != 0) {
        LOG(MOD_INIT, 1, "Init Mutex tree_lock failed.\n");
        return -1;
    }
    if (create_sem(&SEM_SEND, 0, "SEM_SEND") || create_sem(&SEM_RECV, 0, "SEM_RECV") ||
        create_sem(&SEM_INFORM, 0, "SEM_INFORM") ||
        create_sem(&SEM_CONNECTED, 1, "SEM_CONNECTED") ||
        create_sem(&SEM_HANDLER_ABORT, 0, "SEM_HANDLER_ABORT"))
        return -1;
    if (init_object_tree() != 0) {
        LOG(MOD_INIT, 1, "initialize object tree failed\n");
        return -1;
    }
    tls_set_cert_paths(ca_cert_path, client_cert_path, client_key_path);
    /* The files below are rebuilt from the store or defaults at every start;
     * one that can't be written (a full partition) is logged and the agent
     * goes on with what it holds in memory. */
    if (init_agent_conf() != 0)
        LOG(MOD_INIT, 1, "Initialize agent_conf failed.\n");
    if (init_stun_conf() != 0)
        LOG(MOD_INIT, 1, "Init stun_conf failed: %s not written\n", stun_conf_path);
    if (init_dldiag_info() != 0)
        LOG(MOD_INIT, 1, "Initialize dldiag_info failed.\n");
    if (init_uldiag_info() != 0)
        LOG(MOD_INIT, 1, "Initialize uldiag_info failed.\n");
    if (init_udpdiag_info() != 0)
        LOG(MOD_INIT, 1, "Initialize udpdiag_info failed.\n");
    if (init_iv() != 0) {
        LOG(MOD_INIT, 1, "Invoke init_iv() failed.\n");
        return -1;
    }
    if (init_timer() != 0) {
        LOG(MOD_INIT, 1, "Initialize thread p_timer failed\n");
        return -1;
    }
    if (init_try_time() != 0) {
        LOG(MOD_INIT, 1, "Invoke init_try_time() failed\n");
        return -1;
    }
    struct {
        qbuf_list *queue;
        const char *failure;
    } queues[] = {
        {&empty_qbuf_list, "Initialize empty_qbuf_head failed\n"},
        {&send_qbuf_list, "Initialize send_qbuf_head failed\n"},
        {&recv_qbuf_list, "Initialize recv_qbuf_head failed\n"},
    };
    for (auto &q : queues)
        if (init_list_member(q.queue) != 0) {
            LOG(MOD_INIT, 1, "%s", q.failure);
            return -1;
        }
    if (empty_qbuf_list.queue_create(&empty_qbuf_list, QBUF_POOL_SIZE) != 0) {
        LOG(MOD_INIT, 1, "Initialize empty_qbuf_head failed.\n");
        return -1;
    }
    if (init_request() != 0) {
        LOG(MOD_INIT, 1, "Initialize cpe_req_list_head failed\n");
        return -1;
    }
    register_session_handlers();
    register_rpc_handlers();
    register_transfer_handlers();
    return 0;
}
