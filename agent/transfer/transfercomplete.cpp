/*
 * transfercomplete: TransferComplete, its response and faults, and the
 * start-up phases of the download recovery.
 *
 * Exactly once: a download's outcome is kept in the store (flag 1) until
 * the ACS acknowledges its TransferComplete, so a restart at any point
 * before that sends it again and the acknowledgement empties the store.
 * An ACS fault parks the request until the next session's InformResponse
 * (sending it again at once would loop inside the session), with the event
 * "7 TRANSFER COMPLETE" raised again for that session's Inform.
 */
#include "transfer/transfercomplete.h"

#include "runtime/global_res.h"
#include "runtime/logger.h"
#include "session/cpe_req_list.h"
#include "session/event.h"
#include "session/handler.h"
#include "session/inform.h"
#include "session/soap_fault.h"
#include "session/soaparser.h"
#include "session/soapgen.h"
#include "transfer/cpe_task_list.h"
#include "transfer/dl_conf.h"
#include "transfer/download.h"
#include "transfer/queued_transfers.h"
#include "transfer/upload.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <semaphore.h>

static const char LOG_UNIT[] = "transfercomplete";

static const char TC_NAME[] = "TransferComplete";
static const char TC_EVENT[] = "7 TRANSFER COMPLETE";
static const char TC_ID[] = "transfercomplete";

/* The queued request's record is also the one kept in the store. */
static bool stored_pending;
/* A request the ACS answered with a fault, waiting for the next session. */
static TR_tran_comp *parked;
static bool parked_stored;

/* "7 TRANSFER COMPLETE" with the method's own event, which the ACS uses to
 * tell which kind of transfer ended; only downloads keep their outcome in
 * the store, uploads never do. */
static int add_transfer_events(const char *key, bool download)
{
    if (add_event(TC_EVENT, key) != 0)
        return -1;
    return add_event(download ? "M Download" : "M Upload", key);
}

static mxml_node_t *add_child(mxml_node_t *parent, const char *name, const char *text)
{
    mxml_node_t *n = mxmlNewElement(parent, name);
    if (n && text && *text && !mxmlNewOpaque(n, text))
        return nullptr;
    return n;
}

int gen_tran_comp_method(const TR_tran_comp *rec)
{
    if (!rec)
        return -1;
    have_soap_head = 1;
    COPY_FIELD(header_id_val, TC_ID);
    mxml_node_t *m = gen_soap_frame(TC_NAME);
    char key[TRF_KEY_LEN], fs[TRF_FAULT_STRING_LEN], start[CWMP_TIME_LEN] = "",
                                                     complete[CWMP_TIME_LEN] = "";
    COPY_FIELD(key, rec->command_key);
    COPY_FIELD(fs, rec->fault_string);
    bool ok = format_cwmp_time(static_cast<time_t>(rec->start_time), start) == 0 &&
              format_cwmp_time(static_cast<time_t>(rec->complete_time), complete) == 0;
    ok = ok && m && add_child(m, "CommandKey", key);
    mxml_node_t *fault = ok ? mxmlNewElement(m, "FaultStruct") : nullptr;
    mxml_node_t *code_el = fault ? mxmlNewElement(fault, "FaultCode") : nullptr;
    ok = code_el && mxmlNewInteger(code_el, rec->fault_code) &&
         add_child(fault, "FaultString", fs) && add_child(m, "StartTime", start) &&
         add_child(m, "CompleteTime", complete);
    if (!ok) {
        LOG(MOD_TRF, 1, "generate transfercomplete argument failed\n");
        return -1;
    }
    return 0;
}

static int build_request(void *data, mxml_node_t *)
{
    return gen_tran_comp_method(static_cast<TR_tran_comp *>(data));
}

/* The acknowledged or given-up request's record leaves the store, unless
 * the store has moved on to a newer download meanwhile. */
static void forget_stored()
{
    if (stored_pending && flag_dl_conf(dl_conf_path) == DL_FLAG_TRANSFER)
        clear_dl_conf(dl_conf_path);
    stored_pending = false;
}

int process_tran_comp_resp(mxml_node_t *)
{
    if (strcmp(header_id_val, TC_ID) != 0) {
        LOG(MOD_TRF, 1, "ID value is error in transfercompleter response\n");
        return -1;
    }
    have_soap_head = 0;
    header_id_val[0] = '\0';
    cpe_req_node *n = search_req_node(TC_NAME);
    if (!n) {
        LOG(MOD_TRF, 1, "Can't Find TransferComplete node\n");
        return -1;
    }
    del_req(n);
    forget_stored();
    LOG(MOD_TRF, 3, "TransferComplete acknowledged\n");
    /* A download outcome that ended while another request was pending
     * is still in the store: its turn now. */
    if (flag_dl_conf(dl_conf_path) == DL_FLAG_TRANSFER) {
        auto *rec = static_cast<TR_tran_comp *>(calloc(1, sizeof(TR_tran_comp)));
        if (rec && peek_dl_conf(dl_conf_path, rec) == 0) {
            if (queue_transfer_complete(rec, true) == 0)
                sem_post(&SEM_INFORM);
        } else {
            free(rec);
        }
    }
    return 0;
}

/* The ACS refused the request: kept, and offered again next session. */
static int process_tran_comp_fault(int code)
{
    cpe_req_node *n = search_req_node(TC_NAME);
    if (!n) {
        LOG(MOD_TRF, 1, "Can't Find TransferComplete node\n");
        return -1;
    }
    LOG(MOD_TRF, 2, "ACS fault %d for TransferComplete, offered again next session\n", code);
    auto *rec = static_cast<TR_tran_comp *>(n->req_param_struct);
    n->req_param_struct = nullptr;
    del_req(n);
    free(parked);
    parked = rec;
    parked_stored = stored_pending;
    stored_pending = false;
    if (rec)
        add_transfer_events(rec->command_key, parked_stored);
    return 0;
}

static method_handler inform_resp_next;

static int inform_resp_then_parked(mxml_node_t *method)
{
    int rc = inform_resp_next ? inform_resp_next(method) : 0;
    if (parked) {
        TR_tran_comp *rec = parked;
        parked = nullptr;
        bool taken = false;
        if (add_req(TC_NAME, rec, &taken) != 0 || !taken) {
            free(rec);
        } else {
            stored_pending = parked_stored;
        }
    }
    return rc;
}

int queue_transfer_complete(TR_tran_comp *rec, bool stored)
{
    if (!rec)
        return -1;
    char key[TRF_KEY_LEN];
    COPY_FIELD(key, rec->command_key);
    bool taken = false;
    if (add_req(TC_NAME, rec, &taken) != 0) {
        LOG(MOD_TRF, 1, "Add TransferComplete request failed\n");
        free(rec);
        return -1;
    }
    if (!taken) {
        /* One request at a time; a stored outcome follows the pending one. */
        LOG(MOD_TRF, 2, "A TransferComplete is already pending\n");
        free(rec);
    } else if (stored) {
        stored_pending = true;
    }
    if (add_transfer_events(key, stored) != 0) {
        LOG(MOD_TRF, 1, "Add Transfer Complete node in event_list failed\n");
        return -1;
    }
    return 0;
}

int init_download_phase1(cpe_task_node *task)
{
    char text[8];
    flag_text_dl_conf(text, sizeof(text));
    int rc = -1;
    if (text[0] == '\0' || strcmp(text, "-1") == 0) {
        rc = -1;
    } else {
        int flag = flag_dl_conf(dl_conf_path);
        if (flag == -1)
            LOG(MOD_TRF, 1, "Invoke flag_dl_conf() failed\n");
        else if (flag == -2)
            LOG(MOD_TRF, 2, "The transfer state is empty\n");
        if (flag == DL_FLAG_DOWNLOAD) {
            auto *rec = static_cast<TR_download *>(calloc(1, sizeof(TR_download)));
            /* Read without emptying the store: a restart during the fetch
             * finds the download again. */
            if (!rec || peek_dl_conf(dl_conf_path, rec) != 0) {
                LOG(MOD_TRF, 1, "Invode read_dl_conf() failed\n");
                free(rec);
            } else {
                download_at_once_flag = 0;
                task->func_param_struct = rec;
                return handle_download_task(rec, task) == 0 ? 0 : -1;
            }
        }
    }
    return rc;
}

int init_download_phase2()
{
    char text[8];
    flag_text_dl_conf(text, sizeof(text));
    if (text[0] == '\0' || strcmp(text, "-1") == 0)
        return 0;
    int flag = flag_dl_conf(dl_conf_path);
    if (flag == -1) {
        LOG(MOD_TRF, 1, "Invoke flag_dl_conf() failed\n");
        return -1;
    }
    if (flag == -2) {
        LOG(MOD_TRF, 2, "The transfer state is empty\n");
        return 0;
    }
    if (flag == DL_FLAG_DOWNLOAD) {
        /* A deferred download the ACS was told about (Status 1) whose task
         * died with the process (the task list is saved only before an
         * ordered restart): run it now, or no TransferComplete would ever
         * follow. */
        auto *rec = static_cast<TR_download *>(calloc(1, sizeof(TR_download)));
        if (!rec || peek_dl_conf(dl_conf_path, rec) != 0) {
            LOG(MOD_TRF, 1, "Invode read_dl_conf() failed\n");
            free(rec);
            clear_dl_conf(dl_conf_path);
            return 0;
        }
        LOG(MOD_TRF, 2, "Resume the deferred download %s\n", rec->command_key);
        download_at_once_flag = 0;
        handle_download_task(rec, nullptr);
        free(rec);
        return 0;
    }
    if (flag != DL_FLAG_TRANSFER)
        return 0;
    if (search_req_node(TC_NAME))
        return 0;
    auto *rec = static_cast<TR_tran_comp *>(calloc(1, sizeof(TR_tran_comp)));
    if (!rec || peek_dl_conf(dl_conf_path, rec) != 0) {
        LOG(MOD_TRF, 1, "Invode read_dl_conf() failed\n");
        free(rec);
        return -1;
    }
    return queue_transfer_complete(rec, true);
}

void register_transfer_complete()
{
    set_transfer_complete_builder(build_request);
    set_method_handler("TransferCompleteResponse", process_tran_comp_resp);
    method_handler current = get_method_handler("InformResponse");
    if (current != inform_resp_then_parked) {
        inform_resp_next = current;
        set_method_handler("InformResponse", inform_resp_then_parked);
    }
    set_transfer_fault_handler(process_tran_comp_fault);
    init_download_phase1_fn = init_download_phase1;
}

void register_transfer_handlers()
{
    set_session_task_hooks(init_task_list, exec_task);
    register_transfer_complete();
    register_download();
    register_upload();
    register_queued_transfers();
}
