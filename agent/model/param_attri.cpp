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

#include "runtime/atomic_file.h"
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
#include <vector>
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

/* Replaces attri.conf with bytes so that a crash leaves old or new, whole. */
bool store_bytes(const std::string &bytes)
{
    if (replace_file(attri_conf_path, bytes.data(), bytes.size(), 0600) != 0) {
        LOG(MOD_TRF, 1, "Can't write %s: %s\n", attri_conf_path, strerror(errno));
        return false;
    }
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

/* A chunked copy of bytes from ATTR_STORE_BASE: 1024-byte records, then an
 * end mark, all below ATTR_STORE_LIMIT. */
bool store_chunks(const std::string &bytes)
{
    size_t chunks = (bytes.size() + ATTR_STORE_CHUNK - 1) / ATTR_STORE_CHUNK;
    if (ATTR_STORE_BASE + chunks >= ATTR_STORE_LIMIT) {
        LOG(MOD_TRF, 1, "attri.conf (%zu bytes) does not fit in its store copy\n", bytes.size());
        return false;
    }
    int h = open_tavel(0, 0);
    if (h < 0) {
        LOG(MOD_TRF, 1, "Can't open the store for the copy of attri.conf\n");
        return false;
    }
    bool ok = true;
    unsigned id = ATTR_STORE_BASE;
    for (size_t off = 0; ok && off < bytes.size(); off += ATTR_STORE_CHUNK, id++) {
        size_t n = bytes.size() - off < ATTR_STORE_CHUNK ? bytes.size() - off : ATTR_STORE_CHUNK;
        ok = write_tavel(h, id, bytes.data() + off, static_cast<int>(n), 0) == 0;
    }
    ok = ok && write_tavel(h, id, nullptr, 0, TAVEL_FLAG_END) == 0;
    close_tavel(h);
    if (!ok)
        LOG(MOD_TRF, 1, "Can't write the store copy of attri.conf\n");
    return ok;
}

/* Copies attri.conf as it now stands on disk into the store. */
int copy_to_store()
{
    std::string bytes;
    if (!load_bytes(bytes)) {
        LOG(MOD_TRF, 1, "Can't open %s  CSID\n", attri_conf_path);
        return -1;
    }
    return store_chunks(bytes) ? 0 : -1;
}

/* The store copy as bytes, up to its end mark or its first missing chunk
 * (the first copy has no end mark); false when there is no copy at all or
 * it runs into ATTR_STORE_LIMIT. Whether the bytes are a sound file is for
 * decode_file to say. */
bool load_store_copy(std::string &bytes)
{
    bytes.clear();
    int h = open_tavel(0, 0);
    if (h < 0)
        return false;
    bool ended = false;
    char buf[ATTR_STORE_CHUNK];
    for (unsigned id = ATTR_STORE_BASE; id < ATTR_STORE_LIMIT; id++) {
        int n = read_tavel(h, id, buf, sizeof(buf), 0);
        if (n <= 0) {
            ended = id > ATTR_STORE_BASE;
            break;
        }
        bytes.append(buf, static_cast<size_t>(n));
    }
    close_tavel(h);
    return ended;
}

/*
 * Decodes a whole attri.conf image. False, with the reason in why, unless
 * it is exactly a count of 0 or more and that many records: anything else
 * is a damaged file, whose count is never a size to trust.
 */
bool decode_file(const std::string &bytes, std::vector<TR_param_attr> &recs, std::string &why)
{
    recs.clear();
    if (bytes.size() < ATTR_COUNT_SIZE) {
        why = "shorter than its count (" + std::to_string(bytes.size()) + " bytes)";
        return false;
    }
    int n = static_cast<int>(get_be32(bytes.data()));
    size_t room = (bytes.size() - ATTR_COUNT_SIZE) / ATTR_RECORD_SIZE;
    if (n < 0 || static_cast<size_t>(n) != room ||
        (bytes.size() - ATTR_COUNT_SIZE) % ATTR_RECORD_SIZE != 0) {
        why = "count " + std::to_string(n) + " in " + std::to_string(bytes.size()) + " bytes";
        return false;
    }
    recs.resize(static_cast<size_t>(n));
    for (int i = 0; i < n; i++)
        decode_record(bytes.data() + ATTR_COUNT_SIZE + static_cast<size_t>(i) * ATTR_RECORD_SIZE,
                      &recs[static_cast<size_t>(i)]);
    return true;
}

/* Why a decoded record cannot be applied, or nullptr when it can. */
const char *record_fault(const char *raw, const TR_param_attr &rec, TRFParam **param)
{
    *param = nullptr;
    if (!memchr(raw, '\0', ATTR_PATH_LEN) || rec.name[0] == '\0')
        return "garbled name";
    if (!memchr(raw + ATTR_ACCESS_OFFSET, '\0', ACCESS_LIST_LEN))
        return "garbled access list";
    if (rec.notification < 0 || rec.notification > 2)
        return "notification out of range";
    *param = search_param(rec.name);
    return *param ? nullptr : "no such parameter";
}

} // namespace

int init_attr()
{
    struct stat st;
    if (stat(attri_conf_path, &st) == 0) {
        LOG(MOD_TRF, 4, "The file: %s has been created.\n", attri_conf_path);
        return 0;
    }
    if (!store_bytes(encode_file(0, nullptr))) {
        LOG(MOD_TRF, 1, "Can't initialize attri.conf file\n");
        return -1;
    }
    std::string back;
    if (!load_bytes(back)) {
        LOG(MOD_TRF, 1, "Can't initialize attri.conf file to CSID\n");
        return -1;
    }
    /* The first copy is the one record of the count, with no end mark. */
    int h = open_tavel(0, 0);
    bool ok = h >= 0 &&
              write_tavel(h, ATTR_STORE_BASE, back.data(), static_cast<int>(back.size()), 0) == 0;
    close_tavel(h);
    if (!ok)
        LOG(MOD_TRF, 1, "Can't write the store copy of attri.conf\n");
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
        if (count > ATTR_MAX_RECORDS) {
            LOG(MOD_TRF, 1, "%d attribute records do not fit in the store copy\n", count);
            return ATTR_FULL;
        }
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
    if (op == ATTR_EDIT_ADD && count >= ATTR_MAX_RECORDS) {
        LOG(MOD_TRF, 1, "attri.conf holds %d records, the most its store copy can: %s refused\n",
            count, record->name);
        rc = ATTR_FULL;
    } else if (op == ATTR_EDIT_ADD) {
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
    int noti = param->noti;
    if (request->notification_change == 1) {
        if (request->notification != param->noti)
            noti_step = request->notification == 0 ? REMOVE : STORE;
        noti = request->notification;
    }
    bool access_differs = false;
    char access[ACCESS_LIST_LEN];
    COPY_FIELD(access, param->access_list);
    if (request->access_list_change == 1) {
        access_differs = strncmp(param->access_list, request->access_list, ACCESS_LIST_LEN) != 0;
        COPY_FIELD(access, request->access_list);
    }
    int index = -2;
    if (noti_step != KEEP || access_differs) {
        index = param_in_attri_conf(path);
        if (index == -1)
            LOG(MOD_TRF, 1, "Find out failed.\n");
    }
    TR_param_attr rec = {};
    COPY_FIELD(rec.name, path);
    rec.notification = noti;
    COPY_FIELD(rec.access_list, access);
    if ((noti_step == STORE || access_differs) && index == -2) {
        /* A new record: when it does not fit, the request changes nothing. */
        int rc = edit_attri_conf(ATTR_EDIT_ADD, &rec, 0);
        if (rc == ATTR_FULL)
            return ATTR_FULL;
        param->noti = noti;
        COPY_FIELD(param->access_list, access);
        if (rc != 0) {
            LOG(MOD_TRF, 1, "Add new element to attri.conf failed.\n");
            return -1;
        }
        return 0;
    }
    param->noti = noti;
    COPY_FIELD(param->access_list, access);
    if (index == -1)
        return -1;
    if (noti_step == STORE || access_differs)
        return edit_attri_conf(ATTR_EDIT_CHANGE, &rec, index);
    if (noti_step == REMOVE && index >= 0 && edit_attri_conf(ATTR_EDIT_DEL, nullptr, index) != 0) {
        LOG(MOD_TRF, 1, "Del element in attri.conf fail.\n");
        return -1;
    }
    return 0;
}

/* Whether path names object_path itself or lies under it. */
static bool under(const char *path, const char *object_path)
{
    return strncmp(path, object_path, strlen(object_path)) == 0;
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
        if (under(recs[i].name, object_path))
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

int clear_attr_conf()
{
    if (write_attr_conf(ATTR_OP_RECORDS, 0, nullptr) != 0) {
        LOG(MOD_TRF, 1, "Can't clear attri.conf\n");
        return -1;
    }
    LOG(MOD_TRF, 3, "attri.conf cleared: every attribute is back at its default\n");
    return 0;
}

int apply_attr_conf()
{
    std::string bytes;
    std::vector<TR_param_attr> recs;
    std::string why;
    bool rewrite = false;
    struct stat st;
    if (stat(attri_conf_path, &st) != 0) {
        /* No file yet: nothing to apply; create it (a full directory only
         * means attributes are not kept until there is room). */
        if (init_attr() != 0)
            LOG(MOD_TRF, 1, "%s can't be created; attributes are kept in memory only\n",
                attri_conf_path);
        return 0;
    }
    if (!load_bytes(bytes) || !decode_file(bytes, recs, why)) {
        if (why.empty())
            why = "unreadable";
        std::string copy;
        if (load_store_copy(copy) && decode_file(copy, recs, why)) {
            LOG(MOD_TRF, 1, "%s damaged; replaced by its store copy (%zu records)\n",
                attri_conf_path, recs.size());
            bytes = copy;
        } else {
            LOG(MOD_TRF, 1, "%s damaged (%s) and no sound store copy: every attribute dropped\n",
                attri_conf_path, why.c_str());
            recs.clear();
            bytes = encode_file(0, nullptr);
        }
        rewrite = true;
    }
    std::vector<TR_param_attr> kept;
    kept.reserve(recs.size());
    for (size_t i = 0; i < recs.size(); i++) {
        const char *raw = bytes.data() + ATTR_COUNT_SIZE + i * ATTR_RECORD_SIZE;
        TRFParam *p = nullptr;
        const char *fault = record_fault(raw, recs[i], &p);
        if (fault) {
            LOG(MOD_TRF, 1, "attri.conf record %zu (%s) dropped: %s\n", i, recs[i].name, fault);
            rewrite = true;
            continue;
        }
        p->noti = recs[i].notification;
        COPY_FIELD(p->access_list, recs[i].access_list);
        kept.push_back(recs[i]);
    }
    if (rewrite &&
        write_attr_conf(ATTR_OP_RECORDS, static_cast<int>(kept.size()), kept.data()) != 0)
        LOG(MOD_TRF, 1, "%s can't be rewritten; the kept attributes hold in memory only\n",
            attri_conf_path);
    return 0;
}
