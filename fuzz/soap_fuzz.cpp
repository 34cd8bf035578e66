// An ACS message body through the whole incoming path: the filter, the
// SOAP parser, the header values and the dispatch to every wired RPC with
// its argument readers, against the shipped param.xml, the host device
// library and a scratch configuration store. The answer is serialised as
// it would be sent.
#include "fuzz_util.h"
#include "model/TRF_param.h"
#include "rpc/rpc_methods.h"
#include "runtime/global_res.h"
#include "runtime/logger.h"
#include "session/soapgen.h"
#include "session/soaparser.h"
#include "session/cpe_task_list.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <vector>

namespace
{

void setup()
{
    def_level = 0;
    const std::string &dir = fuzz_dir();
    mkdir((dir + "store").c_str(), 0755);
    mkdir((dir + "diag").c_str(), 0755);
    setenv("TAVEL_DIR", (dir + "store").c_str(), 1);
    setenv("ORVANE_DIAG_DIR", (dir + "diag/").c_str(), 1);
    setenv("ORVANE_SYSCMD_LOG", (dir + "syscmd.log").c_str(), 1);
    COPY_FIELD(attri_conf_path, (dir + "attri.conf").c_str());
    COPY_FIELD(agent_conf_path, (dir + "agent.conf").c_str());
    COPY_FIELD(task_conf_path, (dir + "tasklist_conf.conf").c_str());
    COPY_FIELD(fr_conf_path, (dir + "fr.conf").c_str());
    snprintf(param_conf_path, PATH_BUF, "%s/data/conf/param.xml", SOURCE_ROOT);
    handle = dlopen(ORVANE_LIBDEV_PATH, RTLD_NOW);
    if (!handle)
        abort();
    pthread_mutex_init(&tree_lock, nullptr);
    init_task_list();
    if (init_object_tree() != 0)
        abort();
    register_rpc_handlers();
    /* each ScheduleInform starts a thread that sleeps out its delay: the
     * fuzzer would pile them up, so that method is answered as unknown */
    set_method_handler("ScheduleInform", nullptr);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = (setup(), true);
    (void)ready;
    std::vector<char> buf(data, data + size);
    buf.push_back('\0');
    std::vector<char> filtered = buf;
    filter(filtered.data());
    xmltop = nullptr;
    if (get_head_method(buf.data()) == 0) {
        process_soap_head(p[0].header);
        gen_xml_header();
        process_method(p[0].method);
        static char out[1 << 18];
        save_soap_string(xmlroot, out, sizeof(out));
    }
    if (xmlroot)
        mxmlDelete(xmlroot);
    xmlroot = nullptr;
    if (xmltop)
        mxmlDelete(xmltop);
    xmltop = nullptr;
    p[0].header = p[0].method = nullptr;
    /* tasks an RPC queued (reboot, factory reset) never run here */
    destroy_task_list();
    init_task_list();
    return 0;
}
