/*
 * soap_fault: retry or drop the CPE request an ACS fault names.
 */
#include "session/soap_fault.h"

#include "runtime/global_res.h"
#include "runtime/logger.h"
#include "session/cpe_req_list.h"
#include "session/inform.h"
#include "session/soapgen.h"
#include "session/soaparser.h"

#include <cstdlib>
#include <cstring>

// Settles what happens to the CPE's own message when the ACS answers it with a fault. The fault
// element supplies the code, while header_id_val, taken earlier from the SOAP header, tells which
// message it concerns, so process_soap_head must have run first. A wired transfer handler takes
// over every transfercomplete fault.
static const char LOG_UNIT[] = "soap_fault";

static transfer_fault_fn transfer_fault_handler;

void set_transfer_fault_handler(transfer_fault_fn fn)
{
    transfer_fault_handler = fn;
}

int process_soap_fault(mxml_node_t *fault)
{
    // The search is case-sensitive, so SOAP's own lowercase "faultcode" does not match.
    mxml_node_t *code_el = xml_search_element(fault, "FaultCode");
    if (!code_el) {
        LOG(MOD_SESSION, 1, "Can't FInd Fault Code\n");
        return -1;
    }
    const char *text = mxmlGetOpaque(code_el);
    if (!text) {
        LOG(MOD_SESSION, 1, "Fault Code is NULL\n");
        return -1;
    }
    // Text that is not a number gives 0 and so takes the path without a retry.
    int code = atoi(text);
    LOG(MOD_SESSION, 2, "ACS fault %d for %s\n", code, header_id_val);
    bool for_transfer = strcmp(header_id_val, "transfercomplete") == 0;
    if (for_transfer && transfer_fault_handler)
        return transfer_fault_handler(code);
    if (code == FAULT_RETRY_REQUEST) {
        if (strcmp(header_id_val, "inform") == 0) {
            // fetch_add returns the old count: from 0 with a limit of 3, two faults rebuild the
            // Inform and the third resets the count and fails.
            int before = inform_retry.fetch_add(1);
            if (before + 1 < get_max_try_time())
                return init_inform();
            LOG(MOD_SESSION, 1, "Retry times is full\n");
            inform_retry = 0;
            return -1;
        }
        if (for_transfer) {
            cpe_req_node *n = search_req_node("TransferComplete");
            if (!n) {
                LOG(MOD_SESSION, 1, "Can't Find TransferComplete node\n");
                return -1;
            }
            // Compared before counting, so from 0 a limit of 3 allows three retries; the fourth
            // fault drops the request.
            if (n->retry_count < get_max_try_time()) {
                n->retry_count++;
                return 0;
            }
            LOG(MOD_SESSION, 1, "Transfer request Retry times full\n");
            del_req(n);
            return 0;
        }
        LOG(MOD_SESSION, 1, "UNKNOW SOAP Header\n");
        return -1;
    }
    if (for_transfer) {
        cpe_req_node *n = search_req_node("TransferComplete");
        if (!n)
            return -1;
        del_req(n);
    }
    // Other faults on an Inform end here, with inform_retry unchanged.
    return 0;
}
