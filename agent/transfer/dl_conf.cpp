/*
 * dl_conf: the transfer state in the agent's earlier layout, still read at
 * the first start of this agent (trf_state takes it over) and retired after. Each access opens
 * the store, reads or writes, and closes it; the store replaces a record
 * atomically, so a restart in the middle leaves the old or the new item.
 */
#include "transfer/dl_conf.h"

#include "runtime/logger.h"
#include "transfer/download.h"
#include "transfer/transfercomplete.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <tavel.h>

static const char LOG_UNIT[] = "dl_conf";

static int put_be32(int h, unsigned id, uint32_t v)
{
    uint32_t be = htonl(v);
    return write_tavel(h, id, &be, 4, 0);
}

static uint32_t get_be32(int h, unsigned id)
{
    uint32_t be = 0;
    read_tavel(h, id, &be, 4, 1);
    return ntohl(be);
}

static int put_flag(int h, int flag)
{
    char text[12];
    int n = snprintf(text, sizeof(text), "%d", flag);
    return write_tavel(h, DL_CONF_FLAG_ITEM, text, n + 1, 0);
}

int write_dl_conf(const char *, int flag, const void *record)
{
    if (flag != DL_FLAG_DOWNLOAD && flag != DL_FLAG_TRANSFER) {
        LOG(MOD_DLCONF, 1, "The flag write to dl configure file is not 0 or 1\n");
        return -1;
    }
    if (!record)
        return -1;
    int h = open_tavel(0, 0);
    if (h < 0) {
        LOG(MOD_DLCONF, 1, "Can't open the configuration store\n");
        return -1;
    }
    /* The record before the flag, so a flag never names items that are
     * not written yet; a stale flag 0 over a shorter flag-1 item is refused
     * by the reader's length check. */
    int rc = 0;
    if (flag == DL_FLAG_DOWNLOAD) {
        unsigned char packed[sizeof(TR_download)];
        dl_record_pack(static_cast<const TR_download *>(record), packed);
        rc |= write_tavel(h, DL_CONF_RECORD_ITEM, packed, sizeof(packed), 0);
    } else {
        auto *tc = static_cast<const TR_tran_comp *>(record);
        char key[32] = {};
        memcpy(key, tc->command_key, strnlen(tc->command_key, sizeof(key)));
        rc |= write_tavel(h, DL_CONF_RECORD_ITEM, key, sizeof(key), 0);
        rc |= put_be32(h, DL_CONF_START_ITEM, tc->start_time);
        rc |= put_be32(h, DL_CONF_COMPLETE_ITEM, tc->complete_time);
        rc |= put_be32(h, DL_CONF_FAULT_CODE_ITEM, static_cast<uint32_t>(tc->fault_code));
        char fs[256] = {};
        memcpy(fs, tc->fault_string, strnlen(tc->fault_string, sizeof(fs) - 1));
        rc |= write_tavel(h, DL_CONF_FAULT_STRING_ITEM, fs, sizeof(fs), 0);
    }
    /* No flag over items that did not all go in. */
    if (rc == 0)
        rc = put_flag(h, flag);
    close_tavel(h);
    if (rc != 0)
        LOG(MOD_DLCONF, 1, "The transfer state could not be stored\n");
    return rc == 0 ? 0 : -1;
}

int flag_text_dl_conf(char *text, int size)
{
    if (!text || size < 1)
        return -1;
    memset(text, 0, static_cast<size_t>(size));
    int h = open_tavel(0, 0);
    if (h < 0)
        return -1;
    read_tavel(h, DL_CONF_FLAG_ITEM, text, size - 1, 4);
    close_tavel(h);
    return 0;
}

int flag_dl_conf(const char *)
{
    int h = open_tavel(0, 0);
    if (h < 0)
        return -1;
    char text[7] = {};
    int n = read_tavel(h, DL_CONF_FLAG_ITEM, text, 6, 0);
    close_tavel(h);
    if (n < 0 || text[0] == '\0')
        return -2;
    return atoi(text);
}

int peek_dl_conf(const char *path, void *record)
{
    int flag = flag_dl_conf(path);
    if (!record || (flag != DL_FLAG_DOWNLOAD && flag != DL_FLAG_TRANSFER))
        return -1;
    int h = open_tavel(0, 0);
    if (h < 0)
        return -1;
    int rc = 0;
    if (flag == DL_FLAG_DOWNLOAD) {
        unsigned char packed[sizeof(TR_download)] = {};
        if (read_tavel(h, DL_CONF_RECORD_ITEM, packed, sizeof(packed), 4) !=
            static_cast<int>(sizeof(packed)))
            rc = -1;
        else
            dl_record_unpack(packed, static_cast<TR_download *>(record));
    } else {
        auto *tc = static_cast<TR_tran_comp *>(record);
        memset(tc, 0, sizeof(*tc));
        read_tavel(h, DL_CONF_RECORD_ITEM, tc->command_key, TRF_KEY_LEN - 1, 4);
        tc->start_time = get_be32(h, DL_CONF_START_ITEM);
        tc->complete_time = get_be32(h, DL_CONF_COMPLETE_ITEM);
        tc->fault_code = static_cast<int32_t>(get_be32(h, DL_CONF_FAULT_CODE_ITEM));
        read_tavel(h, DL_CONF_FAULT_STRING_ITEM, tc->fault_string, 256, 4);
        tc->fault_string[255] = '\0';
    }
    close_tavel(h);
    return rc;
}

int clear_dl_conf(const char *)
{
    int h = open_tavel(0, 0);
    if (h < 0)
        return -1;
    int rc = put_flag(h, DL_FLAG_NONE);
    close_tavel(h);
    return rc == 0 ? 0 : -1;
}

int read_dl_conf(const char *path, void *record)
{
    int rc = peek_dl_conf(path, record);
    if (clear_dl_conf(path) != 0)
        return -1;
    return rc;
}
