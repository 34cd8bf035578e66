// The transfer-state store as start-up finds it: the transfer state record,
// or (while it is absent) the earlier layout's flag item, the Download
// arguments or the transfer outcome (command key, times, fault code and
// string), any of them absent, short, long or garbled. The store
// goes through the start-up recovery (no device library is loaded, so a
// stored download is read back but never fetched) and a queued outcome is
// serialised as the TransferComplete the next session would send.
//
// Input: one byte saying which of the seven items exist, then for each that
// exists a big-endian 16-bit length and that many bytes (cut at the end of
// the input).
#include "fuzz_util.h"
#include "runtime/global_res.h"
#include "runtime/logger.h"
#include "session/cpe_req_list.h"
#include "session/event.h"
#include "session/soapgen.h"
#include "transfer/dl_conf.h"
#include "transfer/download.h"
#include "transfer/transfercomplete.h"
#include "transfer/trf_state.h"

#include <cstring>
#include <sys/stat.h>
#include <tavel.h>

namespace
{

const unsigned ITEMS[] = {DL_CONF_FLAG_ITEM,     DL_CONF_RECORD_ITEM,     DL_CONF_START_ITEM,
                          DL_CONF_COMPLETE_ITEM, DL_CONF_FAULT_CODE_ITEM, DL_CONF_FAULT_STRING_ITEM,
                          TRF_STATE_ITEM};

void setup()
{
    def_level = 0;
    std::string store = fuzz_dir() + "store";
    mkdir(store.c_str(), 0755);
    setenv("TAVEL_DIR", store.c_str(), 1);
    COPY_FIELD(dl_conf_path, (fuzz_dir() + "dl.conf").c_str());
    init_request();
    init_event_list();
    register_transfer_complete();
}

void fill_store(const uint8_t *data, size_t size)
{
    int h = open_tavel(0, 0);
    if (h < 0)
        abort();
    unsigned present = size ? data[0] : 0;
    size_t pos = size ? 1 : 0;
    for (unsigned i = 0; i < sizeof(ITEMS) / sizeof(ITEMS[0]); i++) {
        delete_tavel(h, ITEMS[i]);
        if (!(present & (1u << i)) || size - pos < 2)
            continue;
        size_t len = static_cast<size_t>(data[pos] << 8 | data[pos + 1]);
        pos += 2;
        if (len > size - pos)
            len = size - pos;
        if (write_tavel(h, ITEMS[i], data + pos, static_cast<int>(len), 0) != 0)
            abort();
        pos += len;
    }
    close_tavel(h);
}

bool terminated(const char *field, size_t size)
{
    return strnlen(field, size) < size;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = (setup(), true);
    (void)ready;
    fill_store(data, size);

    /* what the readers hand on is always terminated text */
    if (flag_dl_conf(dl_conf_path) == DL_FLAG_DOWNLOAD) {
        TR_download d;
        if (peek_dl_conf(dl_conf_path, &d) == 0 &&
            (!terminated(d.command_key, sizeof(d.command_key)) ||
             !terminated(d.url, sizeof(d.url)) || !terminated(d.password, sizeof(d.password)) ||
             !terminated(d.failure_url, sizeof(d.failure_url))))
            abort();
    } else if (flag_dl_conf(dl_conf_path) == DL_FLAG_TRANSFER) {
        TR_tran_comp t;
        if (peek_dl_conf(dl_conf_path, &t) == 0 &&
            (!terminated(t.command_key, sizeof(t.command_key)) ||
             !terminated(t.fault_string, sizeof(t.fault_string))))
            abort();
    }

    init_download_phase2();
    /* whatever was found, the state left behind reads back whole */
    trf_state st;
    if (trf_state_load(&st) == TRF_LOAD_RECOVERED)
        abort();
    if (cpe_req_node *n = search_req_node("TransferComplete")) {
        if (!gen_xml_header())
            abort();
        insert_request(n, xmlroot);
        static char out[1 << 16];
        save_soap_string(xmlroot, out, sizeof(out));
        mxmlDelete(xmlroot);
        xmlroot = nullptr;
    }
    while (cpe_req_list_head.next != &cpe_req_list_head)
        del_req(cpe_req_list_head.next);
    event_record r[16];
    take_events_for_inform(r, 16);
    modify_event_list();
    return 0;
}
