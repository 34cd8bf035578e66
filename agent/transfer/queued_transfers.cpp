/*
 * queued_transfers: the transfers accepted and not finished, as the ACS
 * asks for them: the upload waiting in the task list for the end of this
 * session, then every transfer of the transfer state in the order it was
 * queued. "2" (in progress) is one already fetched (waiting for its
 * installation) or taken up again after a restart cut it; every other one
 * is "1" (not yet started).
 */
#include "transfer/queued_transfers.h"

#include "runtime/logger.h"
#include "session/soaparser.h"
#include "session/soapgen.h"
#include "session/cpe_task_list.h"
#include "transfer/download.h"
#include "transfer/trf_state.h"
#include "transfer/upload.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

static const char LOG_UNIT[] = "queued_transfers";

namespace
{

struct queued {
    std::string key, file_type, target;
    bool download;
    unsigned file_size;
    int state;
};

std::vector<queued> list_queued()
{
    std::vector<queued> out;
    for (cpe_task_node *t = cpe_task_list_head.next; t && t != &cpe_task_list_head; t = t->next) {
        if (strcmp(t->name, "trf_upload") != 0)
            continue;
        auto *rec = static_cast<const TR_upload *>(t->func_param_struct);
        if (rec)
            out.push_back({rec->command_key, rec->file_type, "", false, 0, 1});
    }
    trf_state st;
    if (trf_state_load(&st) == TRF_LOAD_FAILED) {
        LOG(MOD_TRF, 1, "The transfer state cannot be read; queued transfers not listed\n");
        return out;
    }
    for (const trf_pending &p : st.pending) {
        bool download = p.kind != TRF_KIND_UPLOAD;
        bool started = p.attempts > 0 || p.phase == TRF_INSTALLING;
        out.push_back({p.args.command_key, p.args.file_type,
                       download ? p.args.target_file_name : "", download,
                       download ? p.args.file_size : 0, started ? 2 : 1});
    }
    return out;
}

bool text_child(mxml_node_t *parent, const char *name, const std::string &text)
{
    mxml_node_t *n = mxmlNewElement(parent, name);
    return n && (text.empty() || mxmlNewOpaque(n, text.c_str()));
}

int answer(const char *response, const char *item, bool all)
{
    std::vector<queued> q = list_queued();
    mxml_node_t *resp = gen_soap_frame(response);
    mxml_node_t *list = resp ? mxmlNewElement(resp, "TransferList") : nullptr;
    bool ok = list != nullptr;
    if (ok) {
        char type[64];
        snprintf(type, sizeof(type), "cwmp:%s[%zu]", item, q.size());
        /* The schema's TransferList is a restriction of the SOAP array: an
         * xsi:type of the plain array would not be one. The encoding's
         * namespace is named here too, so the list stands on its own. */
        mxmlElementSetAttr(list, "xmlns:SOAP-ENC", SOAP_ENC_NS);
        mxmlElementSetAttr(list, "SOAP-ENC:arrayType", type);
    }
    for (size_t i = 0; ok && i < q.size(); i++) {
        mxml_node_t *s = mxmlNewElement(list, item);
        ok = s && text_child(s, "CommandKey", q[i].key) &&
             text_child(s, "State", std::to_string(q[i].state));
        if (ok && all)
            ok = text_child(s, "IsDownload", q[i].download ? "1" : "0") &&
                 text_child(s, "FileType", q[i].file_type) &&
                 text_child(s, "FileSize", std::to_string(q[i].file_size)) &&
                 text_child(s, "TargetFileName", q[i].target);
    }
    if (!ok) {
        LOG(MOD_TRF, 1, "Generate %s failed\n", response);
        return -1;
    }
    return 0;
}

} // namespace

int process_get_queued_transfers(mxml_node_t *)
{
    return answer("GetQueuedTransfersResponse", "QueuedTransferStruct", false);
}

int process_get_all_queued_transfers(mxml_node_t *)
{
    return answer("GetAllQueuedTransfersResponse", "AllQueuedTransferStruct", true);
}

void register_queued_transfers()
{
    set_method_handler("GetQueuedTransfers", process_get_queued_transfers);
    set_method_handler("GetAllQueuedTransfers", process_get_all_queued_transfers);
}
