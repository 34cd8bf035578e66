/*
 * rpc_methods: the dispatcher entries of the device-control and parameter
 * value RPCs. The table itself (lock and response-count flags) belongs to
 * soaparser; this only fills in the handlers, at start-up.
 */
#include "rpc/rpc_methods.h"

#include "rpc/factory_reset.h"
#include "rpc/get_param_val.h"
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
}
