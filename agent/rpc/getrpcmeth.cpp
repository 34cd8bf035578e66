/*
 * getrpcmeth: answers GetRPCMethods with the methods the dispatcher has
 * handlers for, always in the same order (an ACS may compare the list).
 */
#include "rpc/getrpcmeth.h"

#include "runtime/logger.h"
#include "session/soapgen.h"

#include <cstdio>

// Builds the GetRPCMethods answer from one fixed table of names. The handler makes the response
// frame, adds a MethodList array sized from the table, then adds one string element for each
// entry; the first node that cannot be made ends the work with -1.
static const char LOG_UNIT[] = "getrpcmeth";

static const char *const rpc_methods[] = {
    "GetRPCMethods",
    "SetParameterValues",
    "GetParameterValues",
    "GetParameterNames",
    "GetParameterAttributes",
    "SetParameterAttributes",
    "AddObject",
    "DeleteObject",
    "Reboot",
    "Download",
    "Upload",
    "FactoryReset",
    "ScheduleInform",
    "GetQueuedTransfers",
    "GetAllQueuedTransfers",
};

int process_getrpc(mxml_node_t *method)
{
    (void)method;
    // Taken from the table itself, so the announced size follows when a name is added or removed.
    // With the present 15 names the attribute reads "cwmp:string[15]".
    const int n = static_cast<int>(sizeof(rpc_methods) / sizeof(rpc_methods[0]));
    mxml_node_t *resp = gen_soap_frame("GetRPCMethodsResponse");
    mxml_node_t *list = resp ? mxmlNewElement(resp, "MethodList") : nullptr;
    // Carries the first failure through the later steps, so nothing is added under a null node.
    bool ok = list != nullptr;
    if (ok) {
        char type[32];
        snprintf(type, sizeof(type), "cwmp:string[%d]", n);
        mxmlElementSetAttr(list, "xsi:type", "SOAP-ENC:Array");
        mxmlElementSetAttr(list, "SOAP-ENC:arrayType", type);
    }
    for (int i = 0; ok && i < n; i++) {
        mxml_node_t *s = mxmlNewElement(list, "string");
        ok = s && mxmlNewOpaque(s, rpc_methods[i]);
    }
    if (!ok) {
        LOG(MOD_SESSION, 1, "add RPC methodlist error\n");
        LOG(MOD_SESSION, 1, "generate rpcmethods xml date failure\n");
        return -1;
    }
    return 0;
}
