// The saved task list (big-endian count and fixed records) read back at
// start-up, then written again and read once more: what was accepted must
// survive its own round trip.
#include "fuzz_util.h"
#include "runtime/global_res.h"
#include "runtime/logger.h"
#include "session/cpe_task_list.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = [] {
        def_level = 0;
        COPY_FIELD(task_conf_path, (fuzz_dir() + "tasklist_conf.conf").c_str());
        init_task_list();
        return true;
    }();
    (void)ready;
    fuzz_write_file(task_conf_path, data, size);
    if (read_task_from_file() == 0) {
        int n = count_task_list(&cpe_task_list_head);
        write_task_to_file();
        read_task_from_file();
        if (count_task_list(&cpe_task_list_head) != n)
            abort();
    }
    destroy_task_list();
    init_task_list();
    return 0;
}
