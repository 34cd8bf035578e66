// The configuration store's record files, as every reader of the store
// (agent, portbind, device library) gets them: any length, any bytes.
#include "fuzz_util.h"
#include "tavel.h"

#include <sys/stat.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const std::string dir = [] {
        std::string d = fuzz_dir() + "store/";
        mkdir(d.c_str(), 0755);
        setenv("TAVEL_DIR", d.c_str(), 1);
        return d;
    }();
    fuzz_write_file(dir + "8000f341", data, size);
    int h = open_tavel(0, 0);
    if (h < 0)
        abort();
    unsigned char buf[1024];
    for (int want : {0, 1, 4, 6, 16, 256, static_cast<int>(sizeof(buf))}) {
        int n = read_tavel(h, 0x8000f341, buf, want, 0);
        if (n > want)
            abort();
        read_tavel(h, 0x8000f341, buf, want, 0x80);
    }
    list_tavel(
        h, [](unsigned int, void *) {}, nullptr);
    close_tavel(h);
    return 0;
}
