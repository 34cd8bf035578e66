// attri.conf (big-endian count and fixed records): read back whole, looked
// up by path, and applied to a tree built from the shipped param.xml.
#include "fuzz_util.h"
#include "model/TRF_param.h"
#include "model/param_attri.h"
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
        snprintf(param_conf_path, PATH_BUF, "%s/data/conf/param.xml", SOURCE_ROOT);
        return true;
    }();
    (void)ready;
    fuzz_write_file(attri_conf_path, data, size);
    int count = 0;
    TR_param_attr *records = nullptr;
    if (read_attr_conf(ATTR_OP_RECORDS, &count, &records) == 0)
        free(records);
    param_in_attri_conf("InternetGatewayDevice.DeviceInfo.Manufacturer");
    /* the tree builder applies the file: rewrite it, as applying may not */
    fuzz_write_file(attri_conf_path, data, size);
    free_object_tree();
    init_object_tree();
    free_object_tree();
    return 0;
}
