/*
 * transfercomplete: TransferComplete, its response and faults, and the
 * start-up phases of the download recovery.
 *
 * Exactly once: the outcome of every download and upload is kept in the
 * transfer state (trf_state) until the ACS acknowledges its
 * TransferComplete, oldest first, one request at a time; a restart at any
 * point before that sends it again, and the acknowledgement removes it.
 * An ACS fault parks the request until the next session's InformResponse
 * (sending it again at once would loop inside the session), with the event
 * "7 TRANSFER COMPLETE" raised again for that session's Inform; outcomes
 * that end meanwhile wait behind it.
 */
#include "transfer/transfercomplete.h"

#include "model/TRF_param.h"
#include "model/dev_func.h"
#include "runtime/global_res.h"
#include "runtime/logger.h"
#include "session/cpe_req_list.h"
#include "session/event.h"
#include "session/handler.h"
#include "session/inform.h"
#include "session/soap_fault.h"
#include "session/soaparser.h"
#include "session/soapgen.h"
#include "session/cpe_task_list.h"
#include "transfer/dl_conf.h"
#include "transfer/download.h"
#include "transfer/queued_transfers.h"
#include "transfer/trf_state.h"
#include "transfer/upload.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <pthread.h>
#include <semaphore.h>
#include <unistd.h>
#include <vector>

static const char LOG_UNIT[] = "transfercomplete";

static const char TC_NAME[] = "TransferComplete";
static const char TC_EVENT[] = "7 TRANSFER COMPLETE";
static const char TC_ID[] = "transfercomplete";

/* The outcome the request in flight (queued or parked) carries, and
 * whether it came from the store (else from unstored). */
static trf_outcome current;
static bool current_stored;
/* Outcomes the store could not take (full or failing flash): sent from
 * memory after the stored ones, and lost only with the process. */
static std::deque<trf_outcome> unstored;
/* A request the ACS answered with a fault, waiting for the next session. */
static TR_tran_comp *parked;
/* A firmware runs on trial until the agent's first Inform of its start
 * has been acknowledged by the ACS (its InformResponse). */
static std::atomic<bool> trial_running{false};

/* "7 TRANSFER COMPLETE", which asks for the session. The methods' own
 * events ("M Download", "M Upload"), by which the ACS tells which transfers
 * ended, are not kept in the event list: the Inform names one per outcome
 * still to be acknowledged, each with its CommandKey
 * (transfer_inform_events). */
static int add_transfer_events(const char *key, bool)
{
    return add_event(TC_EVENT, key);
}

/* Every outcome not yet acknowledged, oldest first: the stored ones, then
 * those the store could not take. */
static std::vector<trf_outcome> outcomes_pending()
{
    std::vector<trf_outcome> all;
    trf_state st;
    if (trf_state_load(&st) != TRF_LOAD_FAILED)
        all.assign(st.outcomes.begin(), st.outcomes.end());
    all.insert(all.end(), unstored.begin(), unstored.end());
    return all;
}

/* The Inform's events for the outcomes the session will report: one
 * "M Download" or "M Upload" each (TR-069: one per outcome, with its
 * CommandKey), and "7 TRANSFER COMPLETE" once, also after a session that
 * ended before their TransferCompletes were acknowledged. */
void transfer_inform_events(std::vector<event_record> &events, size_t max)
{
    std::vector<trf_outcome> all;
    for (const trf_outcome &o : outcomes_pending())
        /* A firmware's outcome is announced while it runs on trial (its
         * report follows that Inform's acknowledgement), not before. */
        if (o.kind != TRF_KIND_TRIAL || trial_running)
            all.push_back(o);
    if (all.empty())
        return;
    auto push = [&](const char *code, const char *key) {
        if (events.size() >= max)
            return;
        event_record e = {};
        COPY_FIELD(e.code, code);
        COPY_FIELD(e.command_key, key);
        events.push_back(e);
    };
    bool announced = false;
    for (const event_record &e : events)
        announced = announced || strcmp(e.code, TC_EVENT) == 0;
    if (!announced)
        push(TC_EVENT, all.front().tc.command_key);
    for (const trf_outcome &o : all)
        push(o.kind == TRF_KIND_UPLOAD ? "M Upload" : "M Download", o.tc.command_key);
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

static bool in_flight()
{
    return parked || search_req_node(TC_NAME);
}

/* Offers the oldest outcome not yet acknowledged as the TransferComplete
 * request, unless one is already in flight. 1 when one was offered. */
static int offer_next()
{
    if (in_flight())
        return 0;
    trf_state st;
    trf_load_result r = trf_state_load(&st);
    trf_outcome o;
    bool stored;
    /* The outcome of a firmware on trial waits for the image's first
     * session; those behind it go on. */
    const trf_outcome *first = nullptr;
    for (const trf_outcome &s : st.outcomes)
        if (!first && s.kind != TRF_KIND_TRIAL)
            first = &s;
    if (r != TRF_LOAD_FAILED && first) {
        o = *first;
        stored = true;
    } else if (!unstored.empty()) {
        o = unstored.front();
        stored = false;
    } else {
        return 0;
    }
    auto *rec = static_cast<TR_tran_comp *>(malloc(sizeof(TR_tran_comp)));
    if (!rec) {
        LOG(MOD_TRF, 1, "malloc for the TransferComplete request failed\n");
        return -1;
    }
    memcpy(rec, &o.tc, sizeof(*rec));
    bool taken = false;
    if (add_req(TC_NAME, rec, &taken) != 0 || !taken) {
        LOG(MOD_TRF, 1, "Add TransferComplete request failed\n");
        if (!taken)
            free(rec);
        return -1;
    }
    current = o;
    current_stored = stored;
    if (add_transfer_events(o.tc.command_key, o.kind == TRF_KIND_DOWNLOAD) != 0) {
        LOG(MOD_TRF, 1, "Add Transfer Complete node in event_list failed\n");
        return -1;
    }
    return 1;
}

int report_transfer_outcome(const TR_download *args, uint32_t kind, const TR_tran_comp *tc)
{
    if (!tc)
        return -1;
    /* One write turns the pending download into its outcome. */
    if (trf_finish(args, static_cast<trf_kind>(kind), tc) != 0) {
        LOG(MOD_TRF, 1, "The transfer outcome could not be stored; kept until the restart\n");
        trf_outcome o = {};
        o.kind = kind;
        memcpy(&o.tc, tc, sizeof(o.tc));
        unstored.push_back(o);
    }
    return offer_next() < 0 ? -1 : 0;
}

int process_tran_comp_resp(mxml_node_t *)
{
    /* Without a cwmp:ID (an ACS that does not use it) the answer is taken
     * for the request in flight, the only one there is. */
    if (header_id_val[0] && strcmp(header_id_val, TC_ID) != 0) {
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
    if (current_stored) {
        /* Not removed: it is sent once more after a restart, never lost. */
        if (trf_pop_outcome(&current) != 0)
            LOG(MOD_TRF, 1, "The acknowledged outcome could not be removed from the store\n");
    } else if (!unstored.empty()) {
        unstored.pop_front();
    }
    current_stored = false;
    /* "7 TRANSFER COMPLETE" asked for the outcome in flight: once it is
     * acknowledged the event goes, so the next Inform does not announce a
     * TransferComplete that no longer follows; the next outcome offered
     * below raises its own. */
    del_event(TC_EVENT);
    LOG(MOD_TRF, 3, "TransferComplete acknowledged\n");
    /* The next outcome, in the order the transfers ended. */
    if (offer_next() > 0)
        sem_post(&SEM_INFORM);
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
    if (rec)
        add_transfer_events(rec->command_key, current.kind == TRF_KIND_DOWNLOAD);
    return 0;
}

static method_handler inform_resp_next;

/* A trial image that never reaches its ACS must not keep the device: it is
 * restarted after this long (ORVANE_FIRMWARE_TRIAL_S), so the boot loader
 * counts its starts and falls back in the end, as a gateway's watchdog
 * would have it. */
#define FIRMWARE_TRIAL_DEFAULT_S 600

static void *trial_watchdog(void *)
{
    const char *env = getenv("ORVANE_FIRMWARE_TRIAL_S");
    long limit = env && atol(env) > 0 ? atol(env) : FIRMWARE_TRIAL_DEFAULT_S;
    for (long waited = 0; waited < limit && trial_running; waited++)
        sleep(1);
    if (!trial_running)
        return nullptr;
    LOG(MOD_TRF, 1, "The new image has not reached its ACS in %ld s; restarting\n", limit);
    if (auto reboot = reinterpret_cast<dev_void_fn>(dev_lookup(dev_reboot_func)))
        reboot();
    return nullptr;
}

static void start_trial_watchdog()
{
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t t;
    if (pthread_create(&t, &attr, trial_watchdog, nullptr) != 0)
        LOG(MOD_TRF, 1, "The trial watchdog cannot start\n");
    pthread_attr_destroy(&attr);
}

typedef int (*firmware_fn)();

/* What the boot loader says of the running image: 0 committed, 1 on
 * trial, 2 fallen back to the previous one (a device library without two
 * slots: always 0). */
static int firmware_trial_state()
{
    auto fn = reinterpret_cast<firmware_fn>(dev_lookup("dev_firmware_trial"));
    return fn ? fn() : 0;
}

/* The image's first session reached the ACS: the device keeps it, and its
 * download is reported 0 in this session (its events were in the Inform). */
static void commit_trial()
{
    auto commit = reinterpret_cast<firmware_fn>(dev_lookup("dev_firmware_commit"));
    if (!commit || commit() != 0) {
        LOG(MOD_TRF, 1, "The new image could not be committed; it stays on trial\n");
        return;
    }
    trial_running = false;
    LOG(MOD_TRF, 2, "The new image is committed\n");
    if (trf_settle_trials(0) != 0)
        LOG(MOD_TRF, 1, "The committed image's outcome could not be stored\n");
    offer_next();
}

static int inform_resp_then_parked(mxml_node_t *method)
{
    int rc = inform_resp_next ? inform_resp_next(method) : 0;
    if (trial_running)
        commit_trial();
    if (parked) {
        TR_tran_comp *rec = parked;
        parked = nullptr;
        bool taken = false;
        if (add_req(TC_NAME, rec, &taken) != 0 || !taken)
            free(rec);
    }
    return rc;
}

int init_download_phase2()
{
    /* The firmware trial first: a fallen-back image's download is reported
     * failed now, a trial one waits for its first session. */
    int trial = firmware_trial_state();
    int held = trf_settle_trials(trial);
    trial_running = trial == 1 && held == 1;
    if (trial_running)
        start_trial_watchdog();
    /* The first Inform of the new image announces its download; the
     * TransferComplete follows once the ACS has acknowledged that Inform. */
    trf_state held_st;
    if (trial_running && trf_state_load(&held_st) != TRF_LOAD_FAILED && !in_flight())
        for (const trf_outcome &o : held_st.outcomes)
            if (o.kind == TRF_KIND_TRIAL) {
                add_transfer_events(o.tc.command_key, true);
                break;
            }
    if (trial == 2 && held == 0) {
        auto commit = reinterpret_cast<firmware_fn>(dev_lookup("dev_firmware_commit"));
        if (commit)
            commit();
    }
    trf_state st;
    trf_load_result r = trf_state_load(&st);
    if (r == TRF_LOAD_FAILED) {
        LOG(MOD_TRF, 1, "The transfer state cannot be read\n");
        return -1;
    }
    if (r == TRF_LOAD_RECOVERED && trf_state_save(&st) != 0) {
        /* Still reported in this run; a later start finds the damage again. */
        for (const trf_outcome &o : st.outcomes)
            unstored.push_back(o);
        st.outcomes.clear();
    }
    /* A transfer cut while installed, or one that has had its attempts, is
     * reported now; every other one is carried out by the scheduler once
     * the agent runs (its time kept, or at once when it has passed). */
    for (const trf_pending &p : st.pending) {
        if (p.phase != TRF_INSTALLING && p.attempts < TRF_MAX_ATTEMPTS)
            continue;
        if (p.kind == TRF_KIND_UPLOAD)
            run_pending_upload(&p, false);
        else
            resume_download(&p, false);
    }
    return offer_next() < 0 ? -1 : 0;
}

void register_transfer_complete()
{
    /* A fresh start of the module (the tests start it once per case). */
    free(parked);
    parked = nullptr;
    unstored.clear();
    current_stored = false;
    set_transfer_complete_builder(build_request);
    set_inform_event_source(transfer_inform_events);
    set_method_handler("TransferCompleteResponse", process_tran_comp_resp);
    method_handler current = get_method_handler("InformResponse");
    if (current != inform_resp_then_parked) {
        inform_resp_next = current;
        set_method_handler("InformResponse", inform_resp_then_parked);
    }
    set_transfer_fault_handler(process_tran_comp_fault);
}

void register_transfer_handlers()
{
    set_session_task_hooks(init_task_list, exec_task);
    register_transfer_complete();
    register_download();
    register_upload();
    register_queued_transfers();
}
