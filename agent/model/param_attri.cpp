/*
 * param_attri: attri.conf, its store copy, and the attribute changes of
 * SetParameterAttributes and instance removal.
 *
 * The file is small (a record per changed parameter) and every operation
 * rewrites it whole from an in-memory image: read, change, write to
 * "attri.conf.tmp", fsync, rename over attri.conf, fsync the directory.
 * The byte layout is the gateway's and stays exactly as documented in the
 * header, whatever the host's byte order.
 */
#include "model/param_attri.h"

#include "runtime/global_res.h"
#include "runtime/logger.h"

#include <tavel.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

static const char LOG_UNIT[] = "param_attri";

namespace
{

const int ATTR_NOTI_OFFSET = ATTR_PATH_LEN;
const int ATTR_ACCESS_OFFSET = ATTR_PATH_LEN + 4;

/* Whole attri.conf as bytes; false when it cannot be opened or read. */
bool load_bytes(std::string &bytes)
{
    int fd = open(attri_conf_path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        LOG(MOD_TRF, 1, "open attr_conf file failed\n");
        return false;
    }
    bytes.clear();
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            close(fd);
            LOG(MOD_TRF, 1, "Can not read attribute form attr_conf\n");
            return false;
        }
        if (n == 0)
            break;
        bytes.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return true;
}

bool write_all(int fd, const char *data, size_t len)
{
    while (len > 0) {
        ssize_t n = write(fd, data, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

/* Makes the rename itself durable: the directory entry is flushed too. */
void sync_parent_dir()
{
    std::string dir(attri_conf_path);
    size_t slash = dir.rfind('/');
    dir = slash == std::string::npos ? "." : dir.substr(0, slash + 1);
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
}

/* Replaces attri.conf with bytes so that a crash leaves old or new, whole. */
bool store_bytes(const std::string &bytes)
{
    std::string tmp = std::string(attri_conf_path) + ".tmp";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    bool ok = write_all(fd, bytes.data(), bytes.size()) && fsync(fd) == 0;
    if (close(fd) != 0)
        ok = false;
    if (ok && rename(tmp.c_str(), attri_conf_path) != 0)
        ok = false;
    if (!ok) {
        unlink(tmp.c_str());
        return false;
    }
    sync_parent_dir();
    return true;
}

uint32_t get_be32(const char *p)
{
    uint32_t v;
    memcpy(&v, p, 4);
    return ntohl(v);
}

void put_be32(char *p, uint32_t v)
{
    v = htonl(v);
    memcpy(p, &v, 4);
}

void encode_record(char *out, const TR_param_attr &rec)
{
    memset(out, 0, ATTR_RECORD_SIZE);
    copy_field(out, ATTR_PATH_LEN, rec.name);
    put_be32(out + ATTR_NOTI_OFFSET, static_cast<uint32_t>(rec.notification));
    copy_field(out + ATTR_ACCESS_OFFSET, ATTR_ACCESS_LEN, rec.access_list);
}

void decode_record(const char *in, TR_param_attr *rec)
{
    memcpy(rec->name, in, ATTR_PATH_LEN);
    rec->name[ATTR_PATH_LEN - 1] = '\0';
    rec->notification = static_cast<int>(get_be32(in + ATTR_NOTI_OFFSET));
    memcpy(rec->access_list, in + ATTR_ACCESS_OFFSET, ATTR_ACCESS_LEN);
    /* The access list field of a parameter holds at most 65 characters. */
    rec->access_list[ACCESS_LIST_LEN - 1] = '\0';
}

std::string encode_file(int count, const TR_param_attr *records)
{
    std::string bytes(ATTR_COUNT_SIZE + static_cast<size_t>(count) * ATTR_RECORD_SIZE, '\0');
    put_be32(&bytes[0], static_cast<uint32_t>(count));
    for (int i = 0; i < count; i++)
        encode_record(&bytes[ATTR_COUNT_SIZE + static_cast<size_t>(i) * ATTR_RECORD_SIZE],
                      records[i]);
    return bytes;
}

/* A chunked copy of bytes from base: 1024-byte records, then an end mark. */
void store_chunks(const std::string &bytes, unsigned base)
{
    int h = open_tavel(0, 0);
    unsigned id = base;
    for (size_t off = 0; off < bytes.size(); off += ATTR_STORE_CHUNK, id++) {
        size_t n = bytes.size() - off < ATTR_STORE_CHUNK ? bytes.size() - off : ATTR_STORE_CHUNK;
        write_tavel(h, id, bytes.data() + off, static_cast<int>(n), 0);
    }
    write_tavel(h, id, nullptr, 0, TAVEL_FLAG_END);
    close_tavel(h);
}

/* Copies attri.conf as it now stands on disk into the store. */
int copy_to_store()
{
    std::string bytes;
    if (!load_bytes(bytes)) {
        LOG(MOD_TRF, 1, "Can't open %s  CSID\n", attri_conf_path);
        return -1;
    }
    store_chunks(bytes, ATTR_STORE_BASE);
    return 0;
}

} // namespace

int init_attr()
{
    struct stat st;
    if (stat(attri_conf_path, &st) == 0) {
        LOG(MOD_TRF, 4, "The file: %s has been created.\n", attri_conf_path);
        return 0;
    }
    std::string bytes = encode_file(0, nullptr);
    if (!store_bytes(bytes)) {
        LOG(MOD_TRF, 1, "Can't initialize attri.conf file\n");
        return -1;
    }
    std::string back;
    if (!load_bytes(back)) {
        LOG(MOD_TRF, 1, "Can't initialize attri.conf file to CSID\n");
        return -1;
    }
    int h = open_tavel(0, 0);
    write_tavel(h, ATTR_STORE_BASE, back.data(), static_cast<int>(back.size()), 0);
    close_tavel(h);
    return 0;
}

int read_attr_conf(int op, int *count, TR_param_attr **records)
{
    if ((op != ATTR_OP_COUNT && op != ATTR_OP_RECORDS) || !count ||
        (op == ATTR_OP_RECORDS && !records))
        return -1;
    std::string bytes;
    if (!load_bytes(bytes))
        return -1;
    if (bytes.size() < ATTR_COUNT_SIZE) {
        LOG(MOD_TRF, 1, "Can not read the number of attributes form the config file\n");
        return -1;
    }
    int n = static_cast<int>(get_be32(bytes.data()));
    /* A count the file does not hold is a damaged file, never a size to trust. */
    if (n < 0 || static_cast<size_t>(n) > (bytes.size() - ATTR_COUNT_SIZE) / ATTR_RECORD_SIZE) {
        LOG(MOD_TRF, 1, "Can not read attribute form attr_conf\n");
        return -1;
    }
    *count = n;
    if (op == ATTR_OP_COUNT)
        return 0;
    *records = nullptr;
    if (n == 0)
        return 0;
    auto *recs =
        static_cast<TR_param_attr *>(calloc(static_cast<size_t>(n), sizeof(TR_param_attr)));
    if (!recs) {
        LOG(MOD_TRF, 1, "malloc space for TR_param_attr failed\n");
        return -1;
    }
    for (int i = 0; i < n; i++)
        decode_record(bytes.data() + ATTR_COUNT_SIZE + static_cast<size_t>(i) * ATTR_RECORD_SIZE,
                      &recs[i]);
    *records = recs;
    return 0;
}

int write_attr_conf(int op, int count, const TR_param_attr *records)
{
    std::string bytes;
    if (op == ATTR_OP_COUNT) {
        if (!load_bytes(bytes))
            return -1;
        if (bytes.size() < ATTR_COUNT_SIZE)
            bytes.assign(ATTR_COUNT_SIZE, '\0');
        put_be32(&bytes[0], static_cast<uint32_t>(count));
    } else if (op == ATTR_OP_RECORDS) {
        if (count < 0 || (count > 0 && !records))
            return -1;
        bytes = encode_file(count, records);
    } else {
        return -1;
    }
    if (!store_bytes(bytes)) {
        LOG(MOD_TRF, 1, "Cann't write attri.conf\n");
        return -1;
    }
    return copy_to_store();
}

int edit_attri_conf(int op, const TR_param_attr *record, int index)
{
    if (op != ATTR_EDIT_ADD && op != ATTR_EDIT_DEL && op != ATTR_EDIT_CHANGE) {
        LOG(MOD_TRF, 1, "Invalid operation!\n");
        return -1;
    }
    if (op != ATTR_EDIT_DEL && !record)
        return -1;
    int count = 0;
    TR_param_attr *recs = nullptr;
    if (read_attr_conf(ATTR_OP_RECORDS, &count, &recs) != 0)
        return -1;
    int rc = 0;
    if (op == ATTR_EDIT_ADD) {
        /* The new record goes in with the count in one replacement, so no
         * reader ever sees a count without its record. */
        auto *grown = static_cast<TR_param_attr *>(
            realloc(recs, static_cast<size_t>(count + 1) * sizeof(TR_param_attr)));
        if (!grown) {
            free(recs);
            LOG(MOD_TRF, 1, "Can't add parameter and attributes into attri.conf\n");
            return -1;
        }
        recs = grown;
        recs[count] = *record;
        if (write_attr_conf(ATTR_OP_RECORDS, count + 1, recs) != 0) {
            LOG(MOD_TRF, 1, "Can't add parameter and attributes into attri.conf\n");
            rc = -1;
        }
    } else if (index < 0 || index >= count) {
        LOG(MOD_TRF, 1, "no attri.conf record %d\n", index);
        rc = -1;
    } else if (op == ATTR_EDIT_DEL) {
        memmove(&recs[index], &recs[index + 1],
                static_cast<size_t>(count - index - 1) * sizeof(TR_param_attr));
        if (write_attr_conf(ATTR_OP_RECORDS, count - 1, recs) != 0) {
            LOG(MOD_TRF, 1, "Cann't write attri.conf\n");
            rc = -1;
        }
    } else {
        recs[index].notification = record->notification;
        COPY_FIELD(recs[index].access_list, record->access_list);
        if (write_attr_conf(ATTR_OP_RECORDS, count, recs) != 0) {
            LOG(MOD_TRF, 1, "Change element in attri.conf fail.\n");
            rc = -1;
        }
    }
    free(recs);
    return rc;
}

int param_in_attri_conf(const char *path)
{
    int count = 0;
    TR_param_attr *recs = nullptr;
    if (!path || read_attr_conf(ATTR_OP_RECORDS, &count, &recs) != 0)
        return -1;
    int found = -2;
    for (int i = 0; i < count; i++) {
        if (strcmp(recs[i].name, path) == 0) {
            found = i;
            break;
        }
    }
    free(recs);
    return found;
}

int handle_conf(const char *path, TRFParam *param, const SetParamAttr *request)
{
    if (!path || !param || !request)
        return -1;
    enum { KEEP, STORE, REMOVE } noti_step = KEEP;
    if (request->notification_change == 1) {
        if (request->notification != param->noti)
            noti_step = request->notification == 0 ? REMOVE : STORE;
        param->noti = request->notification;
    }
    bool access_differs = false;
    if (request->access_list_change == 1) {
        access_differs = strncmp(param->access_list, request->access_list, ACCESS_LIST_LEN) != 0;
        COPY_FIELD(param->access_list, request->access_list);
    }
    if (noti_step == STORE || access_differs) {
        int index = param_in_attri_conf(path);
        if (index == -1) {
            LOG(MOD_TRF, 1, "Find out failed.\n");
            return -1;
        }
        TR_param_attr rec = {};
        COPY_FIELD(rec.name, path);
        rec.notification = param->noti;
        COPY_FIELD(rec.access_list, param->access_list);
        if (index == -2) {
            if (edit_attri_conf(ATTR_EDIT_ADD, &rec, 0) != 0) {
                LOG(MOD_TRF, 1, "Add new element to attri.conf failed.\n");
                return -1;
            }
            return 0;
        }
        return edit_attri_conf(ATTR_EDIT_CHANGE, &rec, index);
    }
    if (noti_step == REMOVE) {
        int index = param_in_attri_conf(path);
        if (index == -1) {
            LOG(MOD_TRF, 1, "Find out failed.\n");
            return -1;
        }
        if (index >= 0 && edit_attri_conf(ATTR_EDIT_DEL, nullptr, index) != 0) {
            LOG(MOD_TRF, 1, "Del element in attri.conf fail.\n");
            return -1;
        }
    }
    return 0;
}

int del_attri_conf(const char *object_path, TRFObject *object)
{
    (void)object; /* the records are found by path alone */
    if (!object_path || !*object_path)
        return -1;
    int count = 0;
    TR_param_attr *recs = nullptr;
    if (read_attr_conf(ATTR_OP_RECORDS, &count, &recs) != 0)
        return -1;
    int kept = 0;
    for (int i = 0; i < count; i++) {
        if (strstr(recs[i].name, object_path))
            continue;
        if (kept != i)
            recs[kept] = recs[i];
        kept++;
    }
    int rc = 0;
    if (kept == count) {
        LOG(MOD_TRF, 4,
            "doesn't have any this object parameter ,so doesn't need delete any path in "
            "attr.conf!\n");
    } else if (write_attr_conf(ATTR_OP_RECORDS, kept, recs) != 0) {
        rc = -1;
    }
    free(recs);
    return rc;
}

int apply_attr_conf()
{
    if (init_attr() != 0) {
        LOG(MOD_TRF, 1, "initial attr_conf file failed\n");
        return -1;
    }
    int count = 0;
    TR_param_attr *recs = nullptr;
    if (read_attr_conf(ATTR_OP_RECORDS, &count, &recs) != 0) {
        LOG(MOD_TRF, 1, "Can not read the config file\n");
        return -1;
    }
    int rc = 0;
    for (int i = 0; i < count; i++) {
        TRFParam *p = search_param(recs[i].name);
        if (!p) {
            LOG(MOD_TRF, 1, "Do not find match parameter %s\n", recs[i].name);
            rc = -1;
            break;
        }
        p->noti = recs[i].notification;
        COPY_FIELD(p->access_list, recs[i].access_list);
    }
    free(recs);
    return rc;
}
