// param.xml: the model and device function list the tree is built from.
// No device library is loaded, so the names the file gives are looked up
// and never called.
#include "fuzz_util.h"
#include "model/TRF_param.h"
#include "runtime/global_res.h"
#include "runtime/logger.h"

#include <sys/stat.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = [] {
        def_level = 0;
        tr181 = 0;
        handle = nullptr;
        const std::string &d = fuzz_dir();
        mkdir((d + "store").c_str(), 0755);
        setenv("TAVEL_DIR", (d + "store").c_str(), 1);
        COPY_FIELD(attri_conf_path, (d + "attri.conf").c_str());
        COPY_FIELD(param_conf_path, (d + "param.xml").c_str());
        return true;
    }();
    (void)ready;
    fuzz_write_file(param_conf_path, data, size);
    free_object_tree();
    if (init_object_tree() == 0) {
        param_search("InternetGatewayDevice.");
        param_search("InternetGatewayDevice.DeviceInfo.Manufacturer");
    }
    free_object_tree();
    return 0;
}
