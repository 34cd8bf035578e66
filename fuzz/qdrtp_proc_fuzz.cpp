// The relay's /proc command lines, written as user space writes them. The
// first input byte picks rtp_start, rtp_stop or rtp_mode; the rest is the
// text. After each input every channel is stopped again, so each input
// starts from a relay with no channel running. The DSP stand-in has nothing
// to send, so no datagram leaves whatever the addresses say.
#include "dspsim.h"
#include "fuzz_util.h"
#include "kcore.h"
#include "kproc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = [] {
        kplat_set_printk_sink([](const char *, void *) {}, nullptr);
        dspsim_reset();
        if (kplat_load_module("qdrtp") != 0)
            abort();
        return true;
    }();
    (void)ready;
    if (size < 1)
        return 0;
    static const char *const entries[] = {"qd4410/rtp_start", "qd4410/rtp_stop", "qd4410/rtp_mode"};
    kplat_proc_write(entries[data[0] % 3], data + 1, size - 1);
    for (const char *ch : {"0", "1", "2", "3"})
        kplat_proc_write("qd4410/rtp_stop", ch, 1);
    return 0;
}
