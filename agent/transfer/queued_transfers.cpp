/*
 * queued_transfers: the transfers waiting in the task list, as the ACS
 * asks for them. A transfer waits until the end of the session that
 * requested it, so every one listed is "1" (not yet started). A Download
 * fetched inside the session waits only for its installation: listed
 * without its arguments, which it no longer holds.
 */
#include "transfer/queued_transfers.h"

#include "runtime/logger.h"
#include "session/soaparser.h"
#include "session/soapgen.h"
#include "transfer/cpe_task_list.h"
#include "transfer/download.h"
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
};

std::vector<queued> list_queued()
{
    std::vector<queued> out;
    for (cpe_task_node *t = cpe_task_list_head.next; t && t != &cpe_task_list_head; t = t->next) {
        if (!strcmp(t->name, "trf_download")) {
            auto *rec = static_cast<const TR_download *>(t->func_param_struct);
            if (rec)
                out.push_back({rec->command_key, rec->file_type, rec->target_file_name, true,
                               rec->file_size});
            else
                out.push_back({"", "", "", true, 0});
        } else if (!strcmp(t->name, "trf_upload")) {
            auto *rec = static_cast<const TR_upload *>(t->func_param_struct);
            if (rec)
                out.push_back({rec->command_key, rec->file_type, "", false, 0});
        }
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
        mxmlElementSetAttr(list, "xsi:type", "SOAP-ENC:Array");
        mxmlElementSetAttr(list, "SOAP-ENC:arrayType", type);
    }
    for (size_t i = 0; ok && i < q.size(); i++) {
        mxml_node_t *s = mxmlNewElement(list, item);
        ok = s && text_child(s, "CommandKey", q[i].key) && text_child(s, "State", "1");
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
