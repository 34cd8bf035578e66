/*
 * rpc_methods: the dispatcher entries of the device-control and parameter
 * value RPCs. The table itself (lock and response-count flags) belongs to
 * soaparser; this only fills in the handlers, at start-up.
 */
#include "rpc/rpc_methods.h"

#include "rpc/factory_reset.h"
#include "rpc/get_param_name.h"
#include "rpc/get_param_val.h"
#include "rpc/getrpcmeth.h"
#include "rpc/object.h"
#include "rpc/para_attr.h"
#include "rpc/reboot.h"
#include "rpc/scheduleinform.h"
#include "rpc/set_param_val.h"
#include "session/soaparser.h"

void register_rpc_handlers()
{
    set_method_handler("GetParameterValues", process_get_param_val);
    set_method_handler("SetParameterValues", process_set_param_val);
    set_method_handler("Reboot", process_reboot);
    set_method_handler("FactoryReset", process_factoryreset);
    set_method_handler("ScheduleInform", process_schedule_inform);
    set_method_handler("GetRPCMethods", process_getrpc);
    set_method_handler("GetParameterNames", process_getparamname);
    set_method_handler("GetParameterAttributes", process_get_para_attr);
    set_method_handler("SetParameterAttributes", process_set_para_attr);
    set_method_handler("AddObject", process_addobj);
    set_method_handler("DeleteObject", process_delobj);
}
