// agent.conf and the three diagnostics files as the agent reads them back:
// the first input byte picks the file, the rest is its content.
#include "fuzz_util.h"
#include "runtime/agent_conf.h"
#include "runtime/global_res.h"
#include "runtime/logger.h"

#include <sys/stat.h>

// Stores the payload in a scratch file and then calls the matching reader, so the bytes arrive
// through the reader's normal file path. Nothing checks the record or the return value. Each run
// rewrites only the file it picks, so the others keep their content from earlier runs.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Runs once, before the first write, because the readers must already be pointed at the
    // scratch directory.
    static const std::string dir = [] {
        def_level = 0;
        std::string d = fuzz_dir();
        mkdir((d + "diag").c_str(), 0755);
        setenv("ORVANE_DIAG_DIR", (d + "diag/").c_str(), 1);
        COPY_FIELD(agent_conf_path, (d + "agent.conf").c_str());
        return d;
    }();
    if (size < 1)
        return 0;
    // A first byte of 6 gives 6 % 4 = 2, the http_uldiag.info case.
    switch (data[0] % 4) {
    case 0: {
        fuzz_write_file(agent_conf_path, data + 1, size - 1);
        agent_conf rec;
        get_agent_conf(&rec);
        break;
    }
    case 1: {
        fuzz_write_file(std::string(diag_dir()) + "udpechodiag.info", data + 1, size - 1);
        udpdiag_info rec;
        get_udpdiag_info(&rec);
        break;
    }
    case 2: {
        fuzz_write_file(std::string(diag_dir()) + "http_uldiag.info", data + 1, size - 1);
        uldiag_info rec;
        get_uldiag_info(&rec);
        break;
    }
    default: {
        fuzz_write_file(std::string(diag_dir()) + "http_dldiag.info", data + 1, size - 1);
        dldiag_info rec;
        get_dldiag_info(&rec);
        break;
    }
    }
    return 0;
}
